# The level's working parts: stone switch plates with a glowing rune ring, and
# the bridge planks they bring down. Permanent and temporary ones differ in the
# colour of their glow; planks come laid along x or along z, since collision
# meshes are not turned with their entities.
#   blender -b --factory-startup --python tools/assets/fixtures.py -- OUT.glb
#       --kind switch|plank --glow teal|amber [--along x|z]
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bmesh  # noqa: E402
import bpy  # noqa: E402
import numpy as np  # noqa: E402

import common as c  # noqa: E402

GLOWS = {"teal": (0.25, 0.95, 0.85), "amber": (1.0, 0.62, 0.25)}

# Plank size in engine units: length along the bridge, width, thickness.
PLANK = (6.5, 3.0, 0.35)
PLANK_TOP = 0.03
SWITCH_RADIUS, SWITCH_TOP = 1.1, 0.12


def switch_textures(glow, seed):
    rng = np.random.default_rng(seed)
    n = 128
    yy, xx = np.mgrid[0:n, 0:n] / (n - 1) * 2 - 1
    r = np.hypot(xx, yy)
    a = np.arctan2(yy, xx)
    stone = c.tint((0.50, 0.50, 0.52), c.fractal_noise(rng, n, (4, 8, 16, 32)), 0.35)
    ring = (np.abs(r - 0.62) < 0.06)
    runes = (np.abs(r - 0.45) < 0.05) & (np.sin(a * 8) > 0.3)
    centre = r < 0.16
    lit = ring | runes | centre
    base = stone.copy()
    base[lit] = base[lit] * 0.4 + np.array(glow) * 0.6
    # The groove round the plate's rim, some seven texels across.
    groove = c.soft_band(r - 0.85, 0.06)
    base *= (1 - 0.35 * groove)[:, :, None]
    emit = np.zeros((n, n, 3))
    emit[lit] = glow
    return base, emit


def plank_textures(glow, seed):
    rng = np.random.default_rng(seed)
    n = 256
    boards = 6
    yy, xx = np.mgrid[0:n, 0:n]
    grain = c.fractal_noise(rng, n, (2, 4, 8, 32))
    wood = np.array((0.48, 0.33, 0.20)) * (0.7 + 0.6 * grain[:, :, None])
    streak = 0.5 + 0.5 * np.sin(xx / n * 2 * np.pi * 3 + 6 * grain)
    wood *= (0.85 + 0.15 * streak[:, :, None])
    # The seams between boards, darkest along their middle and easing out
    # over a few texels either side.
    gap = n // boards
    seam = c.soft_band((yy - 1 + gap // 2) % gap - gap // 2, 3.5)
    wood *= (1 - 0.55 * seam)[:, :, None]
    # Glowing inlay along both long edges and across the ends.
    edge = (yy < 10) | (yy > n - 11) | (xx < 6) | (xx > n - 7)
    wood[edge] = wood[edge] * 0.3 + np.array(glow) * 0.7
    emit = np.zeros((n, n, 3))
    emit[edge] = glow
    return np.clip(wood, 0, 1), emit


def switch_mesh(mat):
    bm = bmesh.new()
    uv = bm.loops.layers.uv.new("UVMap")
    seg = 48
    profile = [(0.0, SWITCH_TOP), (0.6, SWITCH_TOP), (0.95, SWITCH_TOP), (1.03, SWITCH_TOP - 0.04),
               (SWITCH_RADIUS, 0.0), (SWITCH_RADIUS, -0.15), (0.0, -0.15)]
    rings = []
    for r, z in profile:
        if r == 0.0:
            rings.append([bm.verts.new((0, 0, z))])
        else:
            rings.append([bm.verts.new((r * math.cos(2 * math.pi * j / seg),
                                        r * math.sin(2 * math.pi * j / seg), z)) for j in range(seg)])
    for a, b in zip(rings, rings[1:]):
        for j in range(seg):
            k = (j + 1) % seg
            if len(a) == 1:
                bm.faces.new((a[0], b[j], b[k]))
            elif len(b) == 1:
                bm.faces.new((a[j], b[0], a[k]))
            else:
                bm.faces.new((a[j], b[j], b[k], a[k]))
    # Planar mapping from above: the picture's centre is the plate's centre.
    for f in bm.faces:
        for loop in f.loops:
            co = loop.vert.co
            loop[uv].uv = (0.5 + co.x / (2 * SWITCH_RADIUS) * 0.98, 0.5 + co.y / (2 * SWITCH_RADIUS) * 0.98)
    bmesh.ops.recalc_face_normals(bm, faces=bm.faces[:])
    return finish(bm, "switch stone", mat)


def plank_mesh(mat, along):
    bm = bmesh.new()
    uv = bm.loops.layers.uv.new("UVMap")
    length, width, thick = PLANK
    # Engine z is Blender -y.
    sx, sy = (length, width) if along == "x" else (width, length)
    geom = bmesh.ops.create_cube(bm, size=1.0)
    for v in geom["verts"]:
        v.co.x *= sx
        v.co.y *= sy
        v.co.z = v.co.z * thick + PLANK_TOP - thick / 2
    bm.normal_update()
    for f in bm.faces:
        n = f.normal
        for loop in f.loops:
            co = loop.vert.co
            # u runs along the bridge, v across it, on every face.
            a = co.x / sx + 0.5 if along == "x" else co.y / sy + 0.5
            b = co.y / sy + 0.5 if along == "x" else co.x / sx + 0.5
            if abs(n.z) < 0.5:
                # Sides and ends: a strip of the top's edge.
                if (along == "x" and abs(n.x) > 0.5) or (along == "z" and abs(n.y) > 0.5):
                    a = 0.01
                b = 0.02 if b < 0.5 else 0.98
            loop[uv].uv = (min(max(a, 0.005), 0.995), min(max(b, 0.005), 0.995))
    return finish(bm, "plank", mat)


def finish(bm, name, mat):
    mesh = bpy.data.meshes.new(name)
    bm.to_mesh(mesh)
    bm.free()
    mesh.materials.append(mat)
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def main():
    def extra(p):
        p.add_argument("--kind", required=True, choices=("switch", "plank"))
        p.add_argument("--glow", required=True, choices=sorted(GLOWS))
        p.add_argument("--along", default="x", choices=("x", "z"))
    args = c.parse_args(extra)
    c.reset()
    glow = GLOWS[args.glow]
    seed = 17 if args.glow == "teal" else 23
    if args.kind == "switch":
        base, emit = switch_textures(glow, seed)
        mat = c.material("switch stone " + args.glow, c.image("switch_" + args.glow, base),
                         emission_img=c.image("switch_%s_glow" % args.glow, emit), roughness=0.9)
        switch_mesh(mat)
    else:
        base, emit = plank_textures(glow, seed)
        mat = c.material("plank " + args.glow, c.image("plank_" + args.glow, base),
                         emission_img=c.image("plank_%s_glow" % args.glow, emit), roughness=0.8)
        plank_mesh(mat, args.along)
    c.export(args.out, animations=False)


main()
