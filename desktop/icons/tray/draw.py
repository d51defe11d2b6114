#!/usr/bin/env python3
"""Draws the ten tray padlocks (44 x 44, 8-bit RGBA) into this folder.

One colour image and one black template image per light; every light but
"off" carries a round badge at the upper right. Run: python3 draw.py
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


def inside(x, y, badge):
    cx, cy = x + 0.5, y + 0.5
    # Body: a rounded rectangle in the lower half.
    if 8 <= cx <= 32 and 20 <= cy <= 40:
        return not keyhole(cx, cy)
    # Shackle: a ring of width 4 around (20, 20), upper half only.
    if cy < 20:
        d = ((cx - 20) ** 2 + (cy - 18) ** 2) ** 0.5
        if 6 <= d <= 10 and cy <= 20:
            return True
    if badge and ((cx - 37) ** 2 + (cy - 7) ** 2) ** 0.5 <= 6:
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


def draw(rgb, badge):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            row += [*rgb, 255] if inside(x, y, badge) else [0, 0, 0, 0]
        rows.append(row)
    return png(rows)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for light, rgb in COLOURS.items():
        badge = light != "off"
        for kind, colour in (("color", rgb), ("mono", (0, 0, 0))):
            with open(os.path.join(here, f"{light}_{kind}.png"), "wb") as out:
                out.write(draw(colour, badge))


if __name__ == "__main__":
    main()
