#!/bin/sh
# Runs a compile that only checks its source (-fsyntax-only writes no object
# file), then leaves an empty file where the object would be: the build then
# takes the check as done until the source or a header it reads changes.
# Arguments: the compile command, launcher included.
out=""
previous=""
for argument in "$@"; do
  [ "$previous" = "-o" ] && out="$argument"
  previous="$argument"
done
"$@" || exit
[ -n "$out" ] && : >"$out"
