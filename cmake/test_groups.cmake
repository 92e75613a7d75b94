# Run by CTest before the tests (a TEST_INCLUDE_FILES script of each test
# program, cmake/kavex.cmake): lists the program's tests and adds one CTest
# test for each of its suites, the program run with a filter of that suite.
# A sanitized program's start and exit (the sanitizers registering every
# global, and the leak check scanning them) cost about as much CPU as one of
# its tests; run once for each test, that was a fifth of the suite. A suite's
# tests run in one process, in their order, as they do when the program is
# run alone. The list is made again only when the program is newer than it.
#
# In: KAVEX_TEST_PROGRAM, KAVEX_TEST_LIST (the file written and then read),
# KAVEX_TEST_LABEL, KAVEX_TEST_WORKDIR.
if(NOT EXISTS "${KAVEX_TEST_PROGRAM}")
  add_test("${KAVEX_TEST_LABEL}_NOT_BUILT" "${KAVEX_TEST_LABEL}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${KAVEX_TEST_LIST}" OR "${KAVEX_TEST_PROGRAM}" IS_NEWER_THAN "${KAVEX_TEST_LIST}")
  execute_process(COMMAND "${KAVEX_TEST_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${KAVEX_TEST_WORKDIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${KAVEX_TEST_PROGRAM} could not list its tests (${listed}):\n${listing}${listing_errors}")
  endif()
  # Suites that take minutes (the real clients, a child killed at every
  # step, every WebDAV server): CTest starts them first. A fresh clone's run
  # has no timings of an earlier one, and one of them started last would
  # leave the suite waiting on it alone.
  set(long_suites RealClients RealClientsKilled RemoteBackupOnEveryServer LegacyKilled RestoreRecovery
      MoveBackKilled FuzzShortRuns BackupEnvelopeCrypto ClientBindings)
  set(content "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite's line ends in its name and a dot (a typed or parameterised
    # suite adds a comment); its tests' lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_")
        continue()
      endif()
      string(APPEND content
        "add_test([=[${suite}]=] [==[${KAVEX_TEST_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==] --skipped-status)\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${KAVEX_TEST_WORKDIR}]==]"
        " LABELS ${KAVEX_TEST_LABEL} SKIP_RETURN_CODE 77)\n")
      list(FIND long_suites "${suite}" long)
      if(NOT long EQUAL -1)
        string(APPEND content "set_tests_properties([=[${suite}]=] PROPERTIES COST 100)\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${KAVEX_TEST_LIST}.part" "${content}")
  file(RENAME "${KAVEX_TEST_LIST}.part" "${KAVEX_TEST_LIST}")
endif()
include("${KAVEX_TEST_LIST}")
