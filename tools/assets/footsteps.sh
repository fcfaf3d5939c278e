#!/bin/sh
# Footstep sounds on soft moorland: a muffled thud (low-passed brown noise
# over a short falling sine) with a faint crunch of grass on top. The left and
# right steps differ a little in pitch and brightness so a walk does not
# sound like one sample repeated.
#   tools/assets/footsteps.sh OUT_DIR
# Writes OUT_DIR/footstep-left.ogg and OUT_DIR/footstep-right.ogg (Ogg Vorbis).
set -e
out=$1
[ -n "$out" ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

step() {
    name=$1 thud=$2 cut=$3 crunch=$4
    # -R: repeatable noise, so the same script writes the same sound.
    sox -R -n -r 44100 -c 1 "$tmp/body.wav" synth 0.20 brownnoise fade q 0.004 0.20 0.17 lowpass "$cut"
    sox -R -n -r 44100 -c 1 "$tmp/thump.wav" synth 0.12 sine "$thud"-40 fade q 0.002 0.12 0.11 vol 0.6
    sox -R -n -r 44100 -c 1 "$tmp/crunch.wav" synth 0.08 pinknoise fade q 0.001 0.08 0.07 highpass "$crunch" vol 0.22
    sox -R -m "$tmp/body.wav" "$tmp/thump.wav" "$tmp/crunch.wav" -C 4 "$out/$name" norm -4
}

step footstep-left.ogg 95 650 2600
step footstep-right.ogg 82 560 2300
