#!/usr/bin/env bash
# Installs the dependencies, builds the program (with the front end it embeds,
# and nothing else: no tests, no benchmarks) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
KAVEX_TARGET=kavex scripts/build.sh -DKAVEX_TESTS=OFF -DKAVEX_BENCH=OFF
exec "${KAVEX_BUILD_DIR:-build}/apps/kavex/kavex" "$@"
