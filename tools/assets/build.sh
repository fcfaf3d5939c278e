#!/bin/sh
# Regenerates every committed asset from its script: models with Blender
# (headless, factory settings), sounds with sox. Run from the repository root;
# `make assets` installs the tools first.
set -e
cd "$(dirname "$0")/../.."

model() {
    script=$1 out=$2
    shift 2
    echo "  $out"
    mkdir -p "$(dirname "$out")"
    blender -b --factory-startup --python-exit-code 1 \
        --python "tools/assets/$script" -- "$out" "$@" >/dev/null
}

echo "models:"
model wanderer.py tests/archive/asset/test-character.glb
model lantern.py  tests/archive/asset/test-prop.glb
model wanderer.py bench/asset/bench-character.glb --detail 4
