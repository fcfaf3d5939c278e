#!/bin/sh
# Regenerates every committed asset from its script: models with Blender
# (headless, factory settings, one thread: threads sum normals in an order
# that changes from run to run), sounds with sox (the music with a Python
# synthesis script and sox), the flat pictures with numpy,
# then the level description, which checks the level's rules against the
# models it places. Run from anywhere; `make assets` installs the tools first.
set -e
cd "$(dirname "$0")/../.."
game=demo/fernmoor/asset

# The system's Python, where the install step puts numpy; a python3 earlier
# on PATH (pyenv's, say) may have none.
python=/usr/bin/python3
if ! $python -c "import numpy" 2>/dev/null; then
    echo "build.sh: $python cannot import numpy, which the music and pictures need;" \
         "tools/install-deps.sh assets installs it (python3-numpy)" >&2
    exit 1
fi

model() {
    script=$1 out=$2
    shift 2
    echo "  $out"
    mkdir -p "$(dirname "$out")"
    blender -b -t 1 --factory-startup --python-exit-code 1 \
        --python "tools/assets/$script" -- "$out" "$@" >/dev/null
}

echo "test and benchmark models:"
model wanderer.py tests/archive/asset/test-character.glb
model lantern.py  tests/archive/asset/test-prop.glb
model tilted.py   tests/archive/asset/test-tilted.glb
model wanderer.py bench/asset/bench-character.glb --detail 4

echo "game models:"
for palette in moss ember frost; do
    model wanderer.py $game/wanderer-$palette.glb --palette $palette
done
for shape in small medium large; do
    for part in top rock; do
        model island.py $game/isle-$shape-$part.glb --shape $shape --part $part
    done
done
model fixtures.py $game/switch-permanent.glb --kind switch --glow teal
model fixtures.py $game/switch-temporary.glb --kind switch --glow amber
model fixtures.py $game/plank-permanent-x.glb --kind plank --glow teal --along x
model fixtures.py $game/plank-temporary-x.glb --kind plank --glow amber --along x
model fixtures.py $game/plank-temporary-z.glb --kind plank --glow amber --along z
model decor.py $game/mushrooms.glb --kind mushrooms
model decor.py $game/standing-stone.glb --kind stone
model decor.py $game/glowing-spheres.glb --kind orbs
model decor.py $game/ferns.glb --kind ferns
model decor.py $game/boulders.glb --kind rocks
# Solid decorations in a model per turn the level places them at.
for turn in 120 240; do
    model decor.py $game/mushrooms-turn$turn.glb --kind mushrooms --turn $turn
done
model decor.py $game/boulders-turn180.glb --kind rocks --turn 180
model lantern.py $game/lantern-post.glb

echo "sounds:"
./tools/assets/footsteps.sh $game
echo "  $game/footstep-left.ogg $game/footstep-right.ogg"
$python tools/assets/music.py $game
echo "  $game/music.ogg"

echo "pictures:"
$python tools/assets/pictures.py $game
echo "  $game/background.png $game/apple.png \"$game/mushroom thumb.png\""

echo "level:"
$python tools/assets/level.py write $game
echo "  $game/scene.json"
