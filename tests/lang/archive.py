#!/usr/bin/python3
"""An independent reader and writer of the resource archive behind a file.

archive.py write FILE   appends a fixed archive (replacing none) to FILE
archive.py dump FILE    prints one line per entry: type id name language length sum
"""
import struct
import sys

ARCHIVE = b"VRNRSRC1"
TRAILER = b"VRNRTRLR"


def dump(path):
    data = open(path, "rb").read()
    if len(data) < 24 or data[-8:] != TRAILER:
        sys.exit("no trailer")
    offset, length = struct.unpack("<QQ", data[-24:-8])
    if offset + length + 24 != len(data):
        sys.exit("trailer does not fit")
    archive = data[offset:offset + length]
    if archive[:8] != ARCHIVE:
        sys.exit("bad magic")
    (count,) = struct.unpack_from("<I", archive, 8)
    pos = 12
    for _ in range(count):
        rtype, lang, rid, nlen = struct.unpack_from("<HHIH", archive, pos)
        pos += 10
        name = archive[pos:pos + nlen].decode()
        pos += nlen
        (dlen,) = struct.unpack_from("<I", archive, pos)
        pos += 4
        body = archive[pos:pos + dlen]
        pos += dlen
        print(rtype, rid, name or "-", "0x%04x" % lang, dlen, sum(body))
    if pos != len(archive):
        sys.exit("trailing bytes")


def entry(rtype, lang, rid, name, body):
    n = name.encode()
    return struct.pack("<HHIH", rtype, lang, rid, len(n)) + n + struct.pack("<I", len(body)) + body


def write(path):
    entries = [
        entry(6, 0x400, 100, "", "Python Marke".encode()),
        entry(6, 0x415, 2003, "", "Operacja anulowana.".encode()),
        entry(2, 0x400, 133, "", b"BM-python-bitmap"),
        entry(10, 0x400, 123, "", b"[Trace]\nFile=x\n"),
    ]
    archive = ARCHIVE + struct.pack("<I", len(entries)) + b"".join(entries)
    with open(path, "r+b") as f:
        f.seek(0, 2)
        offset = f.tell()
        f.write(archive + struct.pack("<QQ", offset, len(archive)) + TRAILER)


if __name__ == "__main__":
    {"write": write, "dump": dump}[sys.argv[1]](sys.argv[2])
