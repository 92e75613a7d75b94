# Builds the front end (type check and vite) into DIST, run as
#   cmake -DNPM=... -DNODE=... -DFRONTEND=... -DDIST=... -DSTAMP=... [-DCACHE=...] -P build_frontend.cmake
#
# With CACHE, a finished build is kept for every checkout on the machine, as
# the compiler cache keeps objects: under CACHE/<key>, where the key is the
# SHA-256 of every file the build reads from the checkout (its sources, its
# public files, the page, the settings of vite, TypeScript and npm, and the
# lock file, which pins every package) with their paths, and of the versions
# of Node.js and npm. A fresh clone of the same front end copies it instead
# of building it again. An entry is complete or absent: it is written under a
# name of its own and renamed into place once whole, and never changed after.
# Only a build that passed its type check is kept.
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE inputs LIST_DIRECTORIES false RELATIVE "${FRONTEND}" "${FRONTEND}/src/*" "${FRONTEND}/public/*")
list(APPEND inputs index.html vite.config.ts tsconfig.json package.json package-lock.json)
list(SORT inputs)
set(manifest "")
foreach(input IN LISTS inputs)
  file(SHA256 "${FRONTEND}/${input}" digest)
  string(APPEND manifest "${input}\n${digest}\n")
endforeach()
foreach(program IN ITEMS NODE NPM)
  execute_process(COMMAND "${${program}}" --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result)
  string(APPEND manifest "${program} ${result} ${version}\n")
endforeach()
string(SHA256 key "${manifest}")
set(entry "${CACHE}/${key}")

if(CACHE AND EXISTS "${entry}/dist")
  # Its age is its last use (the pruning below keeps the entries used last),
  # marked before the copy so that no other checkout prunes it meanwhile.
  file(TOUCH "${entry}/used")
  file(REMOVE_RECURSE "${DIST}")
  file(COPY "${entry}/dist/" DESTINATION "${DIST}")
  file(TOUCH "${STAMP}")
  return()
endif()

execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${DIST}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FRONTEND}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The front end did not build (npm run build: ${result})")
endif()

if(CACHE)
  string(RANDOM LENGTH 12 suffix)
  set(work "${CACHE}/.writing-${suffix}")
  file(MAKE_DIRECTORY "${work}")
  file(COPY "${DIST}/" DESTINATION "${work}/dist")
  file(TOUCH "${work}/used")
  file(RENAME "${work}" "${entry}" RESULT renamed)
  # Another checkout put the same build there first: its copy serves.
  if(NOT renamed EQUAL 0)
    file(REMOVE_RECURSE "${work}")
  endif()
  # The cache keeps the eight builds used last.
  file(GLOB entries LIST_DIRECTORIES true "${CACHE}/*")
  set(aged)
  foreach(other IN LISTS entries)
    # One being written has no mark yet: its folder's own time serves.
    if(EXISTS "${other}/used")
      file(TIMESTAMP "${other}/used" when "%Y%m%d%H%M%S" UTC)
    else()
      file(TIMESTAMP "${other}" when "%Y%m%d%H%M%S" UTC)
    endif()
    list(APPEND aged "${when}|${other}")
  endforeach()
  list(SORT aged ORDER DESCENDING)
  list(LENGTH aged count)
  if(count GREATER 8)
    list(SUBLIST aged 8 -1 stale)
    foreach(old IN LISTS stale)
      string(REGEX REPLACE "^[0-9]+\\|" "" old "${old}")
      file(REMOVE_RECURSE "${old}")
    endforeach()
  endif()
endif()
file(TOUCH "${STAMP}")
