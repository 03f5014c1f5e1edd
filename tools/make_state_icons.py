#!/usr/bin/env python3
"""Writes the brand's product and state icons (main/host/res/icon/): 110 the
product (16 and 32 pixels), 123 to 127 the five frames of the animation
while certificates are read, 116 paused. A card with its chip; the frames
move a light along the card, the paused icon is grey with two bars.

    tools/make_state_icons.py OUTPUT_FOLDER
"""
import os
import struct
import sys

BLUE, DARK, GOLD, WHITE, GREY = (0x1f, 0x5f, 0xa8), (0x12, 0x3a, 0x6b), (0xd4, 0xaf, 0x37), (0xff, 0xff, 0xff), \
    (0x80, 0x80, 0x80)


def card(size, body, light=None, paused=False):
    s = size / 16.0
    pixels = [[None] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            if 2 * s <= y < 14 * s and 0 <= x < size:
                corner = (x < s or x >= size - s) and (y < 3 * s or y >= 13 * s)
                if not corner:
                    pixels[y][x] = body
            if 2 * s <= y < 14 * s and (x < s * 0.5 or x >= size - s * 0.5):
                pixels[y][x] = None
    for y in range(int(5 * s), int(10 * s)):
        for x in range(int(2.5 * s), int(7 * s)):
            pixels[y][x] = GREY if paused else GOLD
    for y in range(int(11 * s), int(12 * s)):
        for x in range(int(2.5 * s), int(13.5 * s)):
            pixels[y][x] = DARK if not paused else (0x60, 0x60, 0x60)
    if light is not None:
        for y in range(int(5 * s), int(9 * s)):
            for x in range(int((8 + light) * s), int((9.5 + light) * s)):
                if x < size:
                    pixels[y][x] = WHITE
    if paused:
        for y in range(int(4 * s), int(10 * s)):
            for bar in (9, 12):
                for x in range(int(bar * s), int((bar + 1.5) * s)):
                    pixels[y][x] = WHITE
    return pixels


def image(pixels):
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4, 0, 0, 0, 0)
    body = b""
    for row in reversed(pixels):
        for p in row:
            body += struct.pack("<BBBB", p[2], p[1], p[0], 255) if p else b"\0\0\0\0"
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    return header + body + mask


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for pixels in images:
        data = image(pixels)
        size = len(pixels)
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    return out + b"".join(blobs)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    icons = {110: [card(16, BLUE), card(32, BLUE)], 116: [card(16, GREY, paused=True)]}
    for frame in range(5):
        icons[123 + frame] = [card(16, BLUE, light=frame)]
    for number, images in icons.items():
        with open(os.path.join(folder, "%d.ico" % number), "wb") as f:
            f.write(ico(images))


if __name__ == "__main__":
    main(sys.argv[1])
