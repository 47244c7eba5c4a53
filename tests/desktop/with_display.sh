#!/bin/sh
# Runs a window test program on a display of its own: a virtual X server at
# 1920x1080 in 24-bit colour and a private D-Bus session, so that CI needs no
# display and no test touches the user's session.
#   with_display.sh <program> [arguments...]
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"
