# Sourced by the test launchers: `use_scratch_home <folder>` makes the home
# and XDG folders of a private session inside <folder> and points HOME and
# XDG_{DATA,CONFIG,CACHE}_HOME and XDG_RUNTIME_DIR (mode 0700) at them, so a
# test never reads or writes the user's own.
use_scratch_home() {
  mkdir -p "$1/home" "$1/data" "$1/config" "$1/cache" "$1/run"
  chmod 700 "$1/run"
  export HOME="$1/home"
  export XDG_DATA_HOME="$1/data"
  export XDG_CONFIG_HOME="$1/config"
  export XDG_CACHE_HOME="$1/cache"
  export XDG_RUNTIME_DIR="$1/run"
}
