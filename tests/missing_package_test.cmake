# cmake -DSOURCE=<project> -DWORK=<scratch folder> -P missing_package_test.cmake
# Configures a copy of the project's build files twice: whole, which must succeed, and without one
# listed package folder, which must fail and name that folder.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree)
file(COPY ${SOURCE}/CMakeLists.txt ${SOURCE}/cmake ${SOURCE}/src DESTINATION ${WORK}/tree)

function(configure out_result out_log)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${WORK}/tree -B ${WORK}/build -G Ninja
            -DOVEL_BUILD_TESTS=OFF -DOVEL_BUILD_BENCH=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

configure(result log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the whole tree does not configure:\n${log}")
endif()

file(REMOVE_RECURSE ${WORK}/tree/src/utils ${WORK}/build)
configure(result log)
if(result EQUAL 0)
  message(FATAL_ERROR "a tree without src/utils configured:\n${log}")
endif()
string(FIND "${log}" "src/utils" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the failure does not name src/utils:\n${log}")
endif()
file(REMOVE_RECURSE ${WORK})
