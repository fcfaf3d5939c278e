# A small moss creature, the level's playable body: one skinned mesh with a
# painted texture atlas, twelve joints and the thirteen clips the character
# controller plays.
#   blender -b --factory-startup --python tools/assets/wanderer.py -- OUT.glb
#       [--palette moss|ember|frost] [--detail N]
# --detail multiplies the primitives' segment counts (the benchmark's heavy
# variant uses it).
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402
from mathutils import Quaternion, Vector  # noqa: E402

import common as c  # noqa: E402

PALETTES = {
    # fur, belly, leaf, boots, hands, belt
    "moss": ((0.30, 0.48, 0.22), (0.72, 0.78, 0.52), (0.45, 0.75, 0.25),
             (0.35, 0.22, 0.13), (0.80, 0.66, 0.50), (0.55, 0.30, 0.16)),
    "ember": ((0.62, 0.30, 0.16), (0.90, 0.72, 0.48), (0.95, 0.55, 0.20),
              (0.25, 0.16, 0.12), (0.85, 0.62, 0.48), (0.30, 0.20, 0.35)),
    "frost": ((0.38, 0.46, 0.62), (0.82, 0.86, 0.92), (0.55, 0.80, 0.85),
              (0.22, 0.22, 0.30), (0.78, 0.70, 0.66), (0.62, 0.48, 0.20)),
}

FUR, BELLY, DARK, WHITE, LEAF, BOOTS, HANDS, BELT = range(8)


def paint(palette, seed):
    rng = np.random.default_rng(seed)
    fur, belly, leaf, boots, hands, belt = PALETTES[palette]
    atlas = c.Atlas(256, 4)
    n = atlas.cell
    # Fur: soft noise with short streaks.
    streaks = np.sin(np.linspace(0, 40 * np.pi, n))[None, :] * 0.5 + 0.5
    fur_noise = 0.7 * c.fractal_noise(rng, n, (4, 8, 16)) + 0.3 * streaks * c.value_noise(rng, n, 8)
    atlas.paint(FUR, c.tint(fur, fur_noise, 0.35))
    atlas.paint(BELLY, c.tint(belly, c.fractal_noise(rng, n), 0.15))
    atlas.paint(DARK, c.tint((0.05, 0.04, 0.05), c.fractal_noise(rng, n), 0.2))
    atlas.paint(WHITE, c.tint((0.95, 0.95, 0.92), c.fractal_noise(rng, n), 0.05))
    veins = np.abs(np.sin(np.linspace(0, 6 * np.pi, n)))[:, None] ** 8
    atlas.paint(LEAF, np.clip(c.tint(leaf, c.fractal_noise(rng, n), 0.2) + 0.15 * veins[:, :, None], 0, 1))
    stitches = (np.arange(n) % 8 < 2)[None, :] * (np.arange(n) % 16 < 8)[:, None]
    boot = c.tint(boots, c.fractal_noise(rng, n), 0.25)
    boot[stitches] *= 0.6
    atlas.paint(BOOTS, boot)
    atlas.paint(HANDS, c.tint(hands, c.fractal_noise(rng, n), 0.1))
    weave = ((np.arange(n)[:, None] + np.arange(n)[None, :]) % 6 < 3)
    belt_px = c.tint(belt, c.fractal_noise(rng, n), 0.2)
    belt_px[weave] *= 0.8
    atlas.paint(BELT, belt_px)
    return atlas


BONES = [
    ("root", (0, 0, 0), (0, 0, 0.25), None, False),
    ("hips", (0, 0, 0.72), (0, 0, 0.95), "root", True),
    ("spine", (0, 0, 0.95), (0, 0, 1.18), "hips", True),
    ("head", (0, 0, 1.18), (0, 0, 1.55), "spine", True),
    ("upper_arm.L", (0.26, 0, 1.12), (0.36, 0, 0.88), "spine", True),
    ("forearm.L", (0.36, 0, 0.88), (0.40, -0.03, 0.66), "upper_arm.L", True),
    ("upper_arm.R", (-0.26, 0, 1.12), (-0.36, 0, 0.88), "spine", True),
    ("forearm.R", (-0.36, 0, 0.88), (-0.40, -0.03, 0.66), "upper_arm.R", True),
    ("thigh.L", (0.12, 0, 0.74), (0.12, -0.02, 0.40), "hips", True),
    ("shin.L", (0.12, -0.02, 0.40), (0.12, 0, 0.08), "thigh.L", True),
    ("thigh.R", (-0.12, 0, 0.74), (-0.12, -0.02, 0.40), "hips", True),
    ("shin.R", (-0.12, -0.02, 0.40), (-0.12, 0, 0.08), "thigh.R", True),
]


def build_mesh(atlas, mat, detail):
    m = c.MeshBuilder()
    s, r = 16 * detail, 10 * detail
    t = 12 * detail
    R = atlas.rect
    m.sphere((0, 0, 0.95), (0.27, 0.22, 0.30), R(FUR), s, r)
    m.sphere((0, -0.11, 0.90), (0.19, 0.12, 0.21), R(BELLY), s, r)
    m.sphere((0, 0, 0.77), (0.25, 0.21, 0.05), R(BELT), s, r // 2 + 2)
    m.sphere((0, 0, 1.36), (0.24, 0.22, 0.22), R(FUR), s, r)
    for x in (0.085, -0.085):
        m.sphere((x, -0.185, 1.40), (0.055, 0.04, 0.06), R(WHITE), s // 2, r // 2 + 2)
        m.sphere((x, -0.22, 1.40), (0.028, 0.015, 0.032), R(DARK), s // 2, r // 2 + 2)
        side = 1 if x > 0 else -1
        m.tube((0.17 * side, 0, 1.48), (0.31 * side, 0.02, 1.63), 0.065, 0.008, R(FUR), t)
    m.sphere((0, -0.225, 1.33), (0.03, 0.02, 0.025), R(DARK), s // 2, r // 2 + 2)
    m.tube((0, 0, 1.55), (0.02, 0, 1.68), 0.016, 0.012, R(LEAF), t // 2 + 2)
    m.sphere((0.08, 0, 1.70), (0.09, 0.018, 0.035), R(LEAF), s, r // 2 + 2, rotation=(0, -0.3, 0))
    for side in (1, -1):
        m.tube((0.24 * side, 0, 1.13), (0.36 * side, 0, 0.88), 0.075, 0.06, R(FUR), t)
        m.sphere((0.36 * side, 0, 0.88), (0.062, 0.062, 0.062), R(FUR), s // 2, r // 2 + 2)
        m.tube((0.36 * side, 0, 0.88), (0.40 * side, -0.03, 0.68), 0.06, 0.05, R(FUR), t)
        m.sphere((0.41 * side, -0.035, 0.63), (0.065, 0.06, 0.07), R(HANDS), s, r)
        m.tube((0.12 * side, 0, 0.76), (0.12 * side, -0.02, 0.40), 0.095, 0.075, R(FUR), t)
        m.sphere((0.12 * side, -0.02, 0.40), (0.075, 0.075, 0.075), R(FUR), s // 2, r // 2 + 2)
        m.tube((0.12 * side, -0.02, 0.40), (0.12 * side, 0, 0.10), 0.075, 0.065, R(BOOTS), t)
        m.sphere((0.12 * side, -0.05, 0.065), (0.09, 0.14, 0.07), R(BOOTS), s, r)
    return m.object("wanderer", mat)


# Poses are written in body terms per bone: (pitch, twist, swing) in degrees,
# where pitch moves the bone's tip forward, swing moves it away from the body's
# middle and twist turns it about itself. axes() finds, per bone, the rest-pose
# axes that do so; a pose bone turns in its rest frame, so a joint's motion is
# relative to its parent's.
def axes(arm_obj):
    out = {}
    front = Vector((0, -1, 0))
    for b in arm_obj.data.bones:
        rest = b.matrix_local.to_3x3()
        d = (b.tail_local - b.head_local).normalized()
        side = Vector((1 if b.head_local.x >= 0 else -1, 0, 0))
        pitch = d.cross(front).normalized()
        swing = d.cross(side)
        # A bone along the side axis cannot swing outward: it swings up.
        swing = swing.normalized() if swing.length > 1e-3 else d.cross(Vector((0, 0, 1))).normalized()
        inv = rest.transposed()
        out[b.name] = (inv @ pitch, inv @ d, inv @ swing)
    return out


def pose(ax, **bones):
    """bones: name=(pitch, twist, swing) with '_L'/'_R' for '.L'/'.R'."""
    rots = {}
    for key, (p, tw, sw) in bones.items():
        name = key.replace("_L", ".L").replace("_R", ".R")
        a_p, a_t, a_s = ax[name]
        rots[name] = (Quaternion(a_p, math.radians(p)) @ Quaternion(a_s, math.radians(sw))
                      @ Quaternion(a_t, math.radians(tw)))
    return rots


def clips(arm, ax):
    def P(**kw):
        return pose(ax, **kw)

    def hips(z):
        return {"hips": (0, z, 0)}

    neutral = P(hips=(0, 0, 0), spine=(0, 0, 0), head=(0, 0, 0),
                upper_arm_L=(0, 0, 6), upper_arm_R=(0, 0, 6), forearm_L=(10, 0, 0), forearm_R=(10, 0, 0),
                thigh_L=(0, 0, 0), thigh_R=(0, 0, 0), shin_L=(0, 0, 0), shin_R=(0, 0, 0))

    def sleep(breath):
        return P(hips=(0, 0, 0), spine=(38 + breath, 0, 0), head=(30 - breath, 0, 0),
                 upper_arm_L=(50, 0, 10), upper_arm_R=(50, 0, 10),
                 forearm_L=(60, 0, 0), forearm_R=(60, 0, 0),
                 thigh_L=(95, 0, 8), thigh_R=(95, 0, 8), shin_L=(-120, 0, 0), shin_R=(-120, 0, 0))

    def crouch(depth):
        return P(hips=(0, 0, 0), spine=(20 * depth, 0, 0), head=(-10 * depth, 0, 0),
                 upper_arm_L=(-35 * depth, 0, 10), upper_arm_R=(-35 * depth, 0, 10),
                 forearm_L=(20, 0, 0), forearm_R=(20, 0, 0),
                 thigh_L=(60 * depth, 0, 4), thigh_R=(60 * depth, 0, 4),
                 shin_L=(-90 * depth, 0, 0), shin_R=(-90 * depth, 0, 0))

    def stretch():
        return P(hips=(0, 0, 0), spine=(-12, 0, 0), head=(-20, 0, 0),
                 upper_arm_L=(0, 0, 150), upper_arm_R=(0, 0, 150), forearm_L=(5, 0, 0), forearm_R=(5, 0, 0),
                 thigh_L=(0, 0, 0), thigh_R=(0, 0, 0), shin_L=(0, 0, 0), shin_R=(0, 0, 0))

    def airborne(wave):
        return P(hips=(0, 0, 0), spine=(8, 0, 0), head=(-8, 0, 0),
                 upper_arm_L=(-10, 0, 70 + wave), upper_arm_R=(-10, 0, 70 - wave),
                 forearm_L=(30, 0, 0), forearm_R=(30, 0, 0),
                 thigh_L=(45, 0, 5), thigh_R=(30, 0, 5), shin_L=(-70, 0, 0), shin_R=(-50, 0, 0))

    def flail(a):
        return P(hips=(0, 0, 0), spine=(-10, 0, 0), head=(-25, a * 0.3, 0),
                 upper_arm_L=(a, 0, 125 + a), upper_arm_R=(-a, 0, 125 - a),
                 forearm_L=(25, 0, 0), forearm_R=(25, 0, 0),
                 thigh_L=(20 + a, 0, 12), thigh_R=(20 - a, 0, 12), shin_L=(-30, 0, 0), shin_R=(-30, 0, 0))

    def walk(phase):
        # phase 0: left leg forward; 1: passing; 2: right leg forward; 3: passing.
        swing = [30, 0, -30, 0][phase]
        knee_l = [-10, -45, -15, -5][phase]
        knee_r = [-15, -5, -10, -45][phase]
        return P(hips=(0, (-6, 0, 6, 0)[phase], 0), spine=(8, 0, 0), head=(-6, 0, 0),
                 upper_arm_L=(-swing * 0.8, 0, 8), upper_arm_R=(swing * 0.8, 0, 8),
                 forearm_L=(20, 0, 0), forearm_R=(20, 0, 0),
                 thigh_L=(swing, 0, 0), thigh_R=(-swing, 0, 0), shin_L=(knee_l, 0, 0), shin_R=(knee_r, 0, 0))

    bob = [-0.03, 0.02, -0.03, 0.02]
    out = [
        ("start", 60, [(0, sleep(0), hips(-0.42)), (30, sleep(6), hips(-0.40))], True),
        ("start_to_idle", 36, [(0, sleep(0), hips(-0.42)), (14, crouch(0.6), hips(-0.12)),
                               (26, stretch(), hips(0.02)), (36, neutral, hips(0))], False),
        ("idle", 60, [(0, neutral, hips(0)),
                      (30, P(spine=(4, 0, 0), head=(-4, 12, 0), upper_arm_L=(4, 0, 10), upper_arm_R=(-4, 0, 10)),
                       hips(-0.015))], True),
        ("motion_start", 9, [(0, neutral, hips(0)), (9, walk(0), hips(bob[0]))], False),
        ("motion", 24, [(6 * i, walk(i), hips(bob[i])) for i in range(4)], True),
        ("motion_stop", 9, [(0, walk(2), hips(bob[2])),
                            (5, P(spine=(-6, 0, 0), thigh_L=(-8, 0, 0), thigh_R=(8, 0, 0)), hips(-0.02)),
                            (9, neutral, hips(0))], False),
        ("idle_to_jump", 12, [(0, neutral, hips(0)), (6, crouch(1.0), hips(-0.2)),
                              (12, stretch(), hips(0.05))], False),
        ("motion_to_jump", 8, [(0, walk(0), hips(bob[0])), (4, crouch(0.7), hips(-0.14)),
                               (8, airborne(0), hips(0.04))], False),
        ("jump", 18, [(0, airborne(0), hips(0)), (9, airborne(20), hips(0.02))], True),
        ("jump_to_idle", 12, [(0, airborne(0), hips(0)), (4, crouch(0.8), hips(-0.16)),
                              (12, neutral, hips(0))], False),
        ("jump_to_motion", 9, [(0, airborne(0), hips(0)), (4, crouch(0.5), hips(-0.1)),
                               (9, walk(0), hips(bob[0]))], False),
        ("fall", 12, [(0, flail(-25), hips(0)), (6, flail(25), hips(0))], True),
        ("fall_to_idle", 15, [(0, flail(0), hips(0)), (5, crouch(1.0), hips(-0.24)),
                              (15, neutral, hips(0))], False),
    ]
    for name, length, keys, cyclic in out:
        c.action(arm, name, length, keys, cyclic)
    arm.animation_data.action = None
    return [o[0] for o in out]


def main():
    def extra(p):
        p.add_argument("--palette", default="moss", choices=sorted(PALETTES))
        p.add_argument("--detail", type=int, default=1)
    args = c.parse_args(extra)
    c.reset()
    atlas = paint(args.palette, seed=sorted(PALETTES).index(args.palette) + 11)
    img = c.image("wanderer_%s" % args.palette, atlas.pixels)
    mat = c.material("wanderer_%s" % args.palette, img, roughness=0.85)
    body = build_mesh(atlas, mat, args.detail)
    arm = c.armature("wanderer_rig", BONES)
    unweighted = c.skin(body, arm)
    print("vertices: %d, given their nearest bone: %d" % (len(body.data.vertices), unweighted))
    clips(arm, axes(arm))
    c.export(args.out)


main()
