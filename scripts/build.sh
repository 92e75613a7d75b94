#!/usr/bin/env bash
# Configures and builds into build/ (or $KAVEX_BUILD_DIR); arguments are
# CMake settings, applied to an existing build folder too. $KAVEX_TARGET, when
# set, names the one target to build (with what it needs); otherwise all.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KAVEX_BUILD_DIR:-build}"
# One compiler cache per user, shared by every checkout of the project, so a
# fresh clone reuses what another checkout compiled (CMakeLists.txt keeps the
# objects free of the checkout's own path).
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavex-ccache}"
if [ ! -f "$build_dir/build.ninja" ] || [ "$#" -gt 0 ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${KAVEX_BUILD_TYPE:-RelWithDebInfo}" "$@"
fi
cmake --build "$build_dir" --parallel "${KAVEX_JOBS:-$(nproc)}" ${KAVEX_TARGET:+--target "$KAVEX_TARGET"}
