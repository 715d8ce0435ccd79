#!/usr/bin/env python3
"""Writes the embedded icon sets: the program's, resources/icons/app-<side>.png,
and the console's, client/console/icons/console-<side>.png.

Both are a rounded square (corner radius 0.22 of the side) sampled 4 x 4
times a pixel, the pixel's colour the mean of the samples inside the square
and its alpha the share of them, straight alpha, written as 8-bit RGBA PNGs.
Only the standard library is used (zlib for the PNG data).

app: the generic application icon that RyGeneratedIcons draws
(src/core/gui/painting/RyGeneratedIcons.cpp): the square in
rgb(59, 130, 246) with a white "app" glyph. The numbers below are that
file's; change both together.

console: a dark square in the console's card colour rgb(16, 31, 40) holding
an open ring in the accent colour rgb(220, 154, 84) (the connecting
window's ring) around a light dot.

Usage: scripts/make_icons.py                  both sets, in their folders
       scripts/make_icons.py app|console [output folder]
"""
import math
import os
import struct
import sys
import zlib

CORNER_RADIUS = 0.22
SAMPLES = 4
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# app
APP_STROKE = 0.034
APP_BOWL = 0.082
APP_BOWL_Y = 0.50
APP_DESCENDER = 0.19
APP_LETTER_X = (0.245, 0.5, 0.755)
APP_BLUE = (59, 130, 246)
APP_WHITE = (255, 255, 255)

# console
CONSOLE_CARD = (16, 31, 40)
CONSOLE_ACCENT = (220, 154, 84)
CONSOLE_DOT = (241, 245, 246)
CONSOLE_RING_RADIUS = 0.29
CONSOLE_RING_STROKE = 0.075
CONSOLE_GAP_DEGREES = 100  # the ring's opening, centred at the top right
CONSOLE_DOT_RADIUS = 0.10


def inside_rounded_square(x, y):
    cx = min(max(x, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    cy = min(max(y, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    dx, dy = x - cx, y - cy
    return 0 <= x <= 1 and 0 <= y <= 1 and dx * dx + dy * dy <= CORNER_RADIUS * CORNER_RADIUS


def app_near_ring(x, y, cx):
    return abs(math.hypot(x - cx, y - APP_BOWL_Y) - APP_BOWL) <= APP_STROKE


def app_near_stem(x, y, sx, top, bottom):
    dy = top - y if y < top else (y - bottom if y > bottom else 0.0)
    return math.hypot(x - sx, dy) <= APP_STROKE


def app_inside_glyph(x, y):
    a = APP_LETTER_X[0]
    if app_near_ring(x, y, a) or app_near_stem(x, y, a + APP_BOWL, APP_BOWL_Y - APP_BOWL, APP_BOWL_Y + APP_BOWL):
        return True
    for p in APP_LETTER_X[1:]:
        if app_near_ring(x, y, p) or app_near_stem(x, y, p - APP_BOWL, APP_BOWL_Y - APP_BOWL,
                                                   APP_BOWL_Y + APP_BOWL + APP_DESCENDER):
            return True
    return False


def app_colour(x, y):
    return APP_WHITE if app_inside_glyph(x, y) else APP_BLUE


def console_on_ring(x, y):
    dx, dy = x - 0.5, y - 0.5
    if abs(math.hypot(dx, dy) - CONSOLE_RING_RADIUS) > CONSOLE_RING_STROKE:
        return False
    angle = math.degrees(math.atan2(-dy, dx)) % 360
    return abs(((angle - 45) + 180) % 360 - 180) > CONSOLE_GAP_DEGREES / 2


def console_colour(x, y):
    if math.hypot(x - 0.5, y - 0.5) <= CONSOLE_DOT_RADIUS:
        return CONSOLE_DOT
    return CONSOLE_ACCENT if console_on_ring(x, y) else CONSOLE_CARD


# The two sets round a channel's mean differently (half up, and Python's
# round to even); the shipped pictures depend on it byte for byte.
def mean_half_up(total, count):
    return (total + count // 2) // count


def mean_round(total, count):
    return round(total / count)


def picture(side, colour_at, mean):
    rows = []
    n = SAMPLES * SAMPLES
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
                    colour = colour_at(x, y)
                    covered += 1
                    for i in range(3):
                        total[i] += colour[i]
            if covered == 0:
                row += bytes(4)
                continue
            # Half up and round to even agree here: 255 x covered / 16 ends
            # in .5 only for 8 samples, at 127.5, and both give 128.
            alpha = (255 * covered + n // 2) // n
            row += bytes([mean(t, covered) for t in total] + [alpha])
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


# name: (default folder, sides, sample colour, channel mean)
ICON_SETS = {
    "app": (os.path.join(ROOT, "resources", "icons"), (16, 24, 32, 48, 64, 128, 256), app_colour, mean_half_up),
    "console": (os.path.join(ROOT, "client", "console", "icons"), (16, 32, 48), console_colour, mean_round),
}


def write_set(name, folder):
    _, sides, colour_at, mean = ICON_SETS[name]
    os.makedirs(folder, exist_ok=True)
    for side in sides:
        with open(os.path.join(folder, "%s-%d.png" % (name, side)), "wb") as out:
            out.write(png(side, picture(side, colour_at, mean)))


def main():
    if len(sys.argv) == 1:
        for name, (folder, _, _, _) in ICON_SETS.items():
            write_set(name, folder)
        return
    if sys.argv[1] not in ICON_SETS or len(sys.argv) > 3:
        sys.exit("usage: scripts/make_icons.py [app|console [output folder]]")
    write_set(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else ICON_SETS[sys.argv[1]][0])


if __name__ == "__main__":
    main()
