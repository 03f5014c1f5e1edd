"""What the image builders share: TLV heads, the ATR check byte and the
command line (every image into cards/, or one NAME to OUT, "-" standard
output)."""
import functools
import json
import os
import sys

CARDS = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "cards")


def tlv(tag, value):
    n = len(value)
    head = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else \
        bytes([0x82, n >> 8, n & 0xFF])
    return tag.to_bytes(max(1, (tag.bit_length() + 7) // 8), "big") + head + value


def with_tck(atr):
    return atr + bytes([functools.reduce(lambda a, b: a ^ b, atr[1:], 0)])


def write_images(builders):
    """builders: image name -> function returning the image."""
    names = [sys.argv[1]] if len(sys.argv) > 1 else list(builders)
    for name in names:
        text = json.dumps(builders[name](), indent=1) + "\n"
        out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(CARDS, name + ".json")
        if out == "-":
            sys.stdout.write(text)
        else:
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)
