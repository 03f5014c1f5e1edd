#!/usr/bin/python3
"""Rewrites a DER PFX (stdin) in BER (stdout): the PFX, its authSafe
ContentInfo and [0] get indefinite lengths and the authSafe OCTET STRING
becomes constructed, 24 80 04 .. 04 .. 00 00, in pieces of PIECE bytes
(argument, default 100)."""
import sys


def tlv(data, pos):
    tag = data[pos]
    first = data[pos + 1]
    if first < 0x80:
        return tag, pos + 2, first
    n = first & 0x7F
    return tag, pos + 2 + n, int.from_bytes(data[pos + 2 : pos + 2 + n], "big")


def head(tag, length):
    if length < 0x80:
        return bytes([tag, length])
    b = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b


def main():
    piece = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    data = sys.stdin.buffer.read()
    _, start, length = tlv(data, 0)
    end = start + length
    _, vstart, vlength = tlv(data, start)
    version = data[start : vstart + vlength]
    _, cstart, clength = tlv(data, vstart + vlength)
    mac = data[cstart + clength : end]
    _, ostart, olength = tlv(data, cstart)
    oid = data[cstart : ostart + olength]
    _, a0start, a0length = tlv(data, ostart + olength)
    _, sstart, slength = tlv(data, a0start)
    content = data[sstart : sstart + slength]
    pieces = b"".join(head(0x04, len(content[i : i + piece])) + content[i : i + piece]
                      for i in range(0, len(content), piece))
    octets = b"\x24\x80" + pieces + b"\x00\x00"
    info = b"\x30\x80" + oid + b"\xa0\x80" + octets + b"\x00\x00" + b"\x00\x00"
    sys.stdout.buffer.write(b"\x30\x80" + version + info + mac + b"\x00\x00")


if __name__ == "__main__":
    main()
