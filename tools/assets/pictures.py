#!/usr/bin/env python3
# The game's three flat pictures, painted with numpy and written as PNG:
#   background.png       the loading screen (1280 x 720): islands floating
#                        over a misty abyss at dusk, lanterns glowing below
#   apple.png            an apple for the inventory cells and the pocket
#   mushroom thumb.png   one of the level's glowing blue mushrooms, for the
#                        pocket
#   tools/assets/pictures.py OUT_DIR
#
# The engine reads these from the asset directory on disk only; the packer
# leaves them out of the archive carried in the executable. Shapes are
# rendered at twice the size and averaged down, so edges are smooth; every
# random choice comes from a fixed seed, so the same script writes the same
# files.
import os
import struct
import sys
import zlib

import numpy as np

SS = 2  # supersampling factor per axis


# ---------------------------------------------------------------- PNG output

def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))


def write_png(path, img):
    """Write an H x W x 3 (RGB) or x 4 (RGBA) array of floats in 0..1."""
    h, w, ch = img.shape
    px = np.clip(np.rint(img * 255.0), 0, 255).astype(np.int16)
    rows = px.reshape(h, w * ch)
    left = np.zeros_like(rows)
    left[:, ch:] = rows[:, :-ch]
    up = np.zeros_like(rows)
    up[1:] = rows[:-1]
    upleft = np.zeros_like(rows)
    upleft[1:, ch:] = rows[:-1, :-ch]
    # Per row the filter with the smallest sum of residuals, as libpng does.
    cands = [rows, rows - left, rows - up, rows - (left + up) // 2, rows - _paeth(left, up, upleft)]
    cands = [(c % 256).astype(np.uint8) for c in cands]
    cost = np.stack([np.abs(c.astype(np.int8).astype(np.int32)).sum(axis=1) for c in cands])
    best = cost.argmin(axis=0)
    raw = bytearray()
    for y in range(h):
        raw.append(int(best[y]))
        raw += cands[best[y]][y].tobytes()

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)

    colour_type = 6 if ch == 4 else 2
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# ---------------------------------------------------------------- painting

class Canvas:
    """A supersampled RGBA float picture; y grows downwards as in the file."""

    def __init__(self, w, h, rgb=(0, 0, 0), alpha=0.0):
        self.w, self.h = w, h
        ys, xs = np.mgrid[0:h * SS, 0:w * SS].astype(np.float32)
        # Sample centres in output pixel units.
        self.x = (xs + 0.5) / SS
        self.y = (ys + 0.5) / SS
        self.rgb = np.empty((h * SS, w * SS, 3), np.float32)
        self.rgb[:] = rgb
        self.a = np.full((h * SS, w * SS), alpha, np.float32)

    def over(self, cover, colour):
        """Paint colour (a 3-tuple or an H x W x 3 array) where cover (0..1) says."""
        cover = np.clip(cover, 0.0, 1.0)[..., None]
        self.rgb = self.rgb * (1.0 - cover) + np.asarray(colour, np.float32) * cover
        self.a = self.a + (1.0 - self.a) * cover[..., 0]

    def add(self, light, colour):
        """Add light (an intensity field) of a colour, for glows."""
        self.rgb = self.rgb + light[..., None] * np.asarray(colour, np.float32)

    def result(self, alpha):
        h, w = self.h, self.w
        rgb = np.clip(self.rgb, 0.0, 1.0).reshape(h, SS, w, SS, 3)
        a = self.a.reshape(h, SS, w, SS)
        if not alpha:
            return rgb.mean(axis=(1, 3))
        # Average premultiplied colour so transparent samples do not darken edges.
        pa = a.mean(axis=(1, 3))
        prgb = (rgb * a[..., None]).mean(axis=(1, 3))
        out = np.zeros((h, w, 4), np.float32)
        nz = pa > 1e-6
        out[nz, :3] = prgb[nz] / pa[nz][:, None]
        out[..., 3] = pa
        return out


def smooth(d, width=0.75):
    """Coverage from a signed distance (negative inside), soft over width pixels."""
    return np.clip(0.5 - d / width, 0.0, 1.0)


def circle(cv, cx, cy, r):
    return np.hypot(cv.x - cx, cv.y - cy) - r


def ellipse(cv, cx, cy, rx, ry, turn=0.0):
    c, s = np.cos(turn), np.sin(turn)
    dx, dy = cv.x - cx, cv.y - cy
    u, v = (dx * c + dy * s) / rx, (-dx * s + dy * c) / ry
    # The implicit value over its gradient: close to the true distance near
    # the edge, which is all soft edges and outlines need.
    r = np.maximum(np.hypot(u, v), 1e-6)
    return (r - 1.0) * r / np.maximum(np.hypot(u / rx, v / ry), 1e-9)


def glow(cv, cx, cy, radius):
    return np.exp(-((cv.x - cx) ** 2 + (cv.y - cy) ** 2) / (2.0 * radius * radius))


def mix(a, b, t):
    t = np.clip(t, 0.0, 1.0)[..., None]
    return np.asarray(a, np.float32) * (1.0 - t) + np.asarray(b, np.float32) * t


def value_noise_1d(rng, n, x, scale):
    """Smooth noise in [-1, 1] along x from n random knots spread over scale pixels."""
    knots = rng.uniform(-1.0, 1.0, n + 2)
    t = x / scale * n
    i = np.floor(t).astype(np.int32) % (n + 1)
    f = t - np.floor(t)
    f = f * f * (3.0 - 2.0 * f)
    return knots[i] * (1.0 - f) + knots[i + 1] * f


# ---------------------------------------------------------------- background

def island(cv, rng, cx, top, half_w, depth, grass, rock, lanterns, haze):
    """A floating island: a grassy crown over a hanging wedge of rock."""
    dx = (cv.x - cx) / half_w
    inside_x = np.abs(dx) < 1.0
    bump = value_noise_1d(rng, 9, cv.x - cx + half_w, 2.0 * half_w)
    crown = top - half_w * 0.07 * np.sqrt(np.clip(1.0 - dx * dx, 0.0, 1.0)) + bump * half_w * 0.02
    jag = value_noise_1d(rng, 14, cv.x - cx + half_w, 2.0 * half_w)
    taper = np.clip(1.0 - np.abs(dx), 0.0, 1.0) ** 1.6
    bottom = top + depth * taper * (0.85 + 0.25 * jag)
    # Distance in y to the band between crown and bottom, cut off at the sides.
    d = np.maximum(crown - cv.y, cv.y - bottom)
    d = np.where(inside_x, d, 99.0)
    cover = smooth(d)

    # Rock darkens downwards; a thin grass lip along the crown.
    shade = np.clip((cv.y - top) / max(depth, 1.0), 0.0, 1.0)
    colour = mix(rock, np.asarray(rock) * 0.45, shade)
    lip = np.clip(1.0 - (cv.y - crown) / (half_w * 0.05 + 2.0), 0.0, 1.0)
    colour = mix(colour, grass, lip)
    colour = mix(colour, haze[0], np.full_like(cv.x, haze[1]))
    cv.over(cover, colour)

    for fx in lanterns:
        lx = cx + fx * half_w
        ly = top - half_w * 0.07 * np.sqrt(max(0.0, 1.0 - fx * fx)) - 6.0
        post = np.maximum(np.abs(cv.x - lx) - 1.0, np.maximum(ly - cv.y, cv.y - (ly + 14.0)))
        cv.over(smooth(post) * (1.0 - haze[1]), (0.08, 0.06, 0.06))
        cv.add(glow(cv, lx, ly, 3.0) * 1.2 + glow(cv, lx, ly, 16.0) * 0.35, (1.0, 0.68, 0.32))


def background(path):
    w, h = 1280, 720
    rng = np.random.default_rng(7)
    cv = Canvas(w, h)
    t = cv.y / h

    # Dusk over an abyss: indigo above, a warm band at the horizon, dark mist below.
    sky = mix((0.03, 0.04, 0.11), (0.13, 0.11, 0.26), t / 0.5)
    sky = mix(sky, (0.46, 0.26, 0.24), (t - 0.42) / 0.2)
    sky = mix(sky, (0.10, 0.11, 0.19), (t - 0.62) / 0.14)
    sky = mix(sky, (0.02, 0.03, 0.06), (t - 0.76) / 0.24)
    cv.rgb[:] = sky

    # Stars in the upper sky, fewer towards the horizon.
    for _ in range(260):
        sx, sy = rng.uniform(0, w), rng.uniform(0, h * 0.5) ** 1.15 / (h * 0.5) ** 0.15
        b = rng.uniform(0.25, 0.9) * (1.0 - sy / (h * 0.55))
        cv.add(glow(cv, sx, sy, rng.uniform(0.5, 0.9)) * b, (0.85, 0.88, 1.0))

    # A pale moon, high on the right.
    cv.add(glow(cv, 1010, 120, 70) * 0.10, (0.7, 0.75, 1.0))
    cv.over(smooth(circle(cv, 1010, 120, 30)), (0.86, 0.87, 0.92))
    for mx, my, mr in ((1000, 112, 8), (1021, 130, 6), (1014, 104, 4)):
        cv.over(smooth(circle(cv, mx, my, mr), 3.0) * 0.35, (0.62, 0.64, 0.72))

    # Far islands, hazy; then the near ones, dark, at the sides so the title
    # in the middle stays on open sky.
    far = ((0.25, 0.20, 0.32), 0.55)
    island(cv, rng, 330, 380, 90, 70, (0.30, 0.36, 0.30), (0.22, 0.20, 0.24), [], far)
    island(cv, rng, 900, 330, 70, 60, (0.30, 0.36, 0.30), (0.22, 0.20, 0.24), [0.2], far)
    island(cv, rng, 1160, 430, 60, 55, (0.30, 0.36, 0.30), (0.22, 0.20, 0.24), [], far)
    near = ((0.0, 0.0, 0.0), 0.0)
    island(cv, rng, 150, 470, 230, 190, (0.16, 0.26, 0.14), (0.16, 0.13, 0.14), [-0.35, 0.45], near)
    island(cv, rng, 1130, 520, 200, 160, (0.16, 0.26, 0.14), (0.16, 0.13, 0.14), [0.1], near)

    # Mist over the abyss, and the lanterns of those who fell before, far below.
    cv.add(np.exp(-((cv.y - 600) / 60.0) ** 2) * 0.10, (0.45, 0.50, 0.70))
    for _ in range(40):
        lx, ly = rng.uniform(40, w - 40), rng.uniform(620, 712)
        b = rng.uniform(0.25, 0.7) * (ly - 600) / 112
        cv.add(glow(cv, lx, ly, 1.2) * b * 1.5 + glow(cv, lx, ly, 9.0) * b * 0.25, (1.0, 0.62, 0.28))

    # A soft vignette keeps the eye on the middle.
    r = np.hypot((cv.x - w / 2) / (w / 2), (cv.y - h / 2) / (h / 2))
    cv.rgb *= (1.0 - 0.35 * np.clip(r - 0.55, 0.0, 1.0))[..., None]
    write_png(path, cv.result(alpha=False))


# ---------------------------------------------------------------- items

def apple(path):
    n = 256
    cv = Canvas(n, n, alpha=0.0)
    # Two lobes make the apple's shoulders; a dimple at the top holds the stem.
    body = np.minimum(circle(cv, 110, 152, 84), circle(cv, 146, 152, 84))
    body = np.minimum(body, ellipse(cv, 128, 178, 92, 62))
    body = np.maximum(body, -ellipse(cv, 128, 62, 26, 16))
    outline = (0.18, 0.03, 0.03)
    cv.over(smooth(body - 4.0), outline)

    # Lit from the upper left: red in the light, deep crimson in the shadow.
    light = np.clip(1.0 - np.hypot(cv.x - 96, cv.y - 108) / 170.0, 0.0, 1.0)
    colour = mix((0.42, 0.03, 0.05), (0.86, 0.14, 0.10), light)
    colour = mix(colour, (0.95, 0.62, 0.22), np.clip((light - 0.78) / 0.2, 0.0, 1.0) * 0.5)
    # Faint streaks down the skin.
    streak = 0.5 + 0.5 * np.sin(cv.x * 0.19 + np.sin(cv.y * 0.05) * 2.0)
    colour = colour * (0.93 + 0.07 * streak)[..., None]
    cv.over(smooth(body), colour)
    cv.over(smooth(ellipse(cv, 92, 112, 22, 13, -0.6)) * 0.55, (1.0, 0.92, 0.88))

    # Stem, bending a little to the right, and a leaf.
    s = np.clip((70.0 - cv.y) / 42.0, 0.0, 1.0)
    stem_x = 128 + 10 * s * s
    stem = np.maximum(np.abs(cv.x - stem_x) - 4.5 + 1.5 * s, np.maximum(cv.y - 74.0, 28.0 - cv.y))
    cv.over(smooth(stem - 2.0), outline)
    cv.over(smooth(stem), mix((0.30, 0.18, 0.08), (0.50, 0.32, 0.14), 1.0 - s))
    leaf = ellipse(cv, 170, 50, 36, 14, -0.45)
    cv.over(smooth(leaf - 3.0), (0.05, 0.16, 0.04))
    leaf_light = np.clip((cv.y - 36.0) / 30.0, 0.0, 1.0)
    cv.over(smooth(leaf), mix((0.42, 0.72, 0.20), (0.18, 0.46, 0.12), leaf_light))
    c, sn = np.cos(-0.45), np.sin(-0.45)
    along = (cv.x - 170) * c + (cv.y - 50) * sn
    across = -(cv.x - 170) * sn + (cv.y - 50) * c
    vein = np.maximum(np.abs(across) - 0.8, np.abs(along) - 30.0)
    cv.over(smooth(vein) * smooth(leaf), (0.62, 0.84, 0.40))
    write_png(path, cv.result(alpha=True))


def mushroom(path):
    n = 256
    cv = Canvas(n, n, alpha=0.0)
    outline = (0.05, 0.06, 0.12)

    # A cream stem, wider at the foot, and the glow of the gills under the cap.
    half = 22 + 10 * np.clip((cv.y - 140) / 90.0, 0.0, 1.0) ** 2
    stem = np.maximum(np.abs(cv.x - 128) - half, np.maximum(130.0 - cv.y, cv.y - 226.0))
    stem = np.minimum(stem, ellipse(cv, 128, 224, 34, 10))
    cv.over(smooth(stem - 3.5), outline)
    stem_light = np.clip(1.0 - (cv.x - 108) / 50.0, 0.0, 1.0)
    cv.over(smooth(stem), mix((0.62, 0.58, 0.50), (0.92, 0.88, 0.78), stem_light))
    cv.over(smooth(ellipse(cv, 128, 140, 70, 12)), (0.16, 0.45, 0.50))
    cv.add(glow(cv, 128, 144, 26) * 0.35 * smooth(stem), (0.35, 0.95, 0.95))

    # The cap: a dome, flat underneath, blue-violet, lit from the upper left.
    dome = np.maximum(ellipse(cv, 128, 136, 104, 92), cv.y - 136.0)
    cv.over(smooth(dome - 4.0), outline)
    light = np.clip(1.0 - np.hypot(cv.x - 96, cv.y - 70) / 150.0, 0.0, 1.0)
    cv.over(smooth(dome), mix((0.14, 0.17, 0.36), (0.42, 0.50, 0.80), light))
    cv.over(smooth(ellipse(cv, 92, 76, 24, 12, -0.5)) * 0.30, (0.85, 0.90, 1.0))

    # Glowing cyan spots.
    cap = smooth(dome)
    for sx, sy, r in ((80, 96, 11), (128, 66, 13), (176, 92, 10), (112, 118, 8), (156, 122, 7),
                      (62, 124, 6), (196, 124, 6)):
        cv.add(glow(cv, sx, sy, r * 1.3) * 0.28 * cap, (0.35, 0.95, 0.95))
        cv.over(smooth(circle(cv, sx, sy, r)) * cap, (0.75, 0.97, 0.97))
    write_png(path, cv.result(alpha=True))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: %s OUT_DIR\n" % sys.argv[0])
        sys.exit(2)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    background(os.path.join(out, "background.png"))
    apple(os.path.join(out, "apple.png"))
    mushroom(os.path.join(out, "mushroom thumb.png"))


if __name__ == "__main__":
    main()
