# A model as files converted from Z-up tools come: everything hangs below a
# turned and moved parent. An empty "Turn" (90 degrees about Blender's Y, at
# (2, 0, 1)) holds the armature "Rig" (bones "base" from the origin to
# (0, 0, 1), "top" on to (0, 0, 2)) with the skinned post "Post" (0.4 x 0.4 x 2,
# standing on the origin, its lower half on "base", its upper half on "top"),
# and the unskinned block "Block" (2 x 1 x 1, centred on (0, 0, 3)). One clip,
# "bend", turns "base" about its X axis from 0 to 90 degrees in one second.
# The engine's tests check the joints and the block where glTF puts them.
#   blender -b --factory-startup --python tilted.py -- OUT.glb
import math
import os
import sys

import bmesh
import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def box(name, center, size):
    mesh = bpy.data.meshes.new(name)
    bm = bmesh.new()
    bmesh.ops.create_cube(bm, size=1.0)
    for v in bm.verts:
        v.co.x = center[0] + v.co.x * size[0]
        v.co.y = center[1] + v.co.y * size[1]
        v.co.z = center[2] + v.co.z * size[2]
    bm.to_mesh(mesh)
    bm.free()
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def main():
    args = common.parse_args()
    common.reset()

    turn = bpy.data.objects.new("Turn", None)
    bpy.context.scene.collection.objects.link(turn)
    turn.location = (2, 0, 1)
    turn.rotation_euler = (0, math.radians(90), 0)

    rig = common.armature("Rig", [
        ("base", (0, 0, 0), (0, 0, 1), None, True),
        ("top", (0, 0, 1), (0, 0, 2), "base", True),
    ])
    rig.parent = turn

    post = box("Post", (0, 0, 1), (0.4, 0.4, 2))
    post.parent = rig
    mod = post.modifiers.new("Rig", "ARMATURE")
    mod.object = rig
    base, top = post.vertex_groups.new(name="base"), post.vertex_groups.new(name="top")
    for v in post.data.vertices:
        (base if v.co.z < 1 else top).add([v.index], 1.0, "REPLACE")

    block = box("Block", (0, 0, 3), (2, 1, 1))
    block.parent = turn

    mat = bpy.data.materials.new("grey")
    mat.use_nodes = True
    for obj in (post, block):
        obj.data.materials.append(mat)

    common.action(rig, "bend", common.FPS, [(0, {"base": (0, 0, 0)}), (common.FPS, {"base": (90, 0, 0)})])

    bpy.context.view_layer.update()
    common.export(args.out)


main()
