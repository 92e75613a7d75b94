# Installs the real AI clients the end-to-end tests drive (tests/clients,
# pinned by its package-lock.json) with npm, once per lock: run as
#   cmake -DNPM=... -DDIR=... -DSTATUS=... -DSTAMP=... [-DCACHE=...] -P install_real_clients.cmake
# STATUS receives "ok" or why the clients are not there, which the tests
# print when they skip. Only a success writes STAMP, so an install that
# failed (no npm, no registry) is tried again by the next build; a failure
# never fails the build.
#
# With CACHE, the packages are installed once per lock file for every
# checkout on the machine, into CACHE/<folder>-<the lock's SHA-256>, and the
# checkout's node_modules is a link to it: a fresh clone does not unpack the
# same hundreds of megabytes again. An entry is complete or absent: npm ci
# runs in a folder of its own, which becomes the entry by a rename only once
# it has finished, and an entry is never changed after that.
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

# npm ci in `folder`; false (with STATUS written) when it failed.
function(npm_ci folder ok)
  # Build folders of one checkout share the packages: one install at a time.
  find_program(FLOCK flock)
  set(locked)
  if(FLOCK)
    set(locked "${FLOCK}" "${folder}/.install.lock")
  endif()
  execute_process(
    COMMAND ${locked} "${NPM}" ci --no-audit --no-fund --loglevel=error --fetch-retries=1
    WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(LENGTH "${err}" length)
    if(length GREATER 600)
      math(EXPR from "${length} - 600")
      string(SUBSTRING "${err}" ${from} 600 err)
    endif()
    file(WRITE "${STATUS}" "npm ci in ${folder} failed (${result}): ${err}")
    message(WARNING "${WHAT} for the tests were not installed: ${err}")
    set(${ok} FALSE PARENT_SCOPE)
    return()
  endif()
  file(WRITE "${folder}/node_modules/.kavex-lock-sha256" "${lock_digest}")
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

if(NOT CACHE)
  npm_ci("${DIR}" ok)
  if(NOT ok)
    return()
  endif()
else()
  get_filename_component(folder_name "${DIR}" NAME)
  set(entry "${CACHE}/${folder_name}-${lock_digest}")
  if(NOT EXISTS "${entry}/node_modules/.kavex-lock-sha256")
    string(RANDOM LENGTH 12 suffix)
    set(work "${CACHE}/.installing-${folder_name}-${suffix}")
    file(MAKE_DIRECTORY "${work}")
    file(COPY "${DIR}/package.json" "${DIR}/package-lock.json" DESTINATION "${work}")
    npm_ci("${work}" ok)
    if(NOT ok)
      file(REMOVE_RECURSE "${work}")
      return()
    endif()
    # Another checkout may have finished the same entry first: then its
    # entry serves, and this install goes.
    file(RENAME "${work}" "${entry}" RESULT renamed)
    if(NOT renamed STREQUAL "0")
      file(REMOVE_RECURSE "${work}")
      if(NOT EXISTS "${entry}/node_modules/.kavex-lock-sha256")
        file(WRITE "${STATUS}" "the packages installed for ${DIR} could not be moved to ${entry}: ${renamed}")
        return()
      endif()
    endif()
  endif()
  # Build folders of one checkout share the link: one changes it at a time,
  # and one that finds it made meanwhile leaves it. What the checkout held
  # before (an older install, or a link to one) goes.
  file(LOCK "${DIR}/.install.lock" GUARD PROCESS TIMEOUT 1800)
  set(installed_digest "")
  if(EXISTS "${marker}")
    file(READ "${marker}" installed_digest)
  endif()
  if(NOT installed_digest STREQUAL lock_digest)
    file(REMOVE_RECURSE "${DIR}/node_modules")
    file(CREATE_LINK "${entry}/node_modules" "${DIR}/node_modules" RESULT linked SYMBOLIC)
    if(NOT linked STREQUAL "0")
      file(WRITE "${STATUS}" "${DIR}/node_modules could not be linked to ${entry}: ${linked}")
      return()
    endif()
  endif()
endif()
file(WRITE "${STATUS}" "ok")
file(TOUCH "${STAMP}")
