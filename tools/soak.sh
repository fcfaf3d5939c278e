#!/bin/sh
# Soak test: installs missing packages and builds the game as `make run` does
# (tools/install-deps.sh, RelWithDebInfo), runs it with random input for a
# while under a display, and prints its memory once a minute and once more
# at the end: the peak resident size (VmHWM) and the current one (VmRSS).
# Exits non-zero when the game crashed or did not end by itself. Not part of
# CI.
#
#   tools/soak.sh              10 minutes
#   SOAK_MINUTES=60 tools/soak.sh
#   SOAK_INTERVAL=10 tools/soak.sh   (seconds between samples; default 60)
#
# The game runs with its own scratch HOME (build/soak-home), so random key
# presses never change the real settings file, and with SDL's silent audio
# driver unless SDL_AUDIODRIVER says otherwise.
set -eu
cd "$(dirname "$0")/.."

minutes=${SOAK_MINUTES:-10}
interval=${SOAK_INTERVAL:-60}
jobs=${JOBS:-$(nproc)}
case "$minutes$interval" in
    *[!0-9]*|'') echo "soak: SOAK_MINUTES and SOAK_INTERVAL take whole numbers" >&2; exit 2 ;;
esac
if [ "$minutes" -lt 1 ] || [ "$interval" -lt 1 ]; then
    echo "soak: SOAK_MINUTES and SOAK_INTERVAL must be at least 1" >&2
    exit 2
fi

./tools/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF >/dev/null
cmake --build build/run -j "$jobs" --target fernmoor

seconds=$((minutes * 60))
work=build/soak
mkdir -p "$work" build/soak-home
pidfile=$work/pid
log=$work/game.log
rm -f "$pidfile"

# The inner shell writes its own pid and then becomes the game, so the pid
# is the game's even when the display wrapper starts Xvfb around it.
HOME=$PWD/build/soak-home SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy} \
    ./tools/with-display.sh sh -c 'echo $$ > "$0"; exec "$@"' "$pidfile" \
    ./build/run/demo/fernmoor/fernmoor --random-input --exitafter "$seconds" >"$log" 2>&1 &
wrapper=$!

tries=0
while [ ! -s "$pidfile" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$wrapper" 2>/dev/null; then
        echo "soak: the game did not start; see $log" >&2
        wait "$wrapper" || true
        exit 1
    fi
    sleep 0.1
done
pid=$(cat "$pidfile")

status_field() {
    awk -v f="$1:" '$1 == f { print $2 " " $3 }' "/proc/$pid/status" 2>/dev/null
}

# Alive and not yet reaped: with DISPLAY set the game is this script's own
# child and stays a zombie until waited for.
alive() {
    [ -r "/proc/$pid/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}

echo "soak: game pid $pid, $minutes minute(s) of random input, log in $log"
start=$(date +%s)
next=$interval
# A game that hangs gets a grace of two minutes past its own exit time.
limit=$((seconds + 120))
# Read every second: the game's memory is gone with it, so the line printed
# at the end is the last reading taken while it ran.
last=""
while alive; do
    elapsed=$(($(date +%s) - start))
    hwm=$(status_field VmHWM)
    rss=$(status_field VmRSS)
    [ -n "$hwm" ] && last=$(printf 'peak RSS (VmHWM) %s  RSS (VmRSS) %s' "$hwm" "$rss") && last_at=$elapsed
    if [ "$elapsed" -ge "$next" ]; then
        [ -n "$hwm" ] && printf 'soak: %4d s  %s\n' "$elapsed" "$last"
        next=$((next + interval))
    fi
    if [ "$elapsed" -ge "$limit" ]; then
        echo "soak: the game is still running ${elapsed} s after start; stopping it" >&2
        kill "$pid" 2>/dev/null || true
        wait "$wrapper" || true
        exit 1
    fi
    sleep 1
done

[ -n "$last" ] && printf 'soak: %4d s  %s (last reading)\n' "$last_at" "$last"

code=0
wait "$wrapper" || code=$?
if [ "$code" -eq 0 ]; then
    echo "soak: the game ran $minutes minute(s) of random input and exited normally"
    exit 0
fi
echo "soak: the game failed (exit status $code); the end of $log:" >&2
tail -n 30 "$log" >&2
exit 1
