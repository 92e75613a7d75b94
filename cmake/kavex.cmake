# Shared helpers for the libraries, tests and benchmarks.

# One precompiled header for the standard library, shared by every target that
# has the same flags (REUSE_FROM needs identical options).
add_library(kavex_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_precompile_headers(kavex_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

function(kavex_use_pch target)
  target_precompile_headers(${target} REUSE_FROM kavex_pch)
endfunction()

# kavex_library(name SOURCES ... DEPS ...): the static library kavex_<name>.
function(kavex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kavex_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kavex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kavex_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kavex_use_pch(kavex_${name})
endfunction()

# kavex_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(kavex_test name)
  if(NOT KAVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  kavex_use_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endfunction()
