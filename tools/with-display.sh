#!/bin/sh
# Runs a command with an X display: the current one when DISPLAY is set,
# otherwise a private Xvfb server with Mesa's software rasteriser.
if [ -n "$DISPLAY" ]; then
    exec "$@"
fi
export LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
