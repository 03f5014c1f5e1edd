#!/usr/bin/env python3
"""Draws the product's icon for the desktop (menu entries, autostart entry,
the icon theme): the card of the taskbar's product icon (icon 110 of
tools/make_state_icons.py), blue with its gold chip and a dark stripe, drawn
smooth at the icon theme's sizes. Writes <prefix>xicon<size>.png, the
files setup installs into the theme's hicolor folders.

    tools/make_desktop_icons.py OUTPUT_FOLDER [PREFIX]
"""
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
BLUE, EDGE, GOLD, GOLD_DARK, DARK = (0x1f, 0x5f, 0xa8), (0x17, 0x4a, 0x85), (0xd4, 0xaf, 0x37), \
    (0x9c, 0x7e, 0x1e), (0x12, 0x3a, 0x6b)
# Four samples a pixel in each direction: smooth edges without a library.
SAMPLES = 4


def inside_rounded(x, y, left, top, right, bottom, radius):
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """The card in a 16-unit square: None outside it."""
    if not inside_rounded(x, y, 0.5, 2.0, 15.5, 14.0, 1.4):
        return None
    if not inside_rounded(x, y, 1.0, 2.5, 15.0, 13.5, 1.0):
        return EDGE
    if inside_rounded(x, y, 2.5, 5.0, 7.0, 10.0, 0.7):
        # The chip's contact lines.
        if abs(y - 7.5) < 0.18 or abs(x - 4.75) < 0.18 and not (6.2 < y < 8.8):
            return GOLD_DARK
        return GOLD
    if 2.5 <= x < 13.5 and 11.0 <= y < 12.0:
        return DARK
    return BLUE


def pixels(size):
    rows = []
    unit = 16.0 / size
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) * unit, (py + (sy + 0.5) / SAMPLES) * unit)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            if a == 0:
                row += b"\0\0\0\0"
            else:
                row += bytes((r // a, g // a, b // a, 255 * a // (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + \
        chunk(b"IEND", b"")


def main(folder, prefix="vrn"):
    os.makedirs(folder, exist_ok=True)
    for size in SIZES:
        path = os.path.join(folder, "%sxicon%d.png" % (prefix, size))
        data = png(pixels(size))
        # Rewritten only when it changes, so the build does not install again.
        if not os.path.exists(path) or open(path, "rb").read() != data:
            with open(path, "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(*sys.argv[1:3])
