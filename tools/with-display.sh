#!/bin/sh
# Runs a command with an X display: the current one when DISPLAY is set,
# otherwise a private Xvfb server with Mesa's software rasteriser.
#
# The server picks a free display number itself and reports it once it
# accepts clients (-displayfd), so any number of these may start at once.
# Looking for a free number first and starting the server after it
# (xvfb-run -a) races with every other start on the machine: under load a
# third of the starts failed.
#
# -noreset: by default the server resets itself whenever its last client
# leaves, and a client that connects during the reset is refused. Tests
# come and go one after another, so under load a test now and then found
# no display; the resets also cost more time than the tests' own drawing.
if [ -n "$DISPLAY" ]; then
    exec "$@"
fi
export LIBGL_ALWAYS_SOFTWARE=1

dir=$(mktemp -d "${TMPDIR:-/tmp}/with-display.XXXXXX") || exit 1
xvfb=
cleanup() {
    if [ -n "$xvfb" ]; then
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Only clients holding the cookie may connect. The server takes every cookie
# in its file whatever display the entry names; clients look theirs up by
# display, so the entry for the real number is added once it is known.
export XAUTHORITY="$dir/Xauthority"
: >"$XAUTHORITY"
cookie=$(mcookie)
xauth -q add :0 . "$cookie" || exit 1

mkfifo "$dir/displayfd" || exit 1
Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$dir/displayfd" 2>"$dir/xvfb.log" &
xvfb=$!
number=
read -r number <"$dir/displayfd"
case "$number" in
'' | *[!0-9]*)
    echo "with-display: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
    ;;
esac
export DISPLAY=":$number"
xauth -q add "$DISPLAY" . "$cookie" || exit 1

"$@"
status=$?
exit $status
