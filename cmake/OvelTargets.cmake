# ovel_library(<name> DEPS <targets...>)
# One library per package folder, built from every .cc in that folder.
function(ovel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(_srcs)
    add_library(${name} ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# ovel_tests(<name> DEPS <targets...>)
# Unit tests of one package: every *_test.cc of the folder in one program; files named
# *_concurrency_test.cc go into a second program labelled "concurrency" (run under ThreadSanitizer).
function(ovel_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB _conc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_concurrency_test.cc)
  set(_unit ${_all})
  if(_conc)
    list(REMOVE_ITEM _unit ${_conc})
  endif()
  if(_unit AND NOT OVEL_CONCURRENCY_TESTS_ONLY)
    add_executable(${name}_tests ${_unit})
    target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} ovel_test_support GTest::gmock GTest::gtest_main)
    ovel_test_build_speed(${name}_tests DEPS ${ARG_DEPS})
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES LABELS "unit" TIMEOUT 900)
  endif()
  if(_conc)
    add_executable(${name}_concurrency_tests ${_conc})
    target_link_libraries(${name}_concurrency_tests PRIVATE ${ARG_DEPS} ovel_test_support GTest::gmock GTest::gtest_main)
    ovel_test_build_speed(${name}_concurrency_tests DEPS ${ARG_DEPS})
    add_test(NAME ${name}_concurrency COMMAND ${name}_concurrency_tests)
    set_tests_properties(${name}_concurrency PROPERTIES LABELS "concurrency" TIMEOUT 900)
  endif()
endfunction()

# ovel_test_pch(<name> DEPS <targets...>)
# Owns one precompiled header of the heavy test headers (GoogleTest, GoogleMock, JSON, the standard
# library, and any HEADERS), compiled once per build and reused by every test program whose flags match: the DEPS
# give the definitions the header is compiled with.
function(ovel_test_pch name)
  cmake_parse_arguments(ARG "" "" "DEPS;HEADERS" ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cc CONTENT "// ${name}: precompiled header only.\n")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cc)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(${name} PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <future>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> ${ARG_HEADERS})
endfunction()

# ovel_test_build_speed(<target> DEPS <targets...>)
# A test program reuses the precompiled test header (the one with httplib when it links it, since
# that header must see the library's definitions), and with OVEL_UNITY_TESTS compiles its files a
# few at a time in one unit, so the test headers are parsed and their templates compiled once per
# batch. A file that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION on itself.
function(ovel_test_build_speed target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if("PkgConfig::HTTPLIB" IN_LIST ARG_DEPS)
    target_precompile_headers(${target} REUSE_FROM ovel_test_pch_https)
  else()
    target_precompile_headers(${target} REUSE_FROM ovel_test_pch)
  endif()
  if(OVEL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OVEL_UNITY_BATCH})
  endif()
endfunction()
