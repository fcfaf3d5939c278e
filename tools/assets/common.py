# Shared helpers of the model scripts. Every model is built in code inside a
# headless Blender (blender -b --factory-startup --python NAME.py -- OUT.glb):
# meshes from primitives, textures painted with numpy, one material per model,
# an armature with automatic weights and one action per clip, then exported as
# GLB. Models are one mesh with one material each: the engine's loader takes a
# mesh's first primitive only.
import argparse
import math
import sys

import bmesh
import bpy
import numpy as np
from mathutils import Euler, Matrix, Quaternion, Vector

FPS = 30


def parse_args(add=None):
    """Arguments after Blender's own, behind "--": the output file first."""
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    p = argparse.ArgumentParser()
    p.add_argument("out", help="GLB file to write")
    if add:
        add(p)
    return p.parse_args(argv)


def reset():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene = bpy.context.scene
    scene.render.fps = FPS
    scene.frame_start = 0
    scene.frame_end = FPS


# ---------------------------------------------------------------- textures

def value_noise(rng, size, cells):
    """Smooth tileable noise in [0, 1], size x size, from a cells x cells grid."""
    grid = rng.random((cells, cells))
    t = np.arange(size) * cells / size
    i0 = np.floor(t).astype(int) % cells
    i1 = (i0 + 1) % cells
    f = t - np.floor(t)
    f = f * f * (3 - 2 * f)
    rows = grid[i0][:, None, :] * (1 - f)[:, None, None] + grid[i1][:, None, :] * f[:, None, None]
    rows = rows[:, 0, :]
    out = rows[:, i0] * (1 - f)[None, :] + rows[:, i1] * f[None, :]
    return out


def fractal_noise(rng, size, octaves=(4, 8, 16, 32), falloff=0.5):
    total = np.zeros((size, size))
    amp, norm = 1.0, 0.0
    for cells in octaves:
        total += amp * value_noise(rng, size, cells)
        norm += amp
        amp *= falloff
    return total / norm


def soft_band(dist, half_width):
    """1 on a line, easing smoothly to 0 at half_width from it (dist and
    half_width in texels, or both in any one unit). A hard line a texel or
    two wide breaks up into specks once a pixel spans several texels."""
    t = np.clip(1 - np.abs(dist) / half_width, 0, 1)
    return t * t * (3 - 2 * t)


def tint(base, noise, amount):
    """An RGB colour varied by a noise field: size x size x 3."""
    base = np.asarray(base, dtype=float)
    return np.clip(base[None, None, :] * (1 + amount * (noise[:, :, None] - 0.5) * 2), 0, 1)


def image(name, rgb):
    """A Blender image from an H x W x 3 (or 4) array whose row 0 is the top."""
    h, w = rgb.shape[:2]
    if rgb.shape[2] == 3:
        rgb = np.concatenate([rgb, np.ones((h, w, 1))], axis=2)
    img = bpy.data.images.new(name, w, h, alpha=False)
    # Blender stores rows bottom-up.
    img.pixels.foreach_set(np.flipud(rgb).astype(np.float32).ravel())
    img.file_format = "PNG"
    return img


class Atlas:
    """A square texture cut into a grid of cells, one look per cell; parts of a
    mesh map their texture coordinates into one cell."""

    def __init__(self, size, grid):
        self.size, self.grid = size, grid
        self.cell = size // grid
        self.pixels = np.zeros((size, size, 3))

    def paint(self, index, rgb):
        r, c = divmod(index, self.grid)
        n = self.cell
        self.pixels[r * n:(r + 1) * n, c * n:(c + 1) * n] = rgb[:n, :n]

    def rect(self, index):
        """Texture-coordinate rectangle (u0, v0, u1, v1) of a cell, inset by a
        texel so that filtering does not bleed into the neighbours."""
        r, c = divmod(index, self.grid)
        g, pad = self.grid, 1.5 / self.size
        u0, u1 = c / g + pad, (c + 1) / g - pad
        # Row 0 of the picture is the top, where v is 1.
        v1, v0 = 1 - r / g - pad, 1 - (r + 1) / g + pad
        return (u0, v0, u1, v1)


# --------------------------------------------------------------- materials

def material(name, base_img, emission_img=None, roughness=0.8, metallic=0.0):
    mat = bpy.data.materials.new(name)
    mat.use_nodes = True
    mat.use_backface_culling = True
    nodes, links = mat.node_tree.nodes, mat.node_tree.links
    bsdf = nodes["Principled BSDF"]
    tex = nodes.new("ShaderNodeTexImage")
    tex.image = base_img
    links.new(tex.outputs["Color"], bsdf.inputs["Base Color"])
    bsdf.inputs["Roughness"].default_value = roughness
    bsdf.inputs["Metallic"].default_value = metallic
    if emission_img is not None:
        em = nodes.new("ShaderNodeTexImage")
        em.image = emission_img
        links.new(em.outputs["Color"], bsdf.inputs["Emission"])
        bsdf.inputs["Emission Strength"].default_value = 1.0
    return mat


# ------------------------------------------------------------------ meshes

def _place(co):
    return (round(co.x, 5), round(co.y, 5), round(co.z, 5))


def _canonical_order(bm, uv):
    """Sort vertices and faces by where they are. Blender's sphere operator
    leaves its elements in an order that changes from run to run (and the
    slots it frees are filled by later primitives), and the exporter writes
    triangles in face order: without this the same script gives other bytes
    every time."""
    def loop_uvs(loops):
        return sorted((round(lp[uv].uv.x, 5), round(lp[uv].uv.y, 5)) for lp in loops)

    # bmesh sorts by a number: each element's rank.
    def sort(seq, key):
        rank = {e: i for i, e in enumerate(sorted(seq, key=key))}
        seq.sort(key=lambda e: rank[e])

    sort(bm.verts, lambda v: (_place(v.co), loop_uvs(v.link_loops)))
    sort(bm.faces, lambda f: (sorted(_place(v.co) for v in f.verts), loop_uvs(f.loops), f.smooth))


class MeshBuilder:
    """Collects primitives into one bmesh; each primitive's generated texture
    coordinates are squeezed into a rectangle of the texture."""

    def __init__(self):
        self.bm = bmesh.new()
        self.uv = self.bm.loops.layers.uv.new("UVMap")

    def _finish(self, verts, rect, smooth):
        vset = set(verts)
        faces = {f for v in vset for f in v.link_faces}
        u0, v0, u1, v1 = rect
        for f in faces:
            f.smooth = smooth
            for loop in f.loops:
                uv = loop[self.uv].uv
                loop[self.uv].uv = (u0 + (u1 - u0) * min(max(uv.x, 0), 1),
                                    v0 + (v1 - v0) * min(max(uv.y, 0), 1))
        # In the order of their places: a set's order changes from run to run.
        return sorted(vset, key=lambda v: _place(v.co))

    def sphere(self, center, radii, rect, segments=16, rings=10, smooth=True, rotation=None):
        mx = Matrix.Translation(Vector(center))
        if rotation is not None:
            mx = mx @ Euler(rotation).to_matrix().to_4x4()
        mx = mx @ Matrix.Diagonal((*radii, 1.0))
        geom = bmesh.ops.create_uvsphere(self.bm, u_segments=segments, v_segments=rings,
                                         radius=1.0, matrix=mx, calc_uvs=True)
        return self._finish(geom["verts"], rect, smooth)

    def tube(self, a, b, r1, r2, rect, segments=12, smooth=True, caps=True):
        """A cone frustum from point a (radius r1) to point b (radius r2)."""
        a, b = Vector(a), Vector(b)
        axis = b - a
        rot = axis.to_track_quat("Z", "Y").to_matrix().to_4x4()
        mx = Matrix.Translation((a + b) / 2) @ rot
        geom = bmesh.ops.create_cone(self.bm, cap_ends=caps, cap_tris=False, segments=segments,
                                     radius1=r1, radius2=r2, depth=axis.length, matrix=mx,
                                     calc_uvs=True)
        return self._finish(geom["verts"], rect, smooth)

    def box(self, center, size, rect, rotation=None):
        mx = Matrix.Translation(Vector(center))
        if rotation is not None:
            mx = mx @ Euler(rotation).to_matrix().to_4x4()
        mx = mx @ Matrix.Diagonal((*size, 1.0))
        geom = bmesh.ops.create_cube(self.bm, size=1.0, matrix=mx, calc_uvs=True)
        return self._finish(geom["verts"], rect, False)

    def object(self, name, mat, subdivide=0):
        if subdivide:
            bmesh.ops.subdivide_edges(self.bm, edges=self.bm.edges[:], cuts=subdivide,
                                      use_grid_fill=True, smooth=0.0)
        _canonical_order(self.bm, self.uv)
        mesh = bpy.data.meshes.new(name)
        self.bm.to_mesh(mesh)
        self.bm.free()
        mesh.materials.append(mat)
        obj = bpy.data.objects.new(name, mesh)
        bpy.context.scene.collection.objects.link(obj)
        return obj


# ---------------------------------------------------------------- skeleton

def armature(name, bones):
    """bones: (name, head, tail, parent or None, deforms) in parent-first order."""
    arm = bpy.data.armatures.new(name)
    obj = bpy.data.objects.new(name, arm)
    bpy.context.scene.collection.objects.link(obj)
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.mode_set(mode="EDIT")
    for bname, head, tail, parent, deform in bones:
        eb = arm.edit_bones.new(bname)
        eb.head, eb.tail = head, tail
        eb.roll = 0.0
        eb.use_deform = deform
        if parent:
            eb.parent = arm.edit_bones[parent]
    bpy.ops.object.mode_set(mode="OBJECT")
    for pb in obj.pose.bones:
        pb.rotation_mode = "QUATERNION"
    return obj


def _segment_distance(p, a, b):
    ab = b - a
    t = max(0.0, min(1.0, (p - a).dot(ab) / max(ab.length_squared, 1e-12)))
    return (a + ab * t - p).length


def skin(mesh_obj, arm_obj):
    """Parents the mesh to the armature with automatic (bone heat) weights.
    Heat weighting leaves a vertex unweighted when it finds no solution for it
    (separate parts far from every bone): such vertices follow the nearest
    deforming bone."""
    bpy.ops.object.select_all(action="DESELECT")
    mesh_obj.select_set(True)
    arm_obj.select_set(True)
    bpy.context.view_layer.objects.active = arm_obj
    bpy.ops.object.parent_set(type="ARMATURE_AUTO")
    deform = [b for b in arm_obj.data.bones if b.use_deform]
    groups = {b.name: mesh_obj.vertex_groups.get(b.name) or mesh_obj.vertex_groups.new(name=b.name)
              for b in deform}
    fixed = 0
    for v in mesh_obj.data.vertices:
        if sum(g.weight for g in v.groups) > 1e-4:
            continue
        best = min(deform, key=lambda b: _segment_distance(v.co, b.head_local, b.tail_local))
        groups[best.name].add([v.index], 1.0, "REPLACE")
        fixed += 1
    return fixed


def action(arm_obj, name, length, keys, cyclic=False):
    """One clip: keys are (frame, {bone: rotation}, {bone: location}), a rotation
    being a Quaternion or (x, y, z) Euler degrees;
    frames count from 0 at FPS frames per second, the last one is the length.
    A cyclic clip ends on its first pose."""
    act = bpy.data.actions.new(name)
    act.use_fake_user = True
    if cyclic:
        keys = list(keys) + [(length, keys[0][1], keys[0][2] if len(keys[0]) > 2 else {})]
    curves = {}

    def curve(bone, prop, index):
        path = 'pose.bones["%s"].%s' % (bone, prop)
        if (path, index) not in curves:
            curves[(path, index)] = act.fcurves.new(path, index=index, action_group=bone)
        return curves[(path, index)]

    last = {}
    for key in keys:
        frame, rots = key[0], key[1]
        locs = key[2] if len(key) > 2 else {}
        for bone, rot in rots.items():
            q = rot.copy() if isinstance(rot, Quaternion) else Euler([math.radians(d) for d in rot]).to_quaternion()
            # q and -q are one turn; keep neighbouring keys on the same side so
            # that interpolating between them takes the short way.
            if bone in last and last[bone].dot(q) < 0:
                q.negate()
            last[bone] = q
            for i in range(4):
                curve(bone, "rotation_quaternion", i).keyframe_points.insert(frame, q[i])
        for bone, loc in locs.items():
            for i in range(3):
                curve(bone, "location", i).keyframe_points.insert(frame, loc[i])
    for fc in act.fcurves:
        for kp in fc.keyframe_points:
            kp.interpolation = "BEZIER"
            kp.handle_left_type = kp.handle_right_type = "AUTO_CLAMPED"
        fc.update()
    act.use_frame_range = True
    act.frame_start, act.frame_end = 0, length
    if arm_obj.animation_data is None:
        arm_obj.animation_data_create()
    arm_obj.animation_data.action = act
    return act


# ------------------------------------------------------------------ export

def export(path, animations=True):
    bpy.ops.object.select_all(action="DESELECT")
    bpy.ops.export_scene.gltf(
        filepath=path, export_format="GLB", use_selection=False,
        export_yup=True, export_apply=False, export_texcoords=True, export_normals=True,
        export_tangents=False, export_colors=False, export_cameras=False, export_lights=False,
        export_extras=False, export_morph=False, export_materials="EXPORT",
        export_image_format="AUTO",
        export_animations=animations, export_frame_range=False, export_force_sampling=True,
        export_def_bones=False, export_optimize_animation_size=False,
        export_anim_single_armature=True, export_reset_pose_bones=True,
        export_current_frame=False, export_skins=True, export_all_influences=False)
