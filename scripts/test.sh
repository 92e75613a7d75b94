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
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
if [ "${KAVEX_FUZZ:-ON}" != OFF ] && command -v clang++-16 >/dev/null 2>&1; then
  scripts/fuzz.sh
fi
