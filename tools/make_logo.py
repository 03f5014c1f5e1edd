#!/usr/bin/env python3
"""Draws the product's logo, bitmap 133: the About box's picture and the
setup wizard's banner. Two cards of the product icon (the card of
tools/make_desktop_icons.py, blue with its gold chip and dark stripe), a
lighter one tilted behind the other, drawn smooth on white.

The one picture serves both windows: the About box leaves its white to the
dialog's background, the wizard draws it on its white header band, whose
height is the picture's. 56 pixels keep the band and the pages below it
clear of the buttons at the usual dialog fonts, and 76 leave the About
box's texts their room (the last four, white, keep the cards off the
wizard's edge). No pixel of the cards is pure white (that would show the
background through) or magenta.

    tools/make_logo.py OUTPUT_FOLDER     writes OUTPUT_FOLDER/bitmap/133.bmp
"""
import math
import os
import struct
import sys

# The icon's card, drawn in its 16-unit square.
from make_desktop_icons import SAMPLES, colour_at as icon_at

WIDTH, HEIGHT = 76, 56
WHITE = (0xff, 0xff, 0xff)
# The card in front at 3.5 pixels a unit, its top-left unit corner at (2, 4.5);
# the one behind smaller, lighter and tilted, centred at (46, 24).
FRONT_SCALE, FRONT_AT = 3.5, (2.0, 4.5)
BACK_SCALE, BACK_CENTRE, BACK_TILT = 3.0, (46.0, 24.0), math.radians(-14)


def front_card(x, y):
    return icon_at((x - FRONT_AT[0]) / FRONT_SCALE, (y - FRONT_AT[1]) / FRONT_SCALE)


def back_card(x, y):
    dx, dy = x - BACK_CENTRE[0], y - BACK_CENTRE[1]
    u = (dx * math.cos(BACK_TILT) - dy * math.sin(BACK_TILT)) / BACK_SCALE + 8.0
    v = (dx * math.sin(BACK_TILT) + dy * math.cos(BACK_TILT)) / BACK_SCALE + 8.0
    c = icon_at(u, v)
    # Lighter, as further away; never quite white.
    return None if c is None else tuple(min(0xf0, (3 * p + 2 * 0xff) // 5) for p in c)


def colour_at(x, y):
    return front_card(x, y) or back_card(x, y) or WHITE


def pixels():
    rows = []
    for py in range(HEIGHT):
        row = []
        for px in range(WIDTH):
            r = g = b = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    r, g, b = r + c[0], g + c[1], b + c[2]
            n = SAMPLES * SAMPLES
            colour = (r // n, g // n, b // n)
            # Only the background stays pure white: an edge pixel that rounds
            # to it would become a hole in the About box.
            if colour == WHITE and any(colour_at(px + (s + 0.5) / SAMPLES, py + (s + 0.5) / SAMPLES) != WHITE
                                       for s in range(SAMPLES)):
                colour = (0xfe, 0xfe, 0xfe)
            row.append(colour)
        rows.append(row)
    return rows


def bmp(rows):
    """A 24-bit bottom-up BMP, as the resource compiler embeds it."""
    stride = (WIDTH * 3 + 3) // 4 * 4
    body = b""
    for row in reversed(rows):
        line = b"".join(struct.pack("<BBB", c[2], c[1], c[0]) for c in row)
        body += line + b"\0" * (stride - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(body), 0, 0, 14 + len(info))
    return header + info + body


def main(folder):
    path = os.path.join(folder, "bitmap", "133.bmp")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = bmp(pixels())
    # Rewritten only when it changes, so the build does not embed again.
    if not os.path.exists(path) or open(path, "rb").read() != data:
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
