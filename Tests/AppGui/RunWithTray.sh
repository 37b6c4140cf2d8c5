#!/usr/bin/env bash
# Runs a test program on a private virtual X display with a system tray beside it, then stops both.
# Without the virtual X server or the tray program the test runs as it is and skips itself.
set -u
program="$1"; shift
if ! command -v Xvfb > /dev/null || ! command -v trayer > /dev/null; then
    exec "$program" "$@"
fi
fifo="$(mktemp -u /tmp/zelmar_display_XXXXXX)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$fifo" 2> /dev/null &
server=$!
read -r display < "$fifo"
rm -f "$fifo"
export DISPLAY=":$display"
trayer --expand true > /dev/null 2>&1 &
tray=$!
QT_QPA_PLATFORM=xcb "$program" "$@"
status=$?
kill "$tray" "$server" 2> /dev/null
wait "$tray" "$server" 2> /dev/null
exit $status
