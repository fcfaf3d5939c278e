#!/usr/bin/env python3
# The game's level: where every model of demo/fernmoor/asset/ stands, written
# out as scene.json, and checked against the game's rules before it is written.
#   tools/assets/level.py write ASSET_DIR   (after the models are built there)
#   tools/assets/level.py check ASSET_DIR   (checks the committed scene.json)
#
# The route: the Moss dude starts on the first island. A permanent switch
# lowers a bridge to the second island, where the Ember dude waits beside a
# temporary switch; while one body holds it, another crosses to the third
# island and finds the Frost dude. From the third island's south edge
# terraces fall away to the lower tier, and whoever walks off the lower tier
# ends the game. Off the route, the Frost dude can hold the third switch for
# a crossing east to the shrine island.
#
# Coordinates are the engine's: y up; positions are [x, y, z, scale(, turn)].
import json
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shapes  # noqa: E402

CLIPS = ["start", "start_to_idle", "idle", "motion_start", "motion", "motion_stop",
         "idle_to_jump", "motion_to_jump", "jump", "jump_to_idle", "jump_to_motion",
         "fall", "fall_to_idle"]

# The rules' numbers: the ending below y = -130, fall recovery 70 below the
# last ground, raised platforms 100 up, discovery within 3 body heights.
ENDING_Y, RECOVERY_DROP, RAISE = -130.0, 70.0, 100.0
GROUND_MARGIN = 10.0
# The farthest a body can jump (running, half its speed forward for the
# 0.71 s of a 3.5 units/s take-off under 9.8 units/s^2 gravity) is under
# 4 units; a bridge must be the only way across.
MIN_GAP, MIN_LANDING = 8.0, 1.0

PLANK_LENGTH = 6.5

# Islands: (shape, x, top y, z, scale): the four of the puzzle, the terraces
# that fall away from the third one to the lower tier, and two out of reach
# on the skyline.
ISLES = [
    ("small", 0, 0, 0, 1), ("small", 28, 0, 0, 1), ("small", 28, 0, -28, 1), ("small", 56, 0, -28, 1),
    ("medium", 28, -18, -45, 1), ("medium", 10, -36, -52, 1), ("medium", -8, -54, -52, 1),
    ("large", -28, -75, -52, 1),
    ("small", -26, 14, -24, 0.5), ("medium", 72, 22, 6, 0.45),
]


def on(isle, dx, dz, *rest):
    """A position on an island's top, offset from its centre."""
    _, x, y, z, _ = ISLES[isle]
    return (x + dx, y, z + dz) + (rest or (1,))


# Bridges: switch name, switch position, the two islands it joins, the axis.
BRIDGES = [
    ("moor.P.switch1", on(0, 4.0, -4.0), 0, 1, "x"),
    ("moor.T.switch2", on(1, 5.0, 4.0), 1, 2, "z"),
    ("moor.T.switch3", on(2, -4.0, -4.0), 2, 3, "x"),
]

BODIES = [("moss", "Moss dude", on(0, -3.0, 3.0, 1, 180)),
          ("ember", "Ember dude", on(1, 6.0, -3.0, 1, 220)),
          ("frost", "Frost dude", on(2, -5.5, 3.0, 1, 90))]

# Decorations: file, (name, solid, placements). Solid ones block bodies and
# the camera with their drawn mesh; ferns are passable. A solid one is
# turned by a model of its own per turn (decor.py --turn, named
# NAME-turnDEG.glb), as collision meshes do not turn with their entity.
DECOR = {
    "lantern-post.glb": ("lantern post", True, [on(0, 6.0, 2.6), on(1, -6.0, -2.6), on(1, -2.6, -6.5),
                                                on(2, 2.6, 6.0), on(2, 6.0, 2.6), on(3, -6.0, -2.6),
                                                on(7, 8.0, 4.0)]),
    "mushrooms.glb": ("mushrooms", True, [on(0, -5.0, -3.5, 1, 0), on(1, -5.5, 4.5, 0.8, 120),
                                          on(2, 2.0, -5.5, 1.2, 240), on(3, 4.0, -4.0, 1.3, 120),
                                          on(3, 1.0, 5.0, 0.9, 240), on(7, -4.0, -7.0, 1.6, 0),
                                          on(5, 0.0, -7.0, 1.1, 240)]),
    "ferns.glb": ("ferns", False, [on(0, -6.0, 1.0, 1, 0), on(0, -2.0, -6.0, 0.8, 40), on(0, -1.0, 7.0, 1, 90),
                                   on(1, 3.0, 7.0, 1, 10), on(2, 3.0, 3.0, 0.9, 70), on(3, -2.0, -5.0, 1, 200),
                                   on(4, -2.0, -5.0, 1.2, 0), on(6, -2.0, 5.0, 1, 150),
                                   on(7, 6.0, 3.0, 1.3, 80)]),
    "boulders.glb": ("boulders", True, [on(0, -5.5, 4.5, 1, 0), on(1, 4.0, -6.0, 0.8, 180),
                                        on(3, 5.0, 3.0, 1, 180), on(7, 4.0, -9.0, 1.2, 0)]),
}
# The shrine on the fourth island, the reward for the second crossing: a
# solid stone, passable orbs round it.
SHRINE = on(3, 1.0, -1.0)
ORBS_NAME = "glowing spheres around the standing stone"


# -------------------------------------------------------------- GLB reading

def glb_read(path):
    """A GLB file's JSON document and its binary chunk."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise SystemExit("%s: %s (make assets builds the models)" % (path, e.strerror))
    magic, _, _ = struct.unpack_from("<4sII", data, 0)
    length, kind = struct.unpack_from("<I4s", data, 12)
    if magic != b"glTF" or kind != b"JSON":
        raise SystemExit("%s: not a GLB file" % path)
    return json.loads(data[20:20 + length]), data[20 + length + 8:]


def glb_json(path):
    return glb_read(path)[0]


def triangles(path):
    """The triangles of the model's collision mesh, the mesh of its root node
    (or the last one) as the loader takes it: [(x, y, z) * 3, ...]."""
    doc, blob = glb_read(path)
    scene = doc["scenes"][doc.get("scene", 0)]
    roots = [doc["nodes"][n] for n in scene["nodes"]]
    mesh = roots[0]["mesh"] if "mesh" in roots[0] else len(doc["meshes"]) - 1
    prim = doc["meshes"][mesh]["primitives"][0]

    def read(index, fmt):
        acc = doc["accessors"][index]
        view = doc["bufferViews"][acc["bufferView"]]
        width = {"SCALAR": 1, "VEC3": 3}[acc["type"]]
        start = view.get("byteOffset", 0) + acc.get("byteOffset", 0)
        flat = struct.unpack_from("<%d%s" % (acc["count"] * width, fmt), blob, start)
        return [flat[i:i + 3] for i in range(0, len(flat), 3)]

    vx = read(prim["attributes"]["POSITION"], "f")
    fmt = {5121: "B", 5123: "H", 5125: "I"}[doc["accessors"][prim["indices"]]["componentType"]]
    return [tuple(vx[i] for i in tri) for tri in read(prim["indices"], fmt)]


def bounds(doc):
    """The model's box: (min, max) over the POSITION accessors."""
    lo, hi = [math.inf] * 3, [-math.inf] * 3
    for mesh in doc["meshes"]:
        acc = doc["accessors"][mesh["primitives"][0]["attributes"]["POSITION"]]
        lo = [min(a, b) for a, b in zip(lo, acc["min"])]
        hi = [max(a, b) for a, b in zip(hi, acc["max"])]
    return lo, hi


def turned_file(gltf, turn):
    """The model of a solid decoration turned by turn degrees."""
    turn = round(turn) % 360
    return gltf if not turn else gltf.replace(".glb", "-turn%d.glb" % turn)


# ------------------------------------------------------------------- layout

def entity(pos, name=None, **extra):
    e = {}
    if name:
        e["name"] = name
    e["position"] = list(pos)
    e.update(extra)
    return e


def solid(name, gltf, entities):
    return {"name": name, "gltf": gltf, "physics": {"geom": "trimesh", "type": "geom"},
            "entity": entities}


def plank_positions(a, b, axis):
    """Two planks centred on the gap between islands a and b."""
    (_, ax, ay, az, _), (_, bx, _, bz, _) = ISLES[a], ISLES[b]
    if axis == "x":
        mid = (ax + bx) / 2
        return [(mid - PLANK_LENGTH / 2, ay, az, 1), (mid + PLANK_LENGTH / 2, ay, az, 1)]
    mid = (az + bz) / 2
    return [(ax, ay, mid - PLANK_LENGTH / 2, 1), (ax, ay, mid + PLANK_LENGTH / 2, 1)]


def build_scene():
    models = []
    for shape in shapes.ISLES:
        for part in ("top", "rock"):
            ents = [entity((x, y, z, s)) for (sh, x, y, z, s) in ISLES if sh == shape]
            models.append(solid("isle %s %s" % (shape, part), "isle-%s-%s.glb" % (shape, part), ents))
    # The permanent switch and its planks glow teal, the temporary ones amber
    # (the game turns temporary planks peach).
    # Planks come in a model per direction: collision meshes do not turn.
    for kind in ("permanent", "temporary"):
        mine = [br for br in BRIDGES if (".P." in br[0]) == (kind == "permanent")]
        models.append(solid("switch stone %s" % kind, "switch-%s.glb" % kind,
                            [entity(pos, name) for name, pos, _, _, _ in mine]))
        for along in ("x", "z"):
            planks = [entity(p, "%s.platform%d" % (name, i))
                      for name, _, a, b, axis in mine if axis == along
                      for i, p in enumerate(plank_positions(a, b, axis), 1)]
            if planks:
                models.append(solid("plank %s %s" % (kind, along), "plank-%s-%s.glb" % (kind, along), planks))
    for palette, name, pos in BODIES:
        models.append({
            "name": "wanderer %s" % palette,
            "gltf": "wanderer-%s.glb" % palette,
            "physics": {"geom": "capsule", "type": "body", "mass": 1, "radius": 0.3},
            "can_jump": True,
            "speed": 2.0,
            # Two footfalls per walk cycle.
            "motion_segments": 4,
            "animations": {clip: clip for clip in CLIPS},
            "character": [entity(pos, name)],
        })
    models.append(solid("standing stone", "standing-stone.glb", [entity(SHRINE)]))
    models.append({"name": "floating orbs", "gltf": "glowing-spheres.glb", "entity": [entity(SHRINE, ORBS_NAME)]})
    for gltf, (name, solid_, places) in DECOR.items():
        # Solid ones: a model entry per turn, its entities unturned.
        groups = {}
        for p in places:
            turn = round(p[4]) % 360 if solid_ and len(p) > 4 else 0
            groups.setdefault(turn, []).append(p[:4] if solid_ else p)
        for turn, group in groups.items():
            file = turned_file(gltf, turn)
            label = name + (" turned %d" % turn if turn else "")
            ents = []
            for p in group:
                e = entity(p)
                if name == "lantern post":
                    e.update(light_color=[1.0, 0.72, 0.38], light_offset=[0.42, 1.7, 0.0],
                             light_attenuation=[1.0, 0.09, 0.032])
                ents.append(e)
            model = solid(label, file, ents) if solid_ else {"name": label, "gltf": file, "entity": ents}
            if name == "ferns":
                model["cull_face"] = False
            models.append(model)
    return {
        "name": "Fernmoor",
        "light": [{"position": [0, 50, 50], "color": [0.81, 0.81, 0.81]},
                  {"ambient_color": [0.2, 0.2, 0.2]}],
        "sfx": {"footstep_left": "footstep-left.ogg", "footstep_right": "footstep-right.ogg"},
        "model": models,
    }


# ------------------------------------------------------------------- checks

# Where solid decorations may stand is checked on a grid of CELL over each
# island's top: a body's centre can stand on a cell when the cell is on land
# and at least a body's radius from every solid decoration, counting what of
# it stands between the ground and a body's height. A bridge keeps APPROACH
# clear on the land at each end.
CELL = 0.1
APPROACH = 3.0


def _segment_distance(p, a, b):
    ax, az = b[0] - a[0], b[1] - a[1]
    den = ax * ax + az * az
    t = 0.0 if den == 0 else max(0.0, min(1.0, ((p[0] - a[0]) * ax + (p[1] - a[1]) * az) / den))
    return math.hypot(p[0] - a[0] - t * ax, p[1] - a[1] - t * az)


def _triangle_distance(p, t):
    """Distance from a point to a triangle, all in the ground plane."""
    (ax, az), (bx, bz), (cx, cz) = t
    d1 = (bx - ax) * (p[1] - az) - (bz - az) * (p[0] - ax)
    d2 = (cx - bx) * (p[1] - bz) - (cz - bz) * (p[0] - bx)
    d3 = (ax - cx) * (p[1] - cz) - (az - cz) * (p[0] - cx)
    if (d1 > 0 and d2 > 0 and d3 > 0) or (d1 < 0 and d2 < 0 and d3 < 0):
        return 0.0
    return min(_segment_distance(p, t[0], t[1]), _segment_distance(p, t[1], t[2]),
               _segment_distance(p, t[2], t[0]))


def _cells_near(x0, z0, x1, z1):
    return [(i, j) for i in range(math.floor(x0 / CELL), math.ceil(x1 / CELL) + 1)
            for j in range(math.floor(z0 / CELL), math.ceil(z1 / CELL) + 1)]


def footprint(tris, pos, low, high, radius):
    """The cells where a body's centre would touch the decoration placed at
    pos (x, y, z, scale): its triangles that reach between low and high above
    the ground, seen from above, grown by the body's radius."""
    x, y, z, s = pos[:4]
    touched = set()
    for tri in tris:
        ys = [y + s * v[1] for v in tri]
        if max(ys) < y + low or min(ys) > y + high:
            continue
        flat = [(x + s * v[0], z + s * v[2]) for v in tri]
        xs, zs = [p[0] for p in flat], [p[1] for p in flat]
        for i, j in _cells_near(min(xs), min(zs), max(xs), max(zs)):
            if (i, j) not in touched and _triangle_distance((i * CELL, j * CELL), flat) <= CELL * 0.71:
                touched.add((i, j))
    n = math.ceil(radius / CELL)
    grow = [(di, dj) for di in range(-n, n + 1) for dj in range(-n, n + 1) if math.hypot(di, dj) * CELL <= radius]
    return {(i + di, j + dj) for i, j in touched for di, dj in grow}


def land_cells(isle, margin):
    """The cells of an island's top a body's centre can stand on."""
    shape, ix, _, iz, s = isle
    edge = [s * shapes.edge_radius(shape, 2 * math.pi * k / 720) for k in range(720)]
    reach = max(edge)
    out = set()
    for i, j in _cells_near(ix - reach, iz - reach, ix + reach, iz + reach):
        dx, dz = i * CELL - ix, j * CELL - iz
        k = round(math.atan2(dz, dx) / (2 * math.pi) * 720) % 720
        if math.hypot(dx, dz) + margin <= edge[k]:
            out.add((i, j))
    return out


def parts(cells):
    """The cells split into parts joined side to side."""
    left, out = set(cells), []
    while left:
        todo = [left.pop()]
        part = set(todo)
        while todo:
            i, j = todo.pop()
            for n in ((i + 1, j), (i - 1, j), (i, j + 1), (i, j - 1)):
                if n in left:
                    left.remove(n)
                    part.add(n)
                    todo.append(n)
        out.append(part)
    return out


def decoration_problems(isles, decor, bodies, switch_boxes, bridges, radius, height):
    """Solid decorations: none may overlap a body's start, stand on a switch
    or in a bridge's way, or split an island's top into places a body cannot
    walk between. decor: (name, triangles, position); bodies: (name,
    position); switch_boxes and bridges: (name, (lo, hi)) in the world."""
    problems = []

    def island_of(pos):
        for k, (shape, ix, iy, iz, s) in enumerate(isles):
            if abs(pos[1] - iy) <= 0.25 and on_land([isles[k]], *pos[:3]):
                return k
        return None

    prints = [(name, island_of(pos), footprint(tris, pos, 0.0, height, radius)) for name, tris, pos in decor]

    def box_cells(lo, hi):
        return set(_cells_near(lo[0], lo[2], hi[0], hi[2]))

    for body, pos in bodies:
        cell = (round(pos[0] / CELL), round(pos[2] / CELL))
        for name, _, cells in prints:
            if cell in cells:
                problems.append("%s overlaps the start of %s" % (name, body))
    for switch, (lo, hi) in switch_boxes:
        mine = box_cells(lo, hi)
        for name, _, cells in prints:
            if mine & cells:
                problems.append("%s stands on %s" % (name, switch))
    for switch, (lo, hi) in bridges:
        along = 0 if hi[0] - lo[0] > hi[2] - lo[2] else 2
        lo, hi = list(lo), list(hi)
        lo[along] -= APPROACH
        hi[along] += APPROACH
        way = box_cells(lo, hi)
        for name, _, cells in prints:
            if way & cells:
                problems.append("%s stands in the way of the bridge of %s" % (name, switch))
    for k in sorted({k for _, k, _ in prints if k is not None}):
        blocked = set().union(*[cells for _, i, cells in prints if i == k])
        free = land_cells(isles[k], radius) - blocked
        # A crevice narrower than a body's own floor (between one cluster's
        # stalks, say) is no place a body could be caught in.
        pieces = [p for p in parts(free) if len(p) * CELL * CELL >= math.pi * radius * radius]
        if len(pieces) > 1:
            sizes = sorted((len(p) for p in pieces), reverse=True)
            names = sorted({name for name, i, _ in prints if i == k})
            problems.append("on the island at (%g, %g) %s leave %d parts a body cannot walk between "
                            "(the smaller of %.2f m2)" % (isles[k][1], isles[k][3], ", ".join(names),
                                                          len(pieces), sum(sizes[1:]) * CELL * CELL))
    return problems

RULE_PATTERNS = (".platform", ".switch", ".body", "glowing spheres around")


def rule_names(name):
    return [p for p in RULE_PATTERNS if (p in name if p[0] == "." else name.startswith(p))] + \
        (["dude"] if name.endswith("dude") else [])


def isles_of(scene):
    """(shape, x, top y, z, scale) of every island top the scene places."""
    out = []
    for m in scene["model"]:
        g = m["gltf"]
        if g.startswith("isle-") and g.endswith("-top.glb"):
            shape = g[len("isle-"):-len("-top.glb")]
            out += [(shape, *e["position"][:4]) for e in m.get("entity", [])]
    return out


def on_land(isles, x, y, z, margin=0.0):
    """Whether (x, y, z) stands on an island's top, margin inside its edge."""
    for shape, ix, iy, iz, s in isles:
        if abs(y - iy) > 0.25:
            continue
        r = math.hypot(x - ix, z - iz)
        if r + margin <= s * shapes.edge_radius(shape, math.atan2(z - iz, x - ix)):
            return True
    return False


def check(scene, asset_dir):
    """The game's rules, checked on a scene description and the models it
    names; returns the list of broken ones."""
    problems = []
    isles = isles_of(scene)
    for m in scene["model"]:
        if m["gltf"].startswith("isle-") or m["gltf"].startswith("plank-"):
            continue
        for e in m.get("entity", []) + m.get("character", []):
            if not on_land(isles, *e["position"][:3], margin=1.5):
                problems.append("%s at %s is not on an island" % (e.get("name", m["name"]), e["position"][:3]))
    docs = {m["gltf"]: glb_json(os.path.join(asset_dir, m["gltf"])) for m in scene["model"]}
    boxes = {g: bounds(d) for g, d in docs.items()}

    def world_box(model, e):
        x, y, z, s = e["position"][:4]
        lo, hi = boxes[model["gltf"]]
        return [x + s * lo[0], y + s * lo[1], z + s * lo[2]], [x + s * hi[0], y + s * hi[1], z + s * hi[2]]

    def overlap(a, b):
        return all(a[0][i] < b[1][i] and b[0][i] < a[1][i] for i in range(3))

    solids, switches, platforms, bodies = [], [], [], []
    decor, switch_boxes, starts, radius = [], [], [], 0.0
    tris = {}
    for m in scene["model"]:
        for e in m.get("entity", []) + m.get("character", []):
            name = e.get("name", m["name"])
            rules = rule_names(name)
            if "physics" in m and m["physics"]["geom"] == "trimesh":
                if len(e["position"]) > 4:
                    problems.append("%s: collision meshes do not turn with their entity" % name)
                solids.append((name, world_box(m, e)))
                if not rules and not m["gltf"].startswith("isle-"):
                    if m["gltf"] not in tris:
                        tris[m["gltf"]] = triangles(os.path.join(asset_dir, m["gltf"]))
                    decor.append((name, tris[m["gltf"]], e["position"]))
            if "character" in m:
                starts.append((name, e["position"]))
                radius = max(radius, m.get("physics", {}).get("radius", 0.0) * e["position"][3])
            if ".platform" in rules:
                platforms.append((name, world_box(m, e)))
            elif ".switch" in rules:
                switches.append(name)
                switch_boxes.append((name, world_box(m, e)))
            elif "dude" in rules or ".body" in rules:
                if "character" not in m:
                    problems.append("%s: a body that is not a character" % name)
                names = {a.get("name") for a in docs[m["gltf"]].get("animations", [])}
                missing = [c for c in CLIPS if c not in names]
                if missing:
                    problems.append("%s: clips missing: %s" % (name, ", ".join(missing)))
                lo, hi = world_box(m, e)
                bodies.append((name, e["position"], hi[1] - lo[1]))
            if rules and name == m["name"]:
                problems.append("model name %r matches a rule: %s" % (name, rules))
    for p, _ in platforms:
        if p.split(".platform")[0] not in switches:
            problems.append("%s belongs to no switch" % p)
    if len(bodies) < 3:
        problems.append("only %d bodies" % len(bodies))
    for i, (a, pa, ha) in enumerate(bodies):
        for b, pb, hb in bodies[i + 1:]:
            d = math.dist(pa[:3], pb[:3])
            if d <= 3 * max(ha, hb):
                problems.append("%s and %s are only %.1f apart" % (a, b, d))
    # The space above each platform, where it waits while hidden.
    for p, (lo, hi) in platforms:
        column = ([lo[0], hi[1], lo[2]], [hi[0], hi[1] + RAISE + (hi[1] - lo[1]), hi[2]])
        for other, box in solids:
            if other != p and overlap(column, box):
                problems.append("%s is below %s" % (other, p))
    # Ground low enough to fall from to the ending before recovery fires.
    lowest = min(y for (_, _, y, _, _) in isles)
    if lowest > ENDING_Y + RECOVERY_DROP - GROUND_MARGIN:
        problems.append("lowest ground at %.1f is not below %.1f" % (lowest, ENDING_Y + RECOVERY_DROP - GROUND_MARGIN))
    # Each switch's planks make one bridge: level with the land at both ends,
    # resting on it, over a gap too wide to jump.
    bridges = []
    for name in switches:
        mine = [box for p, box in platforms if p.split(".platform")[0] == name]
        if not mine:
            problems.append("%s has no platforms" % name)
            continue
        lo = [min(b[0][i] for b in mine) for i in range(3)]
        hi = [max(b[1][i] for b in mine) for i in range(3)]
        along = 0 if hi[0] - lo[0] > hi[2] - lo[2] else 2
        across = 2 - along
        mid = (lo[across] + hi[across]) / 2

        def point(t):
            pt = [0.0, hi[1], 0.0]
            pt[along], pt[across] = t, mid
            return pt

        steps = [lo[along] + 0.1 * i for i in range(int((hi[along] - lo[along]) / 0.1) + 1)]
        wet = [not on_land(isles, *point(t)) for t in steps]
        run = best = 0
        for w in wet:
            run = run + 1 if w else 0
            best = max(best, run)
        gap = best * 0.1
        if gap < MIN_GAP:
            problems.append("%s: the gap is only %.1f wide" % (name, gap))
        for end, inward in ((lo[along], MIN_LANDING), (hi[along], -MIN_LANDING)):
            if not on_land(isles, *point(end + inward)):
                problems.append("%s: a plank rests less than %.1f on land" % (name, MIN_LANDING))
        bridges.append((name, (lo, hi)))
    height = max([h for _, _, h in bodies], default=0.0)
    problems += decoration_problems(isles, decor, starts, switch_boxes, bridges, radius, height)
    return problems


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        raise SystemExit("usage: level.py write|check ASSET_DIR")
    asset_dir = sys.argv[2]
    if sys.argv[1] == "write":
        scene = build_scene()
    else:
        with open(os.path.join(asset_dir, "scene.json")) as f:
            scene = json.load(f)
    problems = check(scene, asset_dir)
    if problems:
        raise SystemExit("level rules broken:\n  " + "\n  ".join(problems))
    if sys.argv[1] == "write":
        with open(os.path.join(asset_dir, "scene.json"), "w") as f:
            json.dump(scene, f, indent=4)
            f.write("\n")


if __name__ == "__main__":
    main()
