#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked GNOME
# Keyring, so that tests reach a real Secret Service without touching the
# user's session or keyrings: HOME and the XDG folders point into a scratch
# folder that is removed afterwards.
#   with_secret_service.sh <program> [arguments...]
#
# Every wait is bounded, so a stuck keyring fails the run with a message
# instead of holding it until the test driver gives up: the keyring daemon
# has TESSARY_KEYRING_START_SECONDS (default 60) to come up, and the whole
# session, the program included, TESSARY_KEYRING_RUN_SECONDS (default 240,
# below CTest's 300 s per test). On the way out every process the private
# session started (dbus-daemon, keyring daemons it launched) is ended, so
# none keeps the driver's output pipe open: they are the processes whose
# environment carries this run's TESSARY_KEYRING_SESSION marker.
set -eu

start_seconds=${TESSARY_KEYRING_START_SECONDS:-60}
run_seconds=${TESSARY_KEYRING_RUN_SECONDS:-240}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessary-keyring-XXXXXX")

# Ends the processes of this run's session (never this script: the marker
# is set for the session's command only).
end_session_processes() {
  for signal in TERM KILL; do
    pids=$(grep -lzxF "TESSARY_KEYRING_SESSION=$scratch" /proc/[0-9]*/environ 2>/dev/null |
      sed 's|^/proc/\([0-9]*\)/environ$|\1|') || true
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086 # one pid per word
    kill "-$signal" $pids 2>/dev/null || true
    [ "$signal" = KILL ] || sleep 1
  done
}
cleanup() {
  end_session_processes
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

. "$(dirname "$0")/../support/scratch_home.sh"
use_scratch_home "$scratch"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# Tells the tests they run against this private keyring.
export TESSARY_PRIVATE_SECRET_SERVICE=1

status=0
TESSARY_KEYRING_SESSION=$scratch TESSARY_KEYRING_START_SECONDS=$start_seconds \
  timeout -k 5 "$run_seconds" dbus-run-session -- sh -c '
  printf %s test-keyring-password |
    timeout -k 5 "$TESSARY_KEYRING_START_SECONDS" \
      gnome-keyring-daemon --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 || {
      echo "with_secret_service.sh: gnome-keyring-daemon failed or did not start within" \
        "$TESSARY_KEYRING_START_SECONDS s:" >&2
      cat "$XDG_RUNTIME_DIR/keyring.log" >&2
      exit 1
    }
  exec "$@"' sh "$@" || status=$?
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "with_secret_service.sh: $1 did not finish within $run_seconds s; its session was stopped" >&2
fi
exit "$status"
