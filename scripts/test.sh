#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test; with
# KAVEX_SANITIZE=address under AddressSanitizer and UndefinedBehaviorSanitizer,
# with KAVEX_SANITIZE=thread under ThreadSanitizer (default: none).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_dir="${KAVEX_BUILD_DIR:-build-test}"
KAVEX_BUILD_TYPE="${KAVEX_BUILD_TYPE:-Test}" KAVEX_BUILD_DIR="$build_dir" \
  scripts/build.sh -DKAVEX_SANITIZE="${KAVEX_SANITIZE:-none}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
