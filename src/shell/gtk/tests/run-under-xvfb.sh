#!/bin/sh
# Runs a program under a private X server. Exits 77 (skipped) when no X server
# can be started here.
set -u
args="-screen 0 1280x800x24 -nolisten tcp"
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: xvfb-run is not installed"
  exit 77
fi
if ! xvfb-run -a -s "$args" true >/dev/null 2>&1; then
  echo "skipped: Xvfb cannot start"
  exit 77
fi
export NO_AT_BRIDGE=1
# Xvfb has no GL: with accelerated compositing WebKit would draw where a capture
# of the X window cannot see it.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
exec xvfb-run -a -s "$args" "$@"
