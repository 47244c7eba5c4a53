#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked GNOME
# Keyring, so that tests reach a real Secret Service without touching the
# user's session or keyrings: HOME and the XDG folders point into a scratch
# folder that is removed afterwards.
#   with_secret_service.sh <program> [arguments...]
set -eu

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessary-keyring-XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT INT TERM

mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# Tells the tests they run against this private keyring.
export TESSARY_PRIVATE_SECRET_SERVICE=1

status=0
dbus-run-session -- sh -c '
  printf %s test-keyring-password |
    gnome-keyring-daemon --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 || {
      echo "with_secret_service.sh: gnome-keyring-daemon failed:" >&2
      cat "$XDG_RUNTIME_DIR/keyring.log" >&2
      exit 1
    }
  exec "$@"' sh "$@" || status=$?
exit "$status"
