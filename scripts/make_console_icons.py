#!/usr/bin/env python3
"""Writes the console's icon set, client/console/icons/console-<side>.png.

The picture: a dark rounded square in the console's card colour
rgb(16, 31, 40) holding an open ring in the accent colour rgb(220, 154, 84)
(the connecting window's ring) around a light dot, 4 x 4 samples a pixel,
straight alpha. Only the standard library is used (zlib for the PNG data).

Usage: scripts/make_console_icons.py [output folder]
"""
import math
import os
import struct
import sys
import zlib

SIDES = (16, 32, 48)
CORNER_RADIUS = 0.22
CARD = (16, 31, 40)
ACCENT = (220, 154, 84)
DOT = (241, 245, 246)
RING_RADIUS = 0.29
RING_STROKE = 0.075
GAP_DEGREES = 100  # the ring's opening, centred at the top right
DOT_RADIUS = 0.10
SAMPLES = 4


def inside_rounded_square(x, y):
    cx = min(max(x, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    cy = min(max(y, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    dx, dy = x - cx, y - cy
    return 0 <= x <= 1 and 0 <= y <= 1 and dx * dx + dy * dy <= CORNER_RADIUS * CORNER_RADIUS


def on_ring(x, y):
    dx, dy = x - 0.5, y - 0.5
    if abs(math.hypot(dx, dy) - RING_RADIUS) > RING_STROKE:
        return False
    angle = math.degrees(math.atan2(-dy, dx)) % 360
    return abs(((angle - 45) + 180) % 360 - 180) > GAP_DEGREES / 2


def on_dot(x, y):
    return math.hypot(x - 0.5, y - 0.5) <= DOT_RADIUS


def picture(side):
    rows = []
    for py in range(side):
        row = bytearray()
        for px in range(side):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / side
                    y = (py + (sy + 0.5) / SAMPLES) / side
                    if not inside_rounded_square(x, y):
                        continue
                    colour = DOT if on_dot(x, y) else ACCENT if on_ring(x, y) else CARD
                    covered += 1
                    for i in range(3):
                        total[i] += colour[i]
            if covered == 0:
                row += bytes((0, 0, 0, 0))
            else:
                row += bytes([round(t / covered) for t in total] + [round(255 * covered / SAMPLES ** 2)])
        rows.append(bytes(row))
    return rows


def png(side, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "client", "console", "icons")
    os.makedirs(folder, exist_ok=True)
    for side in SIDES:
        with open(os.path.join(folder, "console-%d.png" % side), "wb") as out:
            out.write(png(side, picture(side)))


if __name__ == "__main__":
    main()
