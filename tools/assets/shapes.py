# Island outlines, shared by the island models and the level layout so that
# the layout can check its gaps and bridge landings against the real edges.
# Pure Python: the level script runs without Blender.
import math
import random

# name: (radius, stretch along x, seed, depth of the rock below the top)
ISLES = {
    "small": (9.0, 1.0, 3, 9.0),
    "medium": (10.0, 1.0, 7, 10.0),
    "large": (12.0, 1.0, 11, 8.0),
}

TOP_THICKNESS = 1.0


def _waves(seed):
    rng = random.Random(seed)
    return [(k, amp, rng.uniform(0, 2 * math.pi)) for k, amp in ((2, 0.03), (3, 0.025), (5, 0.02))]


def edge_radius(name, theta):
    """Distance from the island's centre to its edge in direction theta
    (radians, measured in the ground plane from +x towards +z)."""
    radius, stretch, seed, _ = ISLES[name]
    r = radius * (1 + sum(a * math.sin(k * theta + p) for k, a, p in _waves(seed)))
    # An ellipse stretched along x.
    c, s = math.cos(theta), math.sin(theta)
    return r / math.sqrt((c / stretch) ** 2 + s ** 2)


def min_radius(name, steps=720):
    return min(edge_radius(name, 2 * math.pi * i / steps) for i in range(steps))


def max_radius(name, steps=720):
    return max(edge_radius(name, 2 * math.pi * i / steps) for i in range(steps))
