# Installs the real AI clients the end-to-end tests drive (tests/clients,
# pinned by its package-lock.json) with npm, once per lock: run as
#   cmake -DNPM=... -DDIR=... -DSTATUS=... -DSTAMP=... -P install_real_clients.cmake
# STATUS receives "ok" or why the clients are not there, which the tests
# print when they skip. Only a success writes STAMP, so an install that
# failed (no npm, no registry) is tried again by the next build; a failure
# never fails the build.
if(NOT WHAT)
  set(WHAT "the real Codex CLI and Claude Code")
endif()
file(SHA256 "${DIR}/package-lock.json" lock_digest)
set(marker "${DIR}/node_modules/.kavex-lock-sha256")
if(EXISTS "${marker}")
  file(READ "${marker}" installed_digest)
  if(installed_digest STREQUAL lock_digest)
    file(WRITE "${STATUS}" "ok")
    file(TOUCH "${STAMP}")
    return()
  endif()
endif()
if(NOT NPM)
  file(WRITE "${STATUS}" "npm is not installed, so ${WHAT} could not be installed")
  return()
endif()
# Build folders of one checkout share the packages: one install at a time.
find_program(FLOCK flock)
set(locked)
if(FLOCK)
  set(locked "${FLOCK}" "${DIR}/.install.lock")
endif()
execute_process(
  COMMAND ${locked} "${NPM}" ci --no-audit --no-fund --loglevel=error --fetch-retries=1
  WORKING_DIRECTORY "${DIR}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  string(LENGTH "${err}" length)
  if(length GREATER 600)
    math(EXPR from "${length} - 600")
    string(SUBSTRING "${err}" ${from} 600 err)
  endif()
  file(WRITE "${STATUS}" "npm ci in ${DIR} failed (${result}): ${err}")
  message(WARNING "${WHAT} for the tests were not installed: ${err}")
  return()
endif()
file(WRITE "${marker}" "${lock_digest}")
file(WRITE "${STATUS}" "ok")
file(TOUCH "${STAMP}")
