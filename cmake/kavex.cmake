# Shared helpers for the libraries, tests and benchmarks.

# The build folder's mark, which names the checkout: a test program finds both
# by it, from its own path (tests/support/build_tree.hpp).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kavex-checkout.txt CONTENT "${CMAKE_SOURCE_DIR}\n")

# The user's cache folder, where what every checkout on the machine shares is
# kept (as the compiler cache is, scripts/build.sh).
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(kavex_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(kavex_cache_home "$ENV{HOME}/.cache")
endif()

# One precompiled header for the standard library, shared by every target that
# has the same flags (REUSE_FROM needs identical options). Its headers are
# named as they are in cmake/pch.hpp, not by that file's path: CMake would
# write the path into the header it precompiles, and a checkout elsewhere
# would then miss every cached object that uses it.
function(kavex_pch_list variable file)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/${file} headers REGEX "^#include <.*>")
  list(TRANSFORM headers REPLACE "^#include (<.*>).*" "\\1")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/${file})
  set(${variable} ${${variable}} ${headers} PARENT_SCOPE)
endfunction()
kavex_pch_list(kavex_pch_headers pch.hpp)
# Both compilers' add Boost.Asio (cmake/pch_libraries.hpp): a batch or a
# single source no longer reads it again, about two seconds of each compile
# (a third of the fuzz build's check of each source on its own).
kavex_pch_list(kavex_pch_headers pch_libraries.hpp)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_library(kavex_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_precompile_headers(kavex_pch PRIVATE ${kavex_pch_headers})

  function(kavex_use_pch target)
    target_precompile_headers(${target} REUSE_FROM kavex_pch)
  endfunction()

  # What a sanitized build compiles only to show that it builds (the
  # benchmarks, the ThreadSanitizer programs of the build without
  # sanitizers) compiles as plainly as it can, with a header of its own, as
  # the shared one, made with the sanitizers, does not serve it.
  if(NOT kavex_sanitizers STREQUAL "none")
    set(kavex_plain_options -O0 -g0 -fno-sanitize=all)
    add_library(kavex_pch_plain OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_precompile_headers(kavex_pch_plain PRIVATE ${kavex_pch_headers})
    target_compile_options(kavex_pch_plain PRIVATE ${kavex_plain_options})
  endif()
else()
  # clang (the fuzz build) gets a rule of its own. Its precompiled header
  # records the header's path and the folder it was compiled in, and the
  # compiler cache hashes the header into every object that uses it: CMake's
  # header, in the build folder, would make each checkout miss all the others
  # compiled. This one is compiled from a header that includes the same
  # headers as g++'s (written into the build folder), copied to a path
  # named by its content, in the per-user cache folder (where the compiler
  # cache is), and in that folder, so it is the same file in every checkout.
  # The copy is an output of the build: if it is ever removed, the next
  # build writes it again. clang checks the header's size, not its time
  # stamp, so another checkout's rewrite of the same content leaves this
  # one's header valid. The header also instantiates the templates its own
  # inline code uses (-fpch-instantiate-templates, which CMake's headers for
  # clang take too), so that no source instantiates them again: the fuzz
  # build's check and its batches take about 5% less.
  list(TRANSFORM kavex_pch_headers REPLACE "(.+)" "#include \\1" OUTPUT_VARIABLE kavex_pch_lines)
  list(JOIN kavex_pch_lines "\n" kavex_pch_text)
  set(kavex_pch_text "#pragma once\n${kavex_pch_text}\n")
  # Written only when its content changes, so that the header is not made again.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch.hpp CONTENT "${kavex_pch_text}" @ONLY)
  string(SHA256 kavex_pch_hash "${kavex_pch_text}")
  string(SUBSTRING ${kavex_pch_hash} 0 16 kavex_pch_hash)
  set(kavex_pch_dir ${kavex_cache_home}/kavex-pch/${kavex_pch_hash})
  # Written under a name of this build folder's, then renamed over: a compile
  # in another checkout never reads a half-written header.
  string(SHA256 kavex_pch_writer "${CMAKE_BINARY_DIR}")
  string(SUBSTRING ${kavex_pch_writer} 0 16 kavex_pch_writer)
  add_custom_command(OUTPUT ${kavex_pch_dir}/pch.hpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kavex_pch_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/pch/pch.hpp ${kavex_pch_dir}/pch.hpp.${kavex_pch_writer}
    COMMAND ${CMAKE_COMMAND} -E rename ${kavex_pch_dir}/pch.hpp.${kavex_pch_writer} ${kavex_pch_dir}/pch.hpp
    DEPENDS ${CMAKE_BINARY_DIR}/pch/pch.hpp
    COMMENT "Copying the precompiled header's header to ${kavex_pch_dir}"
    VERBATIM)
  # The options every source of this build compiles with, in the order its
  # compile lines give them (clang refuses a header made with other language
  # options, so a difference shows at once).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" kavex_pch_config)
  separate_arguments(kavex_pch_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${kavex_pch_config}}")
  get_directory_property(kavex_pch_definitions COMPILE_DEFINITIONS)
  list(TRANSFORM kavex_pch_definitions PREPEND -D)
  get_directory_property(kavex_pch_options COMPILE_OPTIONS)
  set(kavex_pch_file ${CMAKE_BINARY_DIR}/pch/std.hpp.pch)
  add_custom_command(OUTPUT ${kavex_pch_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pch
    COMMAND ${CMAKE_CXX_COMPILER} ${kavex_pch_definitions} ${kavex_pch_flags} ${kavex_pch_options}
            ${CMAKE_CXX${CMAKE_CXX_STANDARD}_EXTENSION_COMPILE_OPTION} -Xclang -fno-pch-timestamp
            -fpch-instantiate-templates -x c++-header -c pch.hpp -o ${kavex_pch_file}
    WORKING_DIRECTORY ${kavex_pch_dir}
    DEPENDS ${kavex_pch_dir}/pch.hpp
    COMMENT "Precompiling the standard library's headers"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(kavex_pch DEPENDS ${kavex_pch_file})

  function(kavex_use_pch target)
    # -include-pch, which the compiler cache takes as a path and hashes by the
    # header's content.
    target_compile_options(${target} PRIVATE "SHELL:-include-pch ${kavex_pch_file}")
    add_dependencies(${target} kavex_pch)
    get_target_property(sources ${target} SOURCES)
    set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${kavex_pch_file})
  endfunction()
endif()

# `target` compiles with the options that follow and the precompiled header
# `header`, where the build has that header, else as the libraries do, with
# the shared one.
function(kavex_reuse_pch target header)
  if(TARGET ${header})
    target_compile_options(${target} PRIVATE ${ARGN})
    target_precompile_headers(${target} REUSE_FROM ${header})
  else()
    kavex_use_pch(${target})
  endif()
endfunction()

# The plain header where the build has one (above).
function(kavex_use_plain_pch target)
  kavex_reuse_pch(${target} kavex_pch_plain ${kavex_plain_options})
endfunction()

# In the test build, the tests and their fakes compile without optimisation:
# the code under test keeps its flags, and the test code, most of what the
# test build compiles, costs about half as much (more under the sanitizers).
# Its own precompiled header, as one made with -O1 or -Og does not serve -O0.
# Empty where the test code compiles as the libraries do.
# Under AddressSanitizer the test code also leaves out the poisoning of each
# local when its scope ends, and UndefinedBehaviorSanitizer's checks, each
# about a tenth of a test batch's compile: the code under test keeps both,
# and the test code every other check of AddressSanitizer's.
set(kavex_test_code_options)
if(KAVEX_TESTS AND CMAKE_BUILD_TYPE STREQUAL "Test")
  set(kavex_test_code_options -O0)
  if(kavex_sanitizers STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND kavex_test_code_options -fno-sanitize-address-use-after-scope -fno-sanitize=undefined)
  endif()
  add_library(kavex_pch_test_code OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_precompile_headers(kavex_pch_test_code PRIVATE ${kavex_pch_headers})
  target_compile_options(kavex_pch_test_code PRIVATE ${kavex_test_code_options})
endif()
# The test programs' own adds GoogleTest and Beast (cmake/pch_tests.hpp), made
# with GoogleTest's settings, which the fakes do not compile with.
if(KAVEX_TESTS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kavex_pch_test_program_headers ${kavex_pch_headers})
  kavex_pch_list(kavex_pch_test_program_headers pch_tests.hpp)
  find_package(GTest REQUIRED)
  add_library(kavex_pch_test_programs OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kavex_pch_test_programs PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(kavex_pch_test_programs PRIVATE ${kavex_pch_test_program_headers})
  target_compile_options(kavex_pch_test_programs PRIVATE ${kavex_test_code_options})
endif()

function(kavex_use_test_pch target)
  kavex_reuse_pch(${target} kavex_pch_test_code ${kavex_test_code_options})
endfunction()

# A GoogleTest program: the test programs' header where there is one.
function(kavex_use_test_program_pch target)
  if(TARGET kavex_pch_test_programs)
    target_compile_options(${target} PRIVATE ${kavex_test_code_options})
    target_precompile_headers(${target} REUSE_FROM kavex_pch_test_programs)
  else()
    kavex_use_test_pch(${target})
  endif()
endfunction()

# Unity builds: each library and test program compiles its sources in batches,
# so the heavy headers (Boost.Asio, GoogleTest, fmt) are read, instantiated and
# instrumented once per batch instead of once per file.
function(kavex_unity target batch)
  if(KAVEX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # In a batch only the first source is the main file, and GCC warns about
    # every test fixture of an anonymous namespace in the others.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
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
  # Every library, for the fuzz targets, which link them all.
  set_property(GLOBAL APPEND PROPERTY KAVEX_LIBRARIES kavex_${name})
  target_include_directories(kavex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(kavex_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kavex_use_pch(kavex_${name})
  kavex_unity(kavex_${name} ${KAVEX_UNITY_LIBRARY_BATCH})
  if(KAVEX_FUZZ)
    # The same sources, each checked on its own by the compiler, without
    # code: the fuzz build builds this beside the library (which compiles in
    # batches), or in its place where no fuzz target links it (see
    # fuzz/CMakeLists.txt), so that every source is shown to compile with
    # only what it includes.
    add_library(kavex_${name}_check OBJECT EXCLUDE_FROM_ALL ${sources})
    set_target_properties(kavex_${name}_check PROPERTIES UNITY_BUILD OFF)
    # What the library compiles with, including what its folder adds later.
    target_include_directories(kavex_${name}_check PRIVATE $<TARGET_PROPERTY:kavex_${name},INCLUDE_DIRECTORIES>)
    target_compile_definitions(kavex_${name}_check PRIVATE $<TARGET_PROPERTY:kavex_${name},COMPILE_DEFINITIONS>)
    target_link_libraries(kavex_${name}_check PRIVATE $<TARGET_PROPERTY:kavex_${name},LINK_LIBRARIES>)
    target_compile_options(kavex_${name}_check PRIVATE -fsyntax-only)
    set_target_properties(kavex_${name}_check PROPERTIES
      CXX_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/cmake/syntax_check.sh;${CMAKE_CXX_COMPILER_LAUNCHER}")
    kavex_use_pch(kavex_${name}_check)
  endif()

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
  if(NOT TARGET kavex_test_main)
    add_library(kavex_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
    target_link_libraries(kavex_test_main PUBLIC GTest::gmock GTest::gtest)
    kavex_use_test_program_pch(kavex_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest kavex_test_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  kavex_use_test_program_pch(${name})
  kavex_unity(${name} ${KAVEX_UNITY_BATCH})
  # One CTest test for each suite of the program (cmake/test_groups.cmake),
  # listed when CTest starts; each carries its program's name as a label
  # (ctest -L kavex_core_tests).
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_groups_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(KAVEX_TEST_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(KAVEX_TEST_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake]==])
set(KAVEX_TEST_LABEL ${name})
set(KAVEX_TEST_WORKDIR [==[${CMAKE_SOURCE_DIR}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/test_groups.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kavex_thread_sanitized_test(name SOURCES ... LIBRARIES ...): a GoogleTest
# program of threaded code that compiles its own sources under
# ThreadSanitizer where the rest of the build has no sanitizer (which the
# everyday route builds), the test `name` without its "_test". It is built in
# every configuration, from the same sources and libraries, so that a
# sanitized build (CI's) shows when those sources come to need another; it
# runs only where it is ThreadSanitizer's, as a sanitized build runs the same
# tests in their library's own test program.
function(kavex_thread_sanitized_test name)
  if(NOT KAVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main Threads::Threads)
  kavex_unity(${name} ${KAVEX_UNITY_BATCH})
  if(kavex_sanitizers STREQUAL "none")
    # Its own sources are checked; the libraries it links are not built for
    # the sanitizer, so what they hand between threads is hidden from it: a
    # source whose hand-overs its tests rely on belongs in SOURCES.
    target_compile_options(${name} PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
    target_link_options(${name} PRIVATE -fsanitize=thread)
    string(REGEX REPLACE "_test$" "" test ${name})
    add_test(NAME ${test} COMMAND ${name})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  else()
    # Only linked, never run: compiled as plainly as it can be.
    kavex_use_plain_pch(${name})
  endif()
endfunction()

# What a test's code runs or reads, named to it by macros that hold paths
# relative to the build folder (PROGRAMS: MACRO target ...) or to the checkout
# (FILES: MACRO path-in-the-checkout ...); tests/support/build_tree.hpp turns
# them into full paths when the test runs. A path of the checkout compiled in
# would make every object of the test program differ between checkouts, and a
# fresh clone would miss them all in the compiler cache.
function(kavex_test_paths test)
  cmake_parse_arguments(ARG "" "" "PROGRAMS;FILES" ${ARGN})
  while(ARG_PROGRAMS)
    list(POP_FRONT ARG_PROGRAMS macro program)
    target_compile_definitions(${test} PRIVATE
      ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_BINARY_DIR}>")
    add_dependencies(${test} ${program})
  endwhile()
  while(ARG_FILES)
    list(POP_FRONT ARG_FILES macro file)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
    target_compile_definitions(${test} PRIVATE ${macro}="${relative}")
  endwhile()
endfunction()

# Where the test packages from npm are kept, once per lock file, for every
# checkout on the machine (as the compiler cache is); empty installs them into
# each checkout of its own.
set(KAVEX_NPM_TEST_CACHE "${kavex_cache_home}/kavex-npm-packages" CACHE PATH
    "Folder of the test packages from npm, shared by every checkout (empty: each checkout installs its own)")

# Test packages from npm, installed once per lock file into tests/<folder>
# (npm ci, its stamp and status in the build folder's <work>; with
# KAVEX_NPM_TEST_CACHE, a link to the machine's install of that lock file) by
# the build target `install_target`; `target` depends on it and
# finds them through <PREFIX>_DIR, and <PREFIX>_STATUS names a file that says
# why they are missing, if they are.
function(kavex_uses_npm_test_packages target install_target folder work prefix what comment)
  set(dir ${CMAKE_SOURCE_DIR}/tests/${folder})
  set(work ${CMAKE_BINARY_DIR}/${work})
  if(NOT TARGET ${install_target})
    find_program(KAVEX_NPM npm)
    file(MAKE_DIRECTORY ${work})
    add_custom_command(
      OUTPUT ${work}/install.stamp
      COMMAND ${CMAKE_COMMAND} -DNPM=${KAVEX_NPM} -DDIR=${dir} -DSTATUS=${work}/status.txt -DSTAMP=${work}/install.stamp
              "-DWHAT=${what}" "-DCACHE=${KAVEX_NPM_TEST_CACHE}" -P ${CMAKE_SOURCE_DIR}/cmake/install_real_clients.cmake
      DEPENDS ${dir}/package.json ${dir}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/install_real_clients.cmake
      COMMENT "${comment}"
      VERBATIM)
    add_custom_target(${install_target} DEPENDS ${work}/install.stamp)
  endif()
  add_dependencies(${target} ${install_target})
  # Relative, as kavex_test_paths names them.
  file(RELATIVE_PATH work_in_build ${CMAKE_BINARY_DIR} ${work})
  target_compile_definitions(${target} PRIVATE ${prefix}_DIR="tests/${folder}"
                                               ${prefix}_STATUS="${work_in_build}/status.txt")
endfunction()

# The real Codex CLI and Claude Code, from npm at the versions of
# tests/clients/package-lock.json, for the end-to-end tests that drive them;
# their code finds them through tests/support/real_clients.hpp.
function(kavex_uses_real_clients target)
  kavex_uses_npm_test_packages(${target} kavex_real_clients clients real-clients KAVEX_REAL_CLIENTS
    "the real Codex CLI and Claude Code"
    "Installing the real clients for the end-to-end tests (npm ci in tests/clients)")
endfunction()

# The remote backup's real peers: Debian's apache2 (found when the tests run)
# and, from npm at the versions of tests/remote_peers/package-lock.json,
# s3rver and the aws4 signer; their code finds them through
# tests/support/remote_peers.hpp.
function(kavex_uses_remote_peers target)
  kavex_uses_npm_test_packages(${target} kavex_remote_peers remote_peers remote-peers KAVEX_REMOTE_PEERS
    "s3rver and aws4"
    "Installing the remote backup's test peers (npm ci in tests/remote_peers)")
endfunction()
