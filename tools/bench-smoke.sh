#!/bin/sh
# Runs every benchmark once at its smallest size (a few frames, one round)
# and checks only that it exits 0 and prints its figures: it keeps the
# benchmarks from breaking unseen, it measures nothing.
#
# Usage: tools/bench-smoke.sh [build directory (default build/bench)]
# The benchmarks that draw need a display: run it through
# tools/with-display.sh, as .ci/run does.
#
# Every bench/*_bench.cpp needs its line in smallest_run below: a benchmark
# without one fails the run instead of being skipped.
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench}

# The arguments of a benchmark's smallest run (see each one's usage line).
smallest_run() {
    case $1 in
    anim_bench)     echo 1 10 ;;                    # rounds, frames
    game_bench)     echo 5 ;;                       # frames
    gltf_bench)     echo "$src/bench/asset/bench-character.glb 1" ;; # file, runs
    json_bench)     echo 0.05 1 ;;                  # megabytes, runs
    lut_bench)      echo 1 ;;                       # rounds
    mixer_bench)    echo 0.2 1 ;;                   # seconds of audio, rounds
    particle_bench) echo 10 1 ;;                    # frames, rounds
    physics_bench)  echo 1 ;;                       # rounds
    pipeline_bench) echo 3 ;;                       # frames
    render_bench)   echo 10 2 ;;                    # N, frames
    shader_bench)   echo 100 ;;                     # N
    ui_bench)       echo 1 2 1 ;;                   # calls, frames, rounds
    view_bench)     echo 1 ;;                       # rounds
    *)              return 1 ;;
    esac
}

failed=0
ran=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for file in "$src"/bench/*_bench.cpp; do
    name=$(basename "$file" .cpp)
    if ! args=$(smallest_run "$name"); then
        echo "bench-smoke: $name has no smallest run: add its line to smallest_run in $0" >&2
        failed=$((failed + 1))
        continue
    fi
    prog=$build/bench/$name
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    timeout 300 "$prog" $args >"$out" 2>&1
    status=$?
    secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    ran=$((ran + 1))
    if [ "$status" -ne 0 ]; then
        echo "bench-smoke: $name $args exited with $status:" >&2
        cat "$out" >&2
        failed=$((failed + 1))
    elif ! grep -q '[0-9]' "$out"; then
        echo "bench-smoke: $name $args printed no figures:" >&2
        cat "$out" >&2
        failed=$((failed + 1))
    else
        echo "bench-smoke: $name $args: ok, $secs s"
    fi
done
echo "bench-smoke: $ran benchmarks run, $failed of them failing"
[ "$failed" -eq 0 ]
