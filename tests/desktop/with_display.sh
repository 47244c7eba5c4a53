#!/bin/sh
# Runs a window test program on a display of its own: a virtual X server at
# 1920x1080 in 24-bit colour and a private D-Bus session, so that CI needs no
# display and no test touches the user's session.
#   with_display.sh <program> [arguments...]
# In the sanitizer build the leak check unwinds each allocation's whole stack:
# GLib and GTK have no frame pointers, and the suppressions of their own leaks
# (tests/lsan_suppressions.txt) name frames the quick unwinder never reaches.
# The optimised build ignores the variable.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"
