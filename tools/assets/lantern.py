# A static prop: a wooden post with a hanging lantern whose glass glows
# (a base colour atlas and an emission atlas, one mesh, one material).
#   blender -b --factory-startup --python tools/assets/lantern.py -- OUT.glb
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402

import common as c  # noqa: E402

WOOD, IRON, GLASS, ROPE = range(4)


def paint(seed):
    rng = np.random.default_rng(seed)
    base = c.Atlas(128, 2)
    glow = c.Atlas(128, 2)
    n = base.cell
    grain = np.sin(np.linspace(0, 18 * np.pi, n)[None, :] + 4 * c.value_noise(rng, n, 4)) * 0.5 + 0.5
    base.paint(WOOD, c.tint((0.42, 0.28, 0.16), 0.6 * grain + 0.4 * c.fractal_noise(rng, n), 0.4))
    base.paint(IRON, c.tint((0.16, 0.16, 0.18), c.fractal_noise(rng, n), 0.5))
    base.paint(GLASS, c.tint((0.98, 0.78, 0.45), c.fractal_noise(rng, n), 0.1))
    # The twist of the strands: soft diagonal bands some four texels wide.
    twist = np.cos((np.arange(n)[:, None] + 2 * np.arange(n)[None, :]) * 2 * np.pi / 16)
    rope = c.tint((0.66, 0.56, 0.38), c.fractal_noise(rng, n), 0.2)
    rope *= (0.875 + 0.125 * twist)[:, :, None]
    base.paint(ROPE, rope)
    # Only the glass glows.
    glow.paint(GLASS, c.tint((1.0, 0.70, 0.32), c.fractal_noise(rng, n, (2, 4)), 0.15))
    return base, glow


def build(base, mat):
    m = c.MeshBuilder()
    R = base.rect
    m.tube((0, 0, 0), (0, 0, 2.2), 0.09, 0.075, R(WOOD), 10, smooth=False)
    m.box((0.22, 0, 2.12), (0.52, 0.09, 0.09), R(WOOD))
    m.tube((0.42, 0, 2.07), (0.42, 0, 1.86), 0.01, 0.01, R(ROPE), 6)
    m.tube((0.42, 0, 1.86), (0.42, 0, 1.82), 0.07, 0.09, R(IRON), 8, smooth=False)
    m.tube((0.42, 0, 1.82), (0.42, 0, 1.56), 0.075, 0.075, R(GLASS), 8, smooth=False)
    m.tube((0.42, 0, 1.56), (0.42, 0, 1.52), 0.09, 0.07, R(IRON), 8, smooth=False)
    for k in range(4):
        a = math.pi / 4 + k * math.pi / 2
        x, y = 0.42 + 0.078 * math.cos(a), 0.078 * math.sin(a)
        m.box((x, y, 1.69), (0.015, 0.015, 0.28), R(IRON), rotation=(0, 0, a))
    m.sphere((0, 0, 0.02), (0.16, 0.16, 0.06), R(WOOD), 10, 5)
    return m.object("lantern post", mat)


def main():
    args = c.parse_args()
    c.reset()
    base, glow = paint(5)
    mat = c.material("lantern post", c.image("lantern_post", base.pixels),
                     emission_img=c.image("lantern_post_glow", glow.pixels), roughness=0.7)
    build(base, mat)
    c.export(args.out, animations=False)


main()
