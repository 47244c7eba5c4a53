#!/bin/sh
# scripts/run's start of the program, in a copy of the repository's scripts
# whose setup, cmake and program are stand-ins: the program records the
# arguments it was given, and the notice about the missing display is
# checked on stderr.
#   run_script_test.sh <source root>
set -eu

source_root=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessary-run-script-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/scripts" "$scratch/bin" "$scratch/build/src/desktop"
cp "$source_root/scripts/run" "$scratch/scripts/run"
printf '#!/bin/sh\nexit 0\n' > "$scratch/scripts/setup"
printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/cmake"
printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' > "$scratch/build/src/desktop/tessary"
chmod +x "$scratch/scripts/run" "$scratch/bin/cmake" "$scratch/build/src/desktop/tessary"

failures=0
# expect <display> <expected arguments, one a line> <expected notice: yes|no> <arguments...>
expect() {
  display=$1 expected=$2 notice=$3
  shift 3
  got=$(env -u WAYLAND_DISPLAY DISPLAY="$display" PATH="$scratch/bin:$PATH" "$scratch/scripts/run" "$@" \
          2> "$scratch/stderr")
  if [ "$got" != "$expected" ]; then
    echo "scripts/run $* (DISPLAY='$display') passed:" >&2
    echo "$got" >&2
    echo "expected:" >&2
    echo "$expected" >&2
    failures=$((failures + 1))
  fi
  if grep -q "no display is set" "$scratch/stderr"; then said=yes; else said=no; fi
  if [ "$said" != "$notice" ]; then
    echo "scripts/run $* (DISPLAY='$display'): the notice about the display was expected: $notice" >&2
    cat "$scratch/stderr" >&2
    failures=$((failures + 1))
  fi
}

nl='
'
# No display: --no-window is added, once, with the notice.
expect "" "--no-window${nl}--port${nl}0" yes --port 0
# Asked for already: passed on as given, and no notice.
expect "" "--no-window${nl}--port${nl}0" no --no-window --port 0
expect "" "--port${nl}0${nl}--no-window" no --port 0 --no-window
# A display: the arguments as given.
expect ":99" "--port${nl}0" no --port 0
expect ":99" "--no-window" no --no-window

[ "$failures" = 0 ]
