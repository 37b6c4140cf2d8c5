#!/usr/bin/env bash
# Runs a test program on a private virtual X display with a system tray beside it, then stops both.
# Without the virtual X server or the tray program the test runs as it is and skips itself.
# Every wait is bounded, so that a hang shows where it was: the display's start, or the program (stopped with
# SIGABRT, whose report names what it was doing) well before CTest's own time-out would kill it without a word.
set -u
program="$1"; shift
if ! command -v Xvfb > /dev/null || ! command -v trayer > /dev/null; then
    exec "$program" "$@"
fi
work="$(mktemp -d /tmp/zelmar_display_XXXXXX)"
server=""
tray=""
stop() {
    [[ -n "$tray" ]] && kill "$tray" 2> /dev/null
    [[ -n "$server" ]] && kill "$server" 2> /dev/null
    wait 2> /dev/null
    rm -rf "$work"
}
trap stop EXIT
# The X server says its display number once it takes connections. Now and then on a loaded machine one never does:
# it is stopped, and another one started.
start_server() {
    rm -f "$work/display"
    mkfifo "$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/server.log" &
    server=$!
    read -t 45 -r display < "$work/display" && [[ -n "$display" ]]
}
if ! start_server; then
    echo "The virtual X server gave no display within 45 s; its log:" >&2
    cat "$work/server.log" >&2
    kill "$server" 2> /dev/null
    wait "$server" 2> /dev/null
    if ! start_server; then
        echo "Nor did a second one; its log:" >&2
        cat "$work/server.log" >&2
        exit 1
    fi
fi
export DISPLAY=":$display"
trayer --expand true > /dev/null 2>&1 &
tray=$!
# No OpenGL: the window draws none, and the software renderer that the X platform would load to probe it keeps a
# buffer it never frees, which the leak checker cannot tell apart from ours once the renderer is unloaded.
ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}handle_abort=1" QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none \
    timeout --signal=ABRT --kill-after=10 90 "$program" "$@"
status=$?
[[ $status -eq 124 ]] && echo "The test program did not end within 90 s (stopped)" >&2
exit $status
