#!/bin/sh
# Every benchmark refuses a bad argument with its usage line and a non-zero
# exit, before it measures anything: a count that is not a number, out of its
# range, or one argument too many.
#
# Usage: tests/bench_args_test.sh <directory of the benchmark programs> <bench/ sources>
bin=$1
src=$2

# One refused run a line: the benchmark, then its arguments.
cases='
anim_bench 0
anim_bench 1 5x
game_bench abc
game_bench 0
game_bench 2
gltf_bench x.glb 0
gltf_bench x.glb runs
json_bench 0 1
json_bench nan
json_bench 0.05 1 extra
lut_bench 0
lut_bench 1.5
mixer_bench inf
mixer_bench 0.1
mixer_bench 0.2 -1
particle_bench abc
particle_bench 10 0
physics_bench x
physics_bench 99999999999
pipeline_bench 2
pipeline_bench 3frames
pipeline_bench 3 -1
pipeline_bench 3 10 x
render_bench 0
render_bench 10 1
shader_bench abc
shader_bench 0
shader_bench -5
ui_bench 1 2 0
ui_bench 1 2 3 4
view_bench 0
view_bench -3
'

failed=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT
while read -r name args; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086
    timeout 120 "$bin/$name" $args >/dev/null 2>"$err" </dev/null
    status=$?
    if [ "$status" -eq 0 ] || [ "$status" -eq 124 ] || ! grep -q "^usage: .*$name" "$err"; then
        echo "$name $args: exit status $status, no usage line:" >&2
        cat "$err" >&2
        failed=$((failed + 1))
    fi
done <<EOF
$cases
EOF

# A new benchmark gets its bad arguments here too.
for file in "$src"/*_bench.cpp; do
    name=$(basename "$file" .cpp)
    if ! echo "$cases" | grep -q "^$name "; then
        echo "$name has no bad arguments in $0" >&2
        failed=$((failed + 1))
    fi
done
[ "$failed" -eq 0 ]
