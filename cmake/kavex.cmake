# Shared helpers for the libraries, tests and benchmarks.

# One precompiled header for the standard library, shared by every target that
# has the same flags (REUSE_FROM needs identical options).
add_library(kavex_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_precompile_headers(kavex_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

function(kavex_use_pch target)
  target_precompile_headers(${target} REUSE_FROM kavex_pch)
endfunction()

# kavex_library(name DEPS ... PRIVATE_DEPS ... TEST_DEPS ...): the static library
# kavex_<name> from every .cpp under src/<name>/ except its tests/ folder, and,
# when src/<name>/tests/ has sources, the test program kavex_<name>_tests.
function(kavex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(kavex_${name} STATIC ${sources})
  target_include_directories(kavex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(kavex_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kavex_use_pch(kavex_${name})

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(test_sources)
    kavex_test(kavex_${name}_tests SOURCES ${test_sources} DEPS kavex_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# kavex_test(name SOURCES ... DEPS ...): a GoogleTest program registered with CTest.
function(kavex_test name)
  if(NOT KAVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  kavex_use_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endfunction()
