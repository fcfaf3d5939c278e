#!/bin/sh
# Runs every benchmark once at its smallest size (a few frames, one round)
# and checks only that it exits 0 and prints its own result line: it keeps
# the benchmarks from breaking unseen, it measures nothing.
#
# Usage: tools/bench-smoke.sh [build directory (default build/bench)]
# The benchmarks that draw need a display: run it through
# tools/with-display.sh, as .ci/run does.
#
# Every bench/*_bench.cpp needs its line in smallest_run and in result_line
# below: a benchmark without them fails the run instead of being skipped.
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
    pipeline_bench) echo 3 1000 ;;                  # frames, small cubes
    render_bench)   echo 10 2 ;;                    # N, frames
    shader_bench)   echo 100 ;;                     # N
    ui_bench)       echo 1 2 1 ;;                   # calls, frames, rounds
    view_bench)     echo 1 ;;                       # rounds
    *)              return 1 ;;
    esac
}

# One figure: at most nine digits before the point, so a figure left at the
# 1e30 that a "best of the rounds" starts from does not pass.
F='[0-9]{1,9}(\.[0-9]+)?'

# The line that holds a benchmark's last figures, as an extended regular
# expression over its standard output.
result_line() {
    case $1 in
    anim_bench)     echo "^ *1000 entities: +$F ns per entity per frame" ;;
    game_bench)     echo "^game: median $F fps, 5th percentile $F fps\$" ;;
    gltf_bench)     echo "^ratio \(core/gltf / tinygltf\): best $F, median $F\$" ;;
    json_bench)     echo "^vorn \(core/json\) +$F +${F}x +$F +${F}x +$F \| +$F +${F}x\$" ;;
    lut_bench)      echo "^\.cube 64 \( *$F MB\): +$F ms +$F MB/s\$" ;;
    mixer_bench)    echo "^reverb \+ delay tails alone +$F +$F +$F\$" ;;
    particle_bench) echo "^1024 +$F +$F\$" ;;
    physics_bench)  echo "^character frame \(ground contact, movement, update\): +$F us\$" ;;
    pipeline_bench) echo "^frame: $F ms \(median of [0-9]+\)\$" ;;
    render_bench)   echo "^  separate, textures +[0-9]+ draws/frame: frame +$F ms \( *$F fps\), CPU per draw call +$F us\$" ;;
    shader_bench)   echo "^per draw \(8 sets and a block update\): $F ns" ;;
    ui_bench)       echo "^trees of 10, fades running +$F\$" ;;
    view_bench)     echo "^culling test: +$F ns per box \($F% visible\)\$" ;;
    *)              return 1 ;;
    esac
}

failed=0
ran=0
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for file in "$src"/bench/*_bench.cpp; do
    name=$(basename "$file" .cpp)
    if ! args=$(smallest_run "$name") || ! line=$(result_line "$name"); then
        echo "bench-smoke: $name has no smallest run or result line: add its lines to smallest_run and result_line in $0" >&2
        failed=$((failed + 1))
        continue
    fi
    prog=$build/bench/$name
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    timeout 300 "$prog" $args >"$out" 2>"$err"
    status=$?
    secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    ran=$((ran + 1))
    if [ "$status" -ne 0 ]; then
        echo "bench-smoke: $name $args exited with $status:" >&2
        cat "$out" "$err" >&2
        failed=$((failed + 1))
    elif ! grep -Eq "$line" "$out"; then
        echo "bench-smoke: $name $args printed no result line matching '$line':" >&2
        cat "$out" "$err" >&2
        failed=$((failed + 1))
    else
        echo "bench-smoke: $name $args: ok, $secs s"
    fi
done
echo "bench-smoke: $ran benchmarks run, $failed of them failing"

# And each refuses bad arguments with its usage line.
if sh "$src/tests/bench_args_test.sh" "$build/bench" "$src/bench"; then
    echo "bench-smoke: bad arguments: ok"
else
    echo "bench-smoke: bad arguments: not all refused" >&2
    failed=$((failed + 1))
fi
[ "$failed" -eq 0 ]
