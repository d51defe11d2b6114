#!/usr/bin/env python3
"""Draws the tray padlocks (44 x 44, 8-bit RGBA) into this folder.

One colour image and one black template image per state the tray shows. A
menu bar draws a template image in one colour at 16 to 22 pixels, so only
the shapes tell the states apart: every state but "off" carries a large
badge at the upper right, each of an outline of its own (a disc with a tick,
a triangle with "!", three dots, a cross, a question mark, an hourglass),
and "off" is the padlock opened. Edges are drawn with 4 x 4 samples a pixel,
so they stay smooth when the panel scales the image down.
Run: python3 draw.py
"""
import math
import os
import struct
import zlib

SIZE = 44
SAMPLES = 4
# The light's colour; work under way keeps its light's yellow, and a service
# that does not answer claims no light: the grey of "off".
COLOURS = {
    "protected": (48, 209, 88),
    "needs_look": (255, 214, 0),
    "working": (255, 214, 0),
    "blocked": (255, 66, 69),
    "silent": (152, 152, 157),
    "allowed_temp": (255, 146, 48),
    "off": (152, 152, 157),
}

BX, BY, BR = 32.8, 11.2, 11.0  # the badge's centre and radius
K = BR / 10.0  # each badge is drawn in a frame of radius 10 around its centre
GAP = 1.8  # clear band between badge and padlock, so the template reads apart
RING = [math.radians(a) for a in range(0, 360, 30)]  # where the gap is looked for
STROKE = 2.0  # half the width of a badge's lines (in the frame): 1.5 px at 16 px


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def on_polyline(px, py, points, half):
    return any(seg_dist(px, py, *a, *b) <= half for a, b in zip(points, points[1:]))


def in_triangle(px, py, a, b, c):
    def side(p, q):
        return (px - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (py - q[1])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return not ((s1 < 0 or s2 < 0 or s3 < 0) and (s1 > 0 or s2 > 0 or s3 > 0))


# Isolated: a full disc with a tick cut out of it.
def tick_disc(x, y):
    return math.hypot(x, y) <= 10.0 and not on_polyline(x, y, [(-5.2, 0.2), (-1.6, 3.8), (5.2, -4.0)], STROKE)


# A leak: a warning triangle with "!" cut out of it.
def warning(x, y):
    if not in_triangle(x, y, (0.0, -10.2), (-10.0, 9.8), (10.0, 9.8)):
        return False
    bar = abs(x) <= STROKE + 0.3 and -4.2 <= y <= 3.1
    dot = math.hypot(x, y - 6.8) <= STROKE + 0.4
    return not (bar or dot)


# Blocked: a bold cross.
def cross(x, y):
    d, half = 6.7, STROKE + 1.1
    return seg_dist(x, y, -d, -d, d, d) <= half or seg_dist(x, y, -d, d, d, -d) <= half


# A pause that ends by itself: an hourglass, its upper glass run nearly empty.
def hourglass(x, y):
    w, h = 7.0, 8.4
    caps = abs(x) <= w + 1.6 and h - 0.2 <= abs(y) <= h + 1.8
    top = in_triangle(x, y, (-w, -h), (w, -h), (0.0, 0.6))
    glass = in_triangle(x, y, (-w + 3.4, -h + 1.2), (w - 3.4, -h + 1.2), (0.0, -3.2))
    sand = y >= -2.2
    bottom = in_triangle(x, y, (-w, h), (w, h), (0.0, -0.6))
    return caps or (top and (not glass or sand)) or bottom


# At work: three dots, far enough apart not to run together at 16 px.
def dots(x, y):
    return any(math.hypot(x - cx, y) <= 3.0 for cx in (-7.9, -0.3, 7.3))


# Nothing answers: a question mark, claiming no state at all.
def question(x, y):
    cy, r = -3.4, 4.6
    d = math.hypot(x, y - cy)
    angle = math.degrees(math.atan2(y - cy, x))  # 0 to the right, 90 down
    hook = abs(d - r) <= STROKE and not (90.0 < angle < 165.0)
    stem = seg_dist(x, y, r * math.cos(math.radians(75)), cy + r * math.sin(math.radians(75)), 0.0, 4.2) <= STROKE
    dot = math.hypot(x, y - 8.4) <= STROKE + 0.3
    return hook or stem or dot


BADGES = {
    "protected": tick_disc,
    "needs_look": warning,
    "working": dots,
    "blocked": cross,
    "silent": question,
    "allowed_temp": hourglass,
}

BODY = (1.0, 21.5, 24.0, 42.5)  # left, top, right, bottom
CORNER = 3.5
SHACKLE_X, SHACKLE_Y = 12.5, 17.5  # centre of the shackle's arc
SHACKLE_OUT, SHACKLE_IN = 8.3, 4.6
OPEN_LIFT = 6.0  # how far the open shackle stands up out of the body


def body(px, py):
    left, top, right, bottom = BODY
    if not (left <= px <= right and top <= py <= bottom):
        return False
    # Rounded corners.
    cx = min(max(px, left + CORNER), right - CORNER)
    cy = min(max(py, top + CORNER), bottom - CORNER)
    if math.hypot(px - cx, py - cy) > CORNER:
        return False
    keyhole = math.hypot(px - SHACKLE_X, py - 30.0) <= 2.6 or (abs(px - SHACKLE_X) <= 1.2 and 30.0 <= py <= 36.0)
    return not keyhole


def shackle(px, py, opened):
    cy = SHACKLE_Y - (OPEN_LIFT if opened else 0.0)
    if py <= cy:
        return SHACKLE_IN <= math.hypot(px - SHACKLE_X, py - cy) <= SHACKLE_OUT
    left_leg = SHACKLE_X - SHACKLE_OUT <= px <= SHACKLE_X - SHACKLE_IN
    right_leg = SHACKLE_X + SHACKLE_IN <= px <= SHACKLE_X + SHACKLE_OUT
    top = BODY[1]
    if left_leg:
        return py <= top
    # The open shackle's right leg stands free of the body.
    if right_leg:
        return py <= (cy + 3.0 if opened else top)
    return False


def inside(px, py, state):
    badge = BADGES.get(state)
    if badge:
        x, y = (px - BX) / K, (py - BY) / K
        if badge(x, y):
            return True
        lock = body(px, py) or shackle(px, py, state == "off")
        # The padlock keeps clear of the badge's outline by GAP all round.
        return lock and not any(badge(x + GAP / K * math.cos(a), y + GAP / K * math.sin(a)) for a in RING)
    return body(px, py) or shackle(px, py, state == "off")


def coverage(x, y, state):
    step = 1.0 / SAMPLES
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            hits += inside(x + (sx + 0.5) * step, y + (sy + 0.5) * step, state)
    return round(255 * hits / (SAMPLES * SAMPLES))


def png(rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def draw(rgb, state):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            alpha = coverage(x, y, state)
            row += [*rgb, alpha] if alpha else [0, 0, 0, 0]
        rows.append(row)
    return png(rows)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for state, rgb in COLOURS.items():
        for kind, colour in (("color", rgb), ("mono", (0, 0, 0))):
            with open(os.path.join(here, f"{state}_{kind}.png"), "wb") as out:
                out.write(draw(colour, state))


if __name__ == "__main__":
    main()
