#!/bin/sh
# Runs a command on a private X display (Xvfb, 1920x1080, 24 bits) inside a
# private D-Bus session, with HOME and the XDG folders in a scratch folder
# removed afterwards, so GTK dialogs and the clipboard of a test never touch
# the user's session:
#   with_virtual_display.sh <program> [arguments...]
# The whole run is bounded (TESSARY_DISPLAY_RUN_SECONDS, default 240, below
# CTest's 300 s per test).
set -eu

run_seconds=${TESSARY_DISPLAY_RUN_SECONDS:-240}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessary-display-XXXXXX")
# The web view's helper processes may still be ending when the command
# returns: the removal waits a little for them instead of failing the run.
remove_scratch() {
  for _ in 1 2 3 4 5; do
    rm -rf "$scratch" 2>/dev/null && return 0
    sleep 1
  done
  rm -rf "$scratch" || true
}
trap remove_scratch EXIT
trap 'exit 143' INT TERM

. "$(dirname "$0")/../support/scratch_home.sh"
use_scratch_home "$scratch"
# GTK's own chooser, never a portal that may not answer in a bare session.
export GTK_USE_PORTAL=0
export NO_AT_BRIDGE=1
export MESA_SHADER_CACHE_DISABLE=true
# Whole allocation stacks for the leak check of the sanitizer build, as in
# with_display.sh.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

status=0
timeout -k 5 "$run_seconds" xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@" || status=$?
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "with_virtual_display.sh: $1 did not finish within $run_seconds s" >&2
fi
exit "$status"
