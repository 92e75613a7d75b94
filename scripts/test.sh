#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
KAVEX_BUILD_TYPE="${KAVEX_BUILD_TYPE:-Test}" KAVEX_BUILD_DIR="${KAVEX_BUILD_DIR:-build-test}" scripts/build.sh
build_dir="${KAVEX_BUILD_DIR:-build-test}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
