if(OVEL_SANITIZE)
  string(REPLACE ";" "," _ovel_san "${OVEL_SANITIZE}")
  add_compile_options(-fsanitize=${_ovel_san} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_ovel_san})
  # Sanitized builds are test-only and link many programs: shared libraries keep linking cheap.
  set(BUILD_SHARED_LIBS ON)
  # They are also built on every test run, and instrumenting each file's share of the headers it
  # includes is most of their cost: their libraries compile eight files per unit.
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # GCC gives this warning only for files it sees included, and a unit includes its files: a
  # class with a field of a file-local type is sound in a .cc (the plain build keeps the warning).
  add_compile_options(-Wno-subobject-linkage)
endif()
