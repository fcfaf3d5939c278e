# A floating island in two models: its grassy top (flat, walkable) and the
# rock that hangs below it. Two models because each tiles its own texture
# (the engine samples with repeat), which one texture atlas could not do.
#   blender -b --factory-startup --python tools/assets/island.py -- OUT.glb
#       --shape small|medium|large --part top|rock
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bmesh  # noqa: E402
import bpy  # noqa: E402
import numpy as np  # noqa: E402

import common as c  # noqa: E402
import shapes  # noqa: E402

SEGMENTS = 72
TILE = 4.0  # world units per texture repeat


def grass_texture(seed):
    rng = np.random.default_rng(seed)
    n = 256
    patches = c.fractal_noise(rng, n, (4, 8))
    fine = c.fractal_noise(rng, n, (16, 32, 64))
    moss = np.array((0.30, 0.46, 0.19))
    dry = np.array((0.46, 0.42, 0.22))
    mix = np.clip((patches - 0.35) * 2.5, 0, 1)[:, :, None]
    rgb = moss * (1 - mix) + dry * mix
    rgb = rgb * (0.8 + 0.4 * fine[:, :, None])
    # Heather and tormentil flowers: soft dabs a few texels across, for a
    # one-texel speck flickers in and out once the grass is seen from afar.
    yy, xx = np.mgrid[0:n, 0:n]
    for colour, count in (((0.55, 0.32, 0.55), 110), ((0.85, 0.78, 0.30), 50)):
        cover = np.zeros((n, n))
        for y, x in zip(rng.integers(0, n, count), rng.integers(0, n, count)):
            dy = (yy - y + n // 2) % n - n // 2
            dx = (xx - x + n // 2) % n - n // 2
            cover = np.maximum(cover, np.exp(-(dx * dx + dy * dy) / (2 * 1.3 ** 2)))
        a = 0.8 * cover[:, :, None]
        rgb = rgb * (1 - a) + np.array(colour) * a
    return np.clip(rgb, 0, 1)


def rock_texture(seed):
    rng = np.random.default_rng(seed)
    n = 256
    rows = np.arange(n)[:, None] / n
    warp = c.fractal_noise(rng, n, (4, 8))
    strata = 0.5 + 0.5 * np.sin(2 * np.pi * (6 * rows + 0.6 * warp))
    grain = c.fractal_noise(rng, n, (16, 32, 64))
    a, b = np.array((0.36, 0.33, 0.30)), np.array((0.52, 0.46, 0.38))
    rgb = a * (1 - strata[:, :, None]) + b * strata[:, :, None]
    rgb = rgb * (0.75 + 0.5 * grain[:, :, None])
    # Cracks along a contour of smooth noise, as wide in texels wherever the
    # noise runs steep or flat: its distance from the contour in texels is
    # the noise's offset over its slope.
    cracks = c.value_noise(rng, n, 16) - 0.5
    gy = (np.roll(cracks, -1, 0) - np.roll(cracks, 1, 0)) / 2
    gx = (np.roll(cracks, -1, 1) - np.roll(cracks, 1, 1)) / 2
    dist = np.abs(cracks) / np.maximum(np.hypot(gx, gy), 0.02)
    # Each crack widens and deepens along its length, from a hairline
    # barely there to a seam some six texels across.
    vary = c.value_noise(rng, n, 8)
    depth = c.soft_band(dist, 1.5 + 2.5 * vary)
    rgb = rgb * (1 - (0.15 + 0.3 * vary[:, :, None]) * depth[:, :, None])
    return np.clip(rgb, 0, 1)


def ring(shape, f, z, jitter=None):
    """Ring of SEGMENTS points at fraction f of the edge radius, height z
    (Blender axes: engine +z is Blender -y)."""
    pts = []
    for j in range(SEGMENTS):
        theta = 2 * math.pi * j / SEGMENTS
        r = f * shapes.edge_radius(shape, theta)
        dz = 0.0
        if jitter:
            r *= 1 + jitter.uniform(-0.08, 0.08)
            dz = jitter.uniform(-0.25, 0.25)
        pts.append((r * math.cos(theta), -r * math.sin(theta), z + dz))
    return pts


def build(shape, part, mat):
    bm = bmesh.new()
    uv = bm.loops.layers.uv.new("UVMap")
    radius, _, seed, depth = shapes.ISLES[shape]
    if part == "top":
        t = shapes.TOP_THICKNESS
        rings = [ring(shape, f, 0.0) for f in (0.2, 0.4, 0.6, 0.75, 0.88, 0.96)]
        rings += [ring(shape, 1.0, -0.25), ring(shape, 1.0, -0.6 * t), ring(shape, 0.92, -t)]
        caps = ((0, 0, 0), True), ((0, 0, -t), False)
    else:
        rng = random.Random(seed * 31 + 1)
        levels = 7
        rings = []
        for i in range(levels):
            s = i / levels
            f = 0.95 * (1 - s) ** 0.7 + 0.04
            rings.append(ring(shape, f, -0.7 - s * depth, rng if i else None))
        caps = ((0, 0, -0.7), True), ((0, 0, -0.7 - depth * 1.05), False)
    verts = [[bm.verts.new(p) for p in r] for r in rings]
    perimeter = 2 * math.pi * radius
    tiles_u = max(1, round(perimeter / TILE))

    def set_uv(face, coords):
        for loop, (u, v) in zip(face.loops, coords):
            loop[uv].uv = (u, v)

    def planar(v):
        return (v.co.x / TILE, v.co.y / TILE)

    for a, b in zip(verts, verts[1:]):
        for j in range(SEGMENTS):
            k = (j + 1) % SEGMENTS
            f = bm.faces.new((a[j], a[k], b[k], b[j]))
            if part == "top":
                set_uv(f, [planar(v) for v in f.verts])
            else:
                u0, u1 = j / SEGMENTS * tiles_u, (j + 1) / SEGMENTS * tiles_u
                set_uv(f, [(u0, -a[j].co.z / TILE), (u1, -a[k].co.z / TILE),
                           (u1, -b[k].co.z / TILE), (u0, -b[j].co.z / TILE)])
    # Centre fans close the top (first ring) and the bottom (last ring).
    for (centre, first) in caps:
        hub = bm.verts.new(centre)
        ringv = verts[0] if first else verts[-1]
        for j in range(SEGMENTS):
            k = (j + 1) % SEGMENTS
            tri = (hub, ringv[k], ringv[j]) if first else (hub, ringv[j], ringv[k])
            f = bm.faces.new(tri)
            if part == "top":
                set_uv(f, [planar(v) for v in f.verts])
            else:
                u0, u1 = j / SEGMENTS * tiles_u, (j + 1) / SEGMENTS * tiles_u
                set_uv(f, [((u0 + u1) / 2, -hub.co.z / TILE), (u0, -ringv[j].co.z / TILE),
                           (u1, -ringv[k].co.z / TILE)])
    # Every face is built facing out. Check it rather than trust Blender's
    # normal recalculation, whose guess an inside-out mesh can fool.
    if bm.calc_volume(signed=True) <= 0:
        sys.exit("isle %s %s: mesh is wound inside out" % (shape, part))
    for f in bm.faces:
        f.smooth = part == "top"
    mesh = bpy.data.meshes.new("isle %s %s" % (shape, part))
    bm.to_mesh(mesh)
    bm.free()
    mesh.materials.append(mat)
    obj = bpy.data.objects.new(mesh.name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def main():
    def extra(p):
        p.add_argument("--shape", required=True, choices=sorted(shapes.ISLES))
        p.add_argument("--part", required=True, choices=("top", "rock"))
    args = c.parse_args(extra)
    c.reset()
    seed = shapes.ISLES[args.shape][2]
    if args.part == "top":
        img = c.image("grass", grass_texture(seed))
    else:
        img = c.image("rock", rock_texture(seed))
    mat = c.material("isle %s %s" % (args.shape, args.part), img, roughness=0.95)
    build(args.shape, args.part, mat)
    c.export(args.out, animations=False)


main()
