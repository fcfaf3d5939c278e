# Decorations of the level, all static; the level makes some of them solid
# with their drawn mesh:
#   mushrooms  a cluster of tall mushrooms whose caps glow
#   stone      a standing stone
#   orbs       glowing spheres to float around it
#   ferns      a clump of fern fronds
#   rocks      a few mossy boulders
#   blender -b --factory-startup --python tools/assets/decor.py -- OUT.glb --kind KIND [--turn DEG]
# --turn turns the model about the vertical axis in its vertices, as an
# entity's turn would (collision meshes do not turn with their entity).
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bmesh  # noqa: E402
import numpy as np  # noqa: E402
from mathutils import Matrix, Vector  # noqa: E402

import common as c  # noqa: E402


def mushrooms(rng):
    atlas, glow = c.Atlas(128, 2), c.Atlas(128, 2)
    n = atlas.cell
    STEM, CAP, GILL, SPOT = range(4)
    atlas.paint(STEM, c.tint((0.86, 0.82, 0.72), c.fractal_noise(rng, n), 0.15))
    cap_noise = c.fractal_noise(rng, n, (4, 8, 16))
    atlas.paint(CAP, c.tint((0.30, 0.38, 0.62), cap_noise, 0.3))
    atlas.paint(GILL, c.tint((0.55, 0.75, 0.80), c.fractal_noise(rng, n), 0.2))
    atlas.paint(SPOT, c.tint((0.75, 0.95, 0.95), c.fractal_noise(rng, n), 0.1))
    glow.paint(GILL, c.tint((0.15, 0.55, 0.60), c.fractal_noise(rng, n), 0.3))
    glow.paint(SPOT, c.tint((0.45, 0.95, 0.95), c.fractal_noise(rng, n), 0.1))
    m = c.MeshBuilder()
    R = atlas.rect
    for (x, y, h, r) in ((0, 0, 2.8, 1.0), (1.1, 0.5, 1.8, 0.7), (-0.7, 0.9, 1.2, 0.5)):
        lean = Vector((x * 0.08, y * 0.08, 0))
        top = Vector((x, y, h)) + lean
        m.tube((x, y, 0), top, r * 0.28, r * 0.18, R(STEM), 10)
        m.sphere(top + Vector((0, 0, 0.05)), (r * 0.9, r * 0.9, r * 0.12), R(GILL), 16, 6)
        m.sphere(top + Vector((0, 0, 0.12)), (r, r, r * 0.55), R(CAP), 16, 8)
        for k in range(5):
            a = 2 * math.pi * k / 5 + rng.uniform(0, 0.5)
            p = top + Vector((0.62 * r * math.cos(a), 0.62 * r * math.sin(a), 0.12 + 0.38 * r))
            m.sphere(p, (0.09 * r, 0.09 * r, 0.06 * r), R(SPOT), 8, 4)
    return atlas, glow, m, "mushrooms"


def stone(rng):
    atlas = c.Atlas(128, 2)
    n = atlas.cell
    STONE, MOSS = 0, 1
    atlas.paint(STONE, c.tint((0.46, 0.45, 0.44), c.fractal_noise(rng, n, (4, 8, 16, 32)), 0.35))
    atlas.paint(MOSS, c.tint((0.28, 0.42, 0.18), c.fractal_noise(rng, n), 0.3))
    m = c.MeshBuilder()
    R = atlas.rect
    m.tube((0, 0, -0.1), (0, 0, 2.4), 0.45, 0.32, R(STONE), 8, smooth=False)
    m.sphere((0, 0, 2.45), (0.34, 0.34, 0.2), R(STONE), 8, 4, smooth=False)
    m.tube((0, 0, -0.05), (0, 0, 0.35), 0.62, 0.5, R(MOSS), 10, smooth=False)
    return atlas, None, m, "standing stone"


def orbs(rng):
    # Only the spheres: the game gives this model one glow colour for all of
    # it, so the stone they circle is a model of its own.
    atlas, glow = c.Atlas(64, 1), c.Atlas(64, 1)
    n = atlas.cell
    atlas.paint(0, c.tint((1.0, 0.85, 0.7), c.fractal_noise(rng, n), 0.05))
    glow.paint(0, c.tint((1.0, 0.75, 0.5), c.fractal_noise(rng, n), 0.05))
    m = c.MeshBuilder()
    for k in range(7):
        a = 2 * math.pi * k / 7
        r = 1.3 + 0.25 * math.sin(3 * a)
        z = 0.9 + 0.25 * k + 0.2 * math.sin(2 * a)
        size = 0.16 + 0.05 * ((k * 3) % 4)
        m.sphere((r * math.cos(a), r * math.sin(a), z), (size,) * 3, atlas.rect(0), 12, 8)
    return atlas, glow, m, "floating orbs"


def ferns(rng):
    atlas = c.Atlas(128, 2)
    n = atlas.cell
    FROND, STALK = 0, 1
    yy, xx = np.mgrid[0:n, 0:n] / n
    leaf = c.tint((0.25, 0.52, 0.20), c.fractal_noise(rng, n), 0.25)
    # The midrib and the veins across the frond fade in over a few texels.
    rib = c.soft_band(xx - 0.5, 0.045)
    veins = (0.5 + 0.5 * np.cos(yy * 20 * np.pi)) ** 2
    leaf *= (1 - 0.3 * rib)[:, :, None]
    leaf *= (1 - 0.2 * veins)[:, :, None]
    atlas.paint(FROND, leaf)
    atlas.paint(STALK, c.tint((0.30, 0.36, 0.16), c.fractal_noise(rng, n), 0.2))
    m = c.MeshBuilder()
    u0, v0, u1, v1 = atlas.rect(FROND)
    bm, uv = m.bm, m.uv
    fronds = 9
    for k in range(fronds):
        a = 2 * math.pi * k / fronds + rng.uniform(-0.2, 0.2)
        length = rng.uniform(1.0, 1.5)
        d = Vector((math.cos(a), math.sin(a), 0))
        side = Vector((-d.y, d.x, 0))
        steps = 6
        left, right = [], []
        for i in range(steps + 1):
            t = i / steps
            # A frond rises and arches over.
            p = d * (length * t) + Vector((0, 0, 1.1 * math.sin(t * math.pi * 0.8) * length * 0.6))
            w = 0.22 * math.sin(math.pi * min(t * 1.1, 1)) + 0.02
            left.append(bm.verts.new(p - side * w))
            right.append(bm.verts.new(p + side * w))
        for i in range(steps):
            f = bm.faces.new((left[i], right[i], right[i + 1], left[i + 1]))
            for loop, (s, t) in zip(f.loops, ((0, i), (1, i), (1, i + 1), (0, i + 1))):
                loop[uv].uv = (u0 + (u1 - u0) * s, v0 + (v1 - v0) * t / steps)
            f.smooth = True
    m.tube((0, 0, 0), (0, 0, 0.25), 0.12, 0.05, atlas.rect(STALK), 8)
    return atlas, None, m, "ferns"


def rocks(rng):
    atlas = c.Atlas(128, 2)
    n = atlas.cell
    atlas.paint(0, c.tint((0.45, 0.43, 0.40), c.fractal_noise(rng, n, (4, 8, 16, 32)), 0.35))
    atlas.paint(1, c.tint((0.30, 0.44, 0.20), c.fractal_noise(rng, n), 0.3))
    m = c.MeshBuilder()
    for (x, y, s) in ((0, 0, 0.9), (1.2, 0.4, 0.55), (-0.6, 1.0, 0.4)):
        verts = m.sphere((x, y, s * 0.45), (s, s * 0.85, s * 0.7), atlas.rect(0), 10, 6, smooth=False)
        for v in verts:
            v.co += Vector((rng.uniform(-0.1, 0.1), rng.uniform(-0.1, 0.1), rng.uniform(-0.08, 0.08))) * s
        m.sphere((x, y, s * 0.95), (s * 0.6, s * 0.5, s * 0.15), atlas.rect(1), 10, 4)
    return atlas, None, m, "boulders"


# kind: (builder, seed of its textures and jitter)
KINDS = {"ferns": (ferns, 40), "mushrooms": (mushrooms, 41), "orbs": (orbs, 42), "rocks": (rocks, 43),
         "stone": (stone, 44)}


def main():
    def extra(p):
        p.add_argument("--kind", required=True, choices=sorted(KINDS))
        p.add_argument("--turn", type=float, default=0.0, help="degrees about the vertical axis")
    args = c.parse_args(extra)
    c.reset()
    build, seed = KINDS[args.kind]
    rng = np.random.default_rng(seed)
    atlas, glow, m, name = build(rng)
    if args.turn:
        # Blender's z is the engine's y: the same turn.
        bmesh.ops.rotate(m.bm, verts=m.bm.verts[:], cent=(0, 0, 0),
                         matrix=Matrix.Rotation(math.radians(args.turn), 3, "Z"))
    mat = c.material(name, c.image(args.kind, atlas.pixels),
                     emission_img=c.image(args.kind + "_glow", glow.pixels) if glow else None)
    m.object(name, mat)
    c.export(args.out, animations=False)


main()
