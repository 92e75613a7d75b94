#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test, by default
# under AddressSanitizer and UndefinedBehaviorSanitizer (undefined behaviour
# ends the test); KAVEX_SANITIZE=thread runs them under ThreadSanitizer and
# KAVEX_SANITIZE=none without sanitizers. The sanitized builds leave out the
# benchmarks, which no test runs. Then, where clang 16 is installed (the
# dependencies include it), every fuzz target is built and given its short
# run (scripts/fuzz.sh); KAVEX_FUZZ=OFF leaves that out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir="${KAVEX_BUILD_DIR:-build-test}"
sanitize="${KAVEX_SANITIZE:-address}"
bench=ON
if [ "$sanitize" != none ]; then bench=OFF; fi
# Every target, tests on, whatever the folder held before (scripts/run.sh
# builds the program alone).
KAVEX_BUILD_TYPE="${KAVEX_BUILD_TYPE:-Test}" KAVEX_BUILD_DIR="$build_dir" KAVEX_TARGET= \
  scripts/build.sh -DKAVEX_TESTS=ON -DKAVEX_SANITIZE="$sanitize" -DKAVEX_BENCH="$bench"
fuzz=
if [ "${KAVEX_FUZZ:-ON}" != OFF ] && command -v clang++-16 >/dev/null 2>&1; then fuzz=yes; fi
# The suite leaves about a quarter of the machine idle (its tests wait on the
# children they kill, on browsers and on time limits): the fuzz targets build
# meanwhile, at the lowest priority, so that the tests keep the processors
# whenever they want them. The build stays in this session (a session of its
# own is a scheduling group of its own, which the kernel gives an equal share
# whatever its priority) and gets a process group, ended with the script. Its
# own output goes to a log, shown if it fails.
fuzz_log="$build_dir/fuzz-build.log"
if [ -n "$fuzz" ]; then
  set -m
  nice -n 19 scripts/fuzz.sh --build-only >"$fuzz_log" 2>&1 &
  fuzz_build=$!
  set +m
  trap 'kill -- -"$fuzz_build" 2>/dev/null || true' EXIT
fi
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
if [ -n "$fuzz" ]; then
  if ! wait "$fuzz_build"; then
    tail -n 100 "$fuzz_log"
    echo "fuzz: the fuzz targets did not build (whole log: $fuzz_log)" >&2
    exit 1
  fi
  trap - EXIT
  scripts/fuzz.sh
fi
