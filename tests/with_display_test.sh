#!/bin/sh
# tools/with-display.sh keeps one X server up for the whole command: a client
# that connects after another has left must find the same server, not one
# that reset itself in between (a client arriving during a reset is refused).
# A property on the root window survives only if the server did not reset.
set -e
out=$(env -u DISPLAY "$1" sh -c \
    'xprop -root -f VORN_DISPLAY_TEST 8s -set VORN_DISPLAY_TEST kept &&
     xprop -root VORN_DISPLAY_TEST' 2>&1)
case "$out" in
*'"kept"'*) exit 0 ;;
esac
echo "the server reset between two clients: $out" >&2
exit 1
