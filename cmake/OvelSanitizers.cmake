if(OVEL_SANITIZE)
  string(REPLACE ";" "," _ovel_san "${OVEL_SANITIZE}")
  add_compile_options(-fsanitize=${_ovel_san} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_ovel_san})
  # Sanitized builds are test-only and link many programs: shared libraries keep linking cheap.
  set(BUILD_SHARED_LIBS ON)
endif()
