#!/usr/bin/env python3
"""Draws the ten tray padlocks (44 x 44, 8-bit RGBA) into this folder.

One colour image and one black template image per light; every light but
"off" carries a badge at the upper right, of a shape of its own. Run: python3 draw.py
"""
import os
import struct
import zlib

SIZE = 44
COLOURS = {
    "protected": (48, 209, 88),
    "needs_look": (255, 214, 0),
    "blocked": (255, 66, 69),
    "allowed_temp": (255, 146, 48),
    "off": (152, 152, 157),
}


BADGE = (36.0, 8.0)  # centre of the badge at the upper right
BADGE_R = 7.5
GAP = 1.5  # clear ring between badge and padlock, so the template reads apart


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return ((px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2) ** 0.5


def in_triangle(cx, cy, a, b, c):
    def side(p, q):
        return (cx - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (cy - q[1])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return not ((s1 < 0 or s2 < 0 or s3 < 0) and (s1 > 0 or s2 > 0 or s3 > 0))


# Each state's badge has a shape of its own, so the black template images tell
# the states apart without colour: a tick, a warning triangle, a bar, a clock.
def badge(kind, cx, cy):
    bx, by = BADGE
    d = ((cx - bx) ** 2 + (cy - by) ** 2) ** 0.5
    if kind == "protected":
        tick = min(seg_dist(cx, cy, 32.5, 8.0, 35.0, 11.0), seg_dist(cx, cy, 35.0, 11.0, 39.8, 4.8))
        return d <= BADGE_R and tick > 1.3
    if kind == "needs_look":
        if not in_triangle(cx, cy, (bx, 0.0), (bx - 8.0, 15.0), (bx + 8.0, 15.0)):
            return False
        mark = abs(cx - bx) <= 1.0 and (4.5 <= cy <= 9.5 or 11.0 <= cy <= 13.0)
        return not mark
    if kind == "blocked":
        bar = abs(cy - by) <= 1.5 and abs(cx - bx) <= 4.5
        return d <= BADGE_R and not bar
    if kind == "allowed_temp":
        ring = BADGE_R - 2.0 <= d <= BADGE_R
        hands = (abs(cx - bx) <= 0.75 and 3.5 <= cy <= by) or (abs(cy - by) <= 0.75 and bx <= cx <= 40.0)
        return ring or hands
    return False


def near_badge(cx, cy):
    bx, by = BADGE
    return ((cx - bx) ** 2 + (cy - by) ** 2) ** 0.5 <= BADGE_R + GAP + 0.5


def inside(x, y, kind):
    cx, cy = x + 0.5, y + 0.5
    if kind != "off":
        if badge(kind, cx, cy):
            return True
        if near_badge(cx, cy):
            return False
    # Body: a rounded rectangle in the lower half.
    if 8 <= cx <= 32 and 20 <= cy <= 40:
        return not keyhole(cx, cy)
    # Shackle: a ring of width 4 around (20, 20), upper half only.
    if cy < 20:
        d = ((cx - 20) ** 2 + (cy - 18) ** 2) ** 0.5
        if 6 <= d <= 10 and cy <= 20:
            return True
    return False


def keyhole(cx, cy):
    return ((cx - 20) ** 2 + (cy - 28) ** 2) ** 0.5 <= 2.5 or (19 <= cx <= 21 and 28 <= cy <= 34)


def png(rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def draw(rgb, kind):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            row += [*rgb, 255] if inside(x, y, kind) else [0, 0, 0, 0]
        rows.append(row)
    return png(rows)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for light, rgb in COLOURS.items():
        for kind, colour in (("color", rgb), ("mono", (0, 0, 0))):
            with open(os.path.join(here, f"{light}_{kind}.png"), "wb") as out:
                out.write(draw(colour, light))


if __name__ == "__main__":
    main()
