#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ with clang 16 (the settings of the
# "fuzz" preset, into build-fuzz/ or $KAVEX_FUZZ_BUILD_DIR) and gives each a
# short fixed run from its seeds and its regressions: a target that does not
# build, or an input that breaks one, fails. The inputs that broke one are
# kept in the build folder's fuzz-failures/.
#
#   scripts/fuzz.sh [NAME ...]     (NAME as in build-fuzz/fuzz/NAME_fuzz)
#   scripts/fuzz.sh --build-only   (builds them, runs none)
#
# KAVEX_FUZZ_RUNS sets the inputs each target runs (the seeds count), and
# KAVEX_FUZZ_SECONDS gives each a time instead; KAVEX_JOBS targets run at
# once (every core by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KAVEX_FUZZ_BUILD_DIR:-build-fuzz}"
runs="${KAVEX_FUZZ_RUNS:-4000}"
seconds="${KAVEX_FUZZ_SECONDS:-}"

KAVEX_BUILD_TYPE=Test KAVEX_BUILD_DIR="$build_dir" KAVEX_TARGET= \
  scripts/build.sh -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DKAVEX_FUZZ=ON
if [ "${1:-}" = --build-only ]; then exit 0; fi

names=("$@")
if ((${#names[@]} == 0)); then
  for target in "$build_dir"/fuzz/*_fuzz; do names+=("$(basename "$target" _fuzz)"); done
fi
((${#names[@]})) || { echo "fuzz: no targets in $build_dir/fuzz" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kavex-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures="$build_dir/fuzz-failures"
rm -rf "$failures"
# Third-party leaks the sanitizers know about (see cmake/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/cmake/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# Stack traces with file and line: clang 16's runtime does not take the
# llvm-symbolizer of the default LLVM by its link, only by its own path.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
  [ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$(readlink -f "$symbolizer")"
fi

# One target: its seeds (toml_edit starts from the TOML reader's) and its
# regressions, read into a fresh corpus so that nothing is written into fuzz/.
run_one() {
  local name="$1" seeds="fuzz/seeds/$1"
  [ "$name" = toml_edit ] && seeds=fuzz/seeds/toml
  local dirs=("$work/$name/corpus")
  for dir in "$seeds" "fuzz/regressions/$name"; do [ -d "$dir" ] && dirs+=("$dir"); done
  local options=(-seed=1 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/$name/")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  if [ -n "$seconds" ]; then options+=(-max_total_time="$seconds"); else options+=(-runs="$runs"); fi
  mkdir -p "$work/$name/corpus"
  local started=$SECONDS
  if "$build_dir/fuzz/${name}_fuzz" "${options[@]}" "${dirs[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$') inputs in $((SECONDS - started)) s"
  else
    tail -n 60 "$work/$name.log"
    mkdir -p "$failures/$name"
    cp "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-* "$failures/$name/" 2>/dev/null || true
    echo "fuzz: $name FAILED; its input is in $failures/$name (add it to fuzz/regressions/$name with the mend)"
    return 1
  fi
}
export -f run_one
export build_dir work failures runs seconds

# As many targets at once as there are compile jobs.
printf '%s\n' "${names[@]}" | xargs -P "${KAVEX_JOBS:-$(nproc)}" -I{} bash -c 'run_one "$@"' _ {}
