#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test, by default
# under AddressSanitizer and UndefinedBehaviorSanitizer (undefined behaviour
# ends the test); KAVEX_SANITIZE=thread runs them under ThreadSanitizer and
# KAVEX_SANITIZE=none without sanitizers. The benchmarks are built too (no
# test runs them; a sanitized build compiles them plainly, only to show that
# they build). Then, where clang 16 is installed (the
# dependencies include it), every fuzz target is built and given its short
# run (scripts/fuzz.sh); KAVEX_FUZZ=OFF leaves that out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
build_dir="${KAVEX_BUILD_DIR:-build-test}"
sanitize="${KAVEX_SANITIZE:-address}"
fuzz=
if [ "${KAVEX_FUZZ:-ON}" != OFF ] && command -v clang++-16 >/dev/null 2>&1; then fuzz=yes; fi
# The build and the suite leave part of the machine idle (the build while it
# waits on npm's downloads and links, the suite while its tests wait on the
# children they kill, on browsers and on time limits): the fuzz targets build
# and run meanwhile at the lowest priority, so that the build and the tests
# keep the processors whenever they want them. Beside the build it runs one
# compile at a time (the build's own take about 3 GB each); that build is
# stopped when the main build is done (it loses only the compiles it had
# begun), and scripts/fuzz.sh, started again beside the suite with a job for
# each core, finishes it and gives each target its run. It stays in this
# session (a session of its own is a scheduling group of its own, which the
# kernel gives an equal share whatever its priority) and gets a process
# group, ended with the script. Its output goes to a log, shown when it is
# done.
mkdir -p "$build_dir"
fuzz_log="$build_dir/fuzz-build.log"
fuzz_build=
stop_fuzz_build() {
  [ -n "$fuzz_build" ] || return 0
  kill -- -"$fuzz_build" 2>/dev/null || true
  wait "$fuzz_build" 2>/dev/null || true
  fuzz_build=
}
start_fuzz_build() {
  [ -n "$fuzz" ] || return 0
  set -m
  KAVEX_JOBS="$1" nice -n 19 scripts/fuzz.sh "${@:2}" >"$fuzz_log" 2>&1 &
  fuzz_build=$!
  set +m
}
trap stop_fuzz_build EXIT
start_fuzz_build 1 --build-only
# Every target, tests on, whatever the folder held before (scripts/run.sh
# builds the program alone).
KAVEX_BUILD_TYPE="${KAVEX_BUILD_TYPE:-Test}" KAVEX_BUILD_DIR="$build_dir" KAVEX_TARGET= \
  scripts/build.sh -DKAVEX_TESTS=ON -DKAVEX_SANITIZE="$sanitize" -DKAVEX_BENCH=ON
stop_fuzz_build
start_fuzz_build "$(nproc)"
# Two tests more than there are cores: while some wait on their children, on
# a browser or on a time limit, the others keep the cores busy (on 2 cores
# the suite took about a tenth less time than with one a core).
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(($(nproc) + 2))" --timeout 600
if [ -n "$fuzz" ]; then
  fuzzed=0
  wait "$fuzz_build" || fuzzed=$?
  fuzz_build=
  trap - EXIT
  cat "$fuzz_log"
  exit "$fuzzed"
fi
