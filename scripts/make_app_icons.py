#!/usr/bin/env python3
"""Writes the program's icon set, resources/icons/app-<side>.png.

The picture is the generic application icon that RyGeneratedIcons draws
(src/core/gui/painting/RyGeneratedIcons.cpp): a rounded square in
rgb(59, 130, 246) with a white "app" glyph, 16 samples a pixel, straight
alpha. The numbers below are that file's; change both together. Only the
standard library is used (zlib for the PNG data).

Usage: scripts/make_app_icons.py [output folder]
"""
import math
import os
import struct
import sys
import zlib

SIDES = (16, 24, 32, 48, 64, 128, 256)
CORNER_RADIUS = 0.22
STROKE = 0.034
BOWL = 0.082
BOWL_Y = 0.50
DESCENDER = 0.19
LETTER_X = (0.245, 0.5, 0.755)
BLUE = (59, 130, 246)
SAMPLES = 4


def inside_rounded_square(x, y):
    cx = min(max(x, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    cy = min(max(y, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    dx, dy = x - cx, y - cy
    return 0 <= x <= 1 and 0 <= y <= 1 and dx * dx + dy * dy <= CORNER_RADIUS * CORNER_RADIUS


def near_ring(x, y, cx):
    return abs(math.hypot(x - cx, y - BOWL_Y) - BOWL) <= STROKE


def near_stem(x, y, sx, top, bottom):
    dy = top - y if y < top else (y - bottom if y > bottom else 0.0)
    return math.hypot(x - sx, dy) <= STROKE


def inside_glyph(x, y):
    a = LETTER_X[0]
    if near_ring(x, y, a) or near_stem(x, y, a + BOWL, BOWL_Y - BOWL, BOWL_Y + BOWL):
        return True
    for p in LETTER_X[1:]:
        if near_ring(x, y, p) or near_stem(x, y, p - BOWL, BOWL_Y - BOWL, BOWL_Y + BOWL + DESCENDER):
            return True
    return False


def picture(side):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(side):
        row = bytearray()
        for px in range(side):
            inside = white = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / side
                    y = (py + (sy + 0.5) / SAMPLES) / side
                    if inside_rounded_square(x, y):
                        inside += 1
                        white += 1 if inside_glyph(x, y) else 0
            if inside == 0:
                row += bytes(4)
                continue
            colour = [(c * (inside - white) + 255 * white + inside // 2) // inside for c in BLUE]
            alpha = (255 * inside + n // 2) // n
            row += bytes(colour + [alpha])
        rows.append(bytes(row))
    return rows


def png(side, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    for side in SIDES:
        with open(os.path.join(out, "app-%d.png" % side), "wb") as f:
            f.write(png(side, picture(side)))


if __name__ == "__main__":
    main()
