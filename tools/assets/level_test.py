#!/usr/bin/env python3
# The level rules' check refuses solid decorations where they would stop the
# game: each case adds decorations to the level as level.py lays it out and
# names the rule that must refuse them.
#   tools/assets/level_test.py ASSET_DIR   (the models the level places)
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import level  # noqa: E402

ASSET_DIR = "demo/fernmoor/asset"


def model(scene, name):
    return next(m for m in scene["model"] if m["name"] == name)


def switch_at(scene, name):
    return next(e["position"] for m in scene["model"] for e in m.get("entity", []) if e.get("name") == name)


def start_of(scene, name):
    return next(e["position"] for m in scene["model"] for e in m.get("character", []) if e.get("name") == name)


def ring(x, y, z, radius, count):
    return [[x + radius * math.cos(2 * math.pi * k / count), y, z + radius * math.sin(2 * math.pi * k / count), 1]
            for k in range(count)]


# (what, model to add to, positions from the scene, the refusal's words)
CASES = [
    ("a mushroom on the first switch", "mushrooms",
     lambda s: [switch_at(s, "moor.P.switch1")[:3] + [1]], "mushrooms stands on moor.P.switch1"),
    ("a boulder beside the second switch, its rocks over the plate", "boulders",
     lambda s: [[p[0] + 1.0, p[1], p[2], 1] for p in [switch_at(s, "moor.T.switch2")]],
     "boulders stands on moor.T.switch2"),
    # The first bridge runs along x from the first island's east edge.
    ("a lantern post where the first bridge meets the land", "lantern post",
     lambda s: [[7.0, 0.0, 0.5, 1]], "lantern post stands in the way of the bridge of moor.P.switch1"),
    ("a standing stone across the second bridge's landing", "standing stone",
     lambda s: [[28.0, 0.0, -6.0, 1]], "standing stone stands in the way of the bridge of moor.T.switch2"),
    ("a mushroom on the first body's start", "mushrooms",
     lambda s: [start_of(s, "Moss dude")[:3] + [1]], "mushrooms overlaps the start of Moss dude"),
    ("lantern posts in a ring a body cannot pass", "lantern post",
     lambda s: ring(-2.0, 0.0, -2.0, 1.2, 16), "leave 2 parts a body cannot walk between"),
]


class refusals(unittest.TestCase):
    def test_decorations_that_stop_the_game_are_refused(self):
        for what, name, places, words in CASES:
            with self.subTest(what):
                scene = level.build_scene()
                model(scene, name)["entity"] += [{"position": p} for p in places(scene)]
                problems = level.check(scene, ASSET_DIR)
                self.assertTrue(any(words in p for p in problems), "\n".join(problems) or "no problems")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        ASSET_DIR = sys.argv.pop(1)
    unittest.main()
