#!/usr/bin/env python3
# Writes the hand-made glTF documents of the fuzz corpora and fuzz/asset:
# a textured box ("prop") and a skinned, animated strip ("walker"), each as
# JSON text with a base64 buffer and as a GLB container, plus a bare
# triangle. Run from the source tree's top: python3 fuzz/seeds.py
import base64
import json
import struct

PNG = open("fuzz/corpus/png/seed-rgba8.png", "rb").read()

FLOAT, UBYTE, USHORT = 5126, 5121, 5123


class Doc:
    def __init__(self):
        self.bin = bytearray()
        self.views, self.accessors = [], []
        self.doc = {"asset": {"version": "2.0"}, "scene": 0}

    def view(self, data, stride=None):
        while len(self.bin) % 4:
            self.bin.append(0)
        v = {"buffer": 0, "byteOffset": len(self.bin), "byteLength": len(data)}
        if stride:
            v["byteStride"] = stride
        self.bin += data
        self.views.append(v)
        return len(self.views) - 1

    def accessor(self, view, comptype, count, kind, offset=0, **more):
        a = {"bufferView": view, "componentType": comptype, "count": count, "type": kind}
        if offset:
            a["byteOffset"] = offset
        a.update(more)
        self.accessors.append(a)
        return len(self.accessors) - 1

    def floats(self, values, comps, kind, **more):
        view = self.view(struct.pack("<%df" % len(values), *values))
        return self.accessor(view, FLOAT, len(values) // comps, kind, **more)

    def finish(self, glb):
        d = dict(self.doc)
        buf = {"byteLength": len(self.bin)}
        if not glb:
            buf["uri"] = ("data:application/octet-stream;base64," +
                          base64.b64encode(bytes(self.bin)).decode())
        d.update(buffers=[buf], bufferViews=self.views, accessors=self.accessors)
        text = json.dumps(d, separators=(",", ":")).encode()
        if not glb:
            return text
        text += b" " * (-len(text) % 4)
        data = bytes(self.bin) + b"\0" * (-len(self.bin) % 4)
        body = (struct.pack("<I", len(text)) + b"JSON" + text +
                struct.pack("<I", len(data)) + b"BIN\0" + data)
        return b"glTF" + struct.pack("<II", 2, 12 + len(body)) + body


def prop():
    """A box of 24 vertices: positions and normals interleaved, texture
    coordinates as normalised bytes, a PNG base colour and an emission."""
    d = Doc()
    faces = [((0, 0, 1), (1, 0, 0), (0, 1, 0)), ((0, 0, -1), (-1, 0, 0), (0, 1, 0)),
             ((1, 0, 0), (0, 0, -1), (0, 1, 0)), ((-1, 0, 0), (0, 0, 1), (0, 1, 0)),
             ((0, 1, 0), (1, 0, 0), (0, 0, -1)), ((0, -1, 0), (1, 0, 0), (0, 0, 1))]
    inter, uv, idx = [], [], []
    for n, u, v in faces:
        base = len(inter) // 6
        for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            p = [0.5 * (n[i] + su * u[i] + sv * v[i]) for i in range(3)]
            inter += p + list(n)
            uv += [255 if su > 0 else 0, 255 if sv > 0 else 0]
        idx += [base, base + 1, base + 2, base, base + 2, base + 3]
    iv = d.view(struct.pack("<%df" % len(inter), *inter), stride=24)
    lo = [min(inter[i::6]) for i in range(3)]
    hi = [max(inter[i::6]) for i in range(3)]
    pos = d.accessor(iv, FLOAT, 24, "VEC3", min=lo, max=hi)
    norm = d.accessor(iv, FLOAT, 24, "VEC3", 12)
    tx = d.accessor(d.view(bytes(uv)), UBYTE, 24, "VEC2", normalized=True)
    ind = d.accessor(d.view(struct.pack("<%dH" % len(idx), *idx)), USHORT, len(idx), "SCALAR")
    img = d.view(PNG)
    d.doc.update(
        scenes=[{"name": "Scene", "nodes": [0]}],
        nodes=[{"name": "prop", "mesh": 0, "translation": [0, 0.5, 0],
                "rotation": [0, 0.3826834, 0, 0.9238795], "scale": [1, 1, 1]}],
        meshes=[{"name": "prop", "primitives": [{
            "attributes": {"POSITION": pos, "NORMAL": norm, "TEXCOORD_0": tx},
            "indices": ind, "material": 0}]}],
        materials=[{"name": "stone", "pbrMetallicRoughness": {
            "baseColorTexture": {"index": 0}, "metallicFactor": 0.1, "roughnessFactor": 0.8},
            "emissiveFactor": [0.2, 0.1, 0]}],
        textures=[{"source": 0}],
        images=[{"name": "stone", "bufferView": img, "mimeType": "image/png"}])
    return d


def walker():
    """A strip of two quads on two joints, with a clip per engine cue:
    linear rotations, stepped translations and cubic-spline scales."""
    d = Doc()
    pos = d.floats([-0.5, 0, 0, 0.5, 0, 0, 0.5, 1, 0, -0.5, 1, 0, 0.5, 2, 0, -0.5, 2, 0], 3,
                   "VEC3", min=[-0.5, 0, 0], max=[0.5, 2, 0])
    norm = d.floats([0, 0, 1] * 6, 3, "VEC3")
    joints = d.accessor(d.view(bytes([0, 1, 0, 0] * 2 + [1, 0, 0, 0] * 4)), UBYTE, 6, "VEC4")
    weights = d.floats([1, 0, 0, 0] * 2 + [0.5, 0.5, 0, 0] * 2 + [1, 0, 0, 0] * 2, 4, "VEC4")
    idx = [0, 1, 2, 0, 2, 3, 3, 2, 4, 3, 4, 5]
    ind = d.accessor(d.view(struct.pack("<12H", *idx)), USHORT, 12, "SCALAR")
    ident = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    leg = ident[:13] + [-1] + ident[14:]
    ibm = d.floats(ident + leg, 16, "MAT4")
    times = d.floats([0, 0.5, 1], 1, "SCALAR", min=[0], max=[1])
    rots = d.floats([0, 0, 0, 1, 0, 0, 0.3826834, 0.9238795, 0, 0, 0, 1], 4, "VEC4")
    moves = d.floats([0, 1, 0, 0, 1.2, 0, 0, 1, 0], 3, "VEC3")
    scales = d.floats([0, 0, 0, 1, 1, 1, 0, 0, 0] * 3, 3, "VEC3")

    def clip(name, path, output, interp):
        return {"name": name, "samplers": [{"input": times, "output": output,
                                            "interpolation": interp}],
                "channels": [{"sampler": 0, "target": {"node": 2, "path": path}}]}

    cues = ["idle", "motion", "motion_stop", "jump", "fall", "fall_to_idle", "jump_to_idle",
            "jump_to_motion", "start", "start_to_idle"]
    kinds = [("rotation", rots, "LINEAR"), ("translation", moves, "STEP"),
             ("scale", scales, "CUBICSPLINE")]
    d.doc.update(
        scenes=[{"name": "Scene", "nodes": [0, 1]}],
        nodes=[{"name": "walker", "mesh": 0, "skin": 0},
               {"name": "hip", "children": [2]},
               {"name": "leg", "translation": [0, 1, 0]}],
        meshes=[{"name": "walker", "primitives": [{
            "attributes": {"POSITION": pos, "NORMAL": norm, "JOINTS_0": joints,
                           "WEIGHTS_0": weights},
            "indices": ind, "material": 0}]}],
        materials=[{"name": "cloth", "pbrMetallicRoughness": {
            "baseColorFactor": [0.6, 0.4, 0.2, 1]}}],
        skins=[{"name": "hip", "joints": [1, 2], "inverseBindMatrices": ibm}],
        animations=[clip(c, *kinds[i % 3]) for i, c in enumerate(cues)])
    return d


def triangle():
    """Three vertices, no indices, no material: glTF's defaults."""
    d = Doc()
    pos = d.floats([0, 0, 0, 1, 0, 0, 0, 1, 0], 3, "VEC3")
    d.doc.update(scenes=[{"nodes": [0]}], nodes=[{"mesh": 0}], materials=[],
                 meshes=[{"primitives": [{"attributes": {"POSITION": pos}}]}])
    return d


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


for name, make in (("prop", prop), ("walker", walker), ("triangle", triangle)):
    write("fuzz/corpus/gltf/seed-%s.gltf" % name, make().finish(False))
    write("fuzz/corpus/glb/seed-%s.glb" % name, make().finish(True))
    if name != "triangle":
        write("fuzz/asset/%s.glb" % name, make().finish(True))

# Levels: the game's own, with its models swapped for the two above, and
# smaller ones that use each kind of entry.
level = json.load(open("demo/fernmoor/asset/scene.json"))
for m in level["model"]:
    m["gltf"] = "walker.glb" if "character" in m else "prop.glb"
dump = lambda d: json.dumps(d, separators=(",", ":")).encode()
write("fuzz/corpus/scene/seed-fernmoor.json", dump(level))
write("fuzz/corpus/scene/seed-name.json", dump({"name": "Fernmoor"}))
write("fuzz/corpus/scene/seed-lights.json", dump({
    "name": "lights", "sfx": {"footstep_left": "footstep-left.ogg"},
    "light": [{"position": [0, 50, 50], "color": [0.8, 0.8, 0.8]},
              {"ambient_color": [0.2, 0.2, 0.2]}, {"shadow_tint": [0.1, 0, 0.2]}]}))
write("fuzz/corpus/scene/seed-props.json", dump({"name": "props", "model": [
    {"name": "lantern", "gltf": "prop.glb", "cull_face": False, "alpha_blend": True,
     "metallic": 0.7, "roughness": 0.3, "outline_exclude": True, "fix_origin": True,
     "sfx": {"footstep_left": "footstep-left.ogg"},
     "entity": [{"name": "lit", "position": [1, 2, 3, 2, 45], "outline_exclude": False,
                 "light_color": [1, 0.5, 0.2], "light_offset": [0, 1, 0],
                 "light_attenuation": [1, 0, 0.1], "bloom_intensity": 0.5,
                 "bloom_threshold": 0.25},
                {"position": [4, 5, 6]}]},
    {"name": "ground", "gltf": "prop.glb", "terrain_clamp": True,
     "physics": {"geom": "trimesh", "type": "geom", "mass": 0},
     "entity": [{"position": [0, -1, 0, 4]}]},
    {"name": "ball", "gltf": "prop.glb",
     "physics": {"geom": "sphere", "type": "body", "mass": 2, "radius": 0.5, "bounce": 0.5,
                 "bounce_vel": 0.1, "yoffset": 0.2, "length": 1},
     "entity": [{"position": [0, 3, 0, 1]}]}]}))
write("fuzz/corpus/scene/seed-characters.json", dump({"name": "walkers", "model": [
    {"name": "walker", "gltf": "walker.glb", "can_jump": True, "can_dash": True, "speed": 2,
     "motion_segments": 4,
     "physics": {"geom": "capsule", "type": "body", "mass": 1, "radius": 0.3, "length": 1},
     "animations": {"start": "start", "start_to_idle": "start_to_idle", "idle": "idle",
                    "motion": "motion", "motion_stop": "motion_stop", "jump": "jump",
                    "jump_to_idle": "jump_to_idle", "jump_to_motion": "jump_to_motion",
                    "fall": "fall", "fall_to_idle": "fall_to_idle"},
     "character": [{"name": "first", "position": [-3, 0, 3, 1, 180]},
                   {"name": "second", "position": [3, 0, 3, 1]}]}]}))

# Numbers the physics cannot take, each beside a level that works: a turn
# and a position beyond a float, a scale that leaves nothing of a capsule,
# a sphere's mass below any inertia.
def walker_entry(name, position):
    return {"name": name, "gltf": "walker.glb", "can_jump": True, "speed": 2,
            "physics": {"geom": "capsule", "type": "body", "mass": 1, "radius": 0.3,
                        "length": 1},
            "animations": {"start": "start", "start_to_idle": "start_to_idle", "idle": "idle",
                           "motion": "motion"},
            "character": [{"name": name, "position": position}]}
floor = {"name": "floor", "gltf": "prop.glb", "physics": {"geom": "trimesh", "type": "geom"},
         "entity": [{"name": "floor", "position": [0, -1, 0, 20]}]}
for what, position in (("turn", [0, 0, 0, 1, 1e39]), ("scale", [0, 0, 0, 1e-20]),
                       ("position", [0, 1e39, 0, 1])):
    write("fuzz/corpus/scene/seed-numbers-%s.json" % what, dump({
        "name": "numbers " + what,
        "model": [floor, walker_entry("odd", position), walker_entry("even", [2, 0, 0, 1])]}))
write("fuzz/corpus/scene/seed-numbers-mass.json", dump({"name": "numbers mass", "model": [
    floor, {"name": "ball", "gltf": "prop.glb",
            "physics": {"geom": "sphere", "type": "body", "mass": 5e-324, "radius": 0.2},
            "entity": [{"position": [0, 1, 0, 1]}]}]}))
