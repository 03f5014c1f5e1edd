"""Writes the XPCOM type library of the browser plug-in's scriptable peer:
nsISupports (without a description) and nsvrnplg with its six methods.

    make_xpt.py OUTPUT

The file (version 1.2, all numbers big-endian):
  header      "XPCOM\\nTypeLib\\r\\n\\x1a", major 1, minor 2, u16 interface count,
              u32 file length, u32 offset of the interface directory, u32
              offset of the data pool (both from the file's start), then the
              annotations (one byte 0x80: the last, empty)
  directory   per interface, sorted by id: the id (u32, u16, u16, 8 bytes),
              u32 name, u32 name space, u32 descriptor
  data pool   names (NUL-terminated) and descriptors; offsets into the pool
              count from 1 (0 is none)
  descriptor  u16 parent (directory index from 1), u16 method count, the
              methods, u16 constant count, u8 flags (0x80 scriptable)
  method      u8 flags, u32 name, u8 argument count, the arguments, the result
  parameter   u8 flags (0x80 in, 0x40 out, 0x20 retval), u8 type (0x80
              pointer; tags: 2 int32, 6 uint32, 16 string)
"""
import struct
import sys

MAGIC = b"XPCOM\nTypeLib\r\n\x1a"
IN, OUT, RETVAL = 0x80, 0x40, 0x20
INT32, UINT32, STRING = 2, 6, 0x80 | 16
SCRIPTABLE = 0x80

NSISUPPORTS = (0x00000000, 0x0000, 0x0000, bytes([0xC0, 0, 0, 0, 0, 0, 0, 0x46]))
NSVRNPLG = (0xE4B19D27, 0x3C60, 0x4F1A, bytes([0x8D, 0x92, 0xA6, 0xF0, 0x7E, 0x31, 0xC9, 0x45]))

METHODS = [
    ("GetProperty", [(IN, STRING), (OUT | RETVAL, STRING)]),
    ("SetProperty", [(IN, STRING), (IN, STRING)]),
    ("EnumProperty", [(IN, STRING), (IN, STRING), (OUT | RETVAL, STRING)]),
    ("Invoke", [(IN, STRING), (OUT | RETVAL, INT32)]),
    ("SetBuffer", [(IN, STRING)]),
    ("Sign", [(OUT | RETVAL, INT32)]),
]


class Pool:
    def __init__(self):
        self.data = bytearray()

    def add(self, blob):
        offset = len(self.data) + 1
        self.data += blob
        return offset

    def text(self, name):
        return self.add(name.encode() + b"\0")


def build():
    pool = Pool()
    names = {name: pool.text(name) for name in ("nsISupports", "nsvrnplg")}
    method_names = {name: pool.text(name) for name, _ in METHODS}
    descriptor = bytearray(struct.pack(">HH", 1, len(METHODS)))
    for name, parameters in METHODS:
        descriptor += struct.pack(">BIB", 0, method_names[name], len(parameters))
        for flags, kind in parameters:
            descriptor += struct.pack(">BB", flags, kind)
        descriptor += struct.pack(">BB", 0, UINT32)  # the nsresult
    descriptor += struct.pack(">HB", 0, SCRIPTABLE)
    described = pool.add(bytes(descriptor))

    header_length = len(MAGIC) + 2 + 2 + 4 + 4 + 4 + 1
    entries = [(NSISUPPORTS, names["nsISupports"], 0), (NSVRNPLG, names["nsvrnplg"], described)]
    directory = bytearray()
    for (m0, m1, m2, m3), name, desc in entries:
        directory += struct.pack(">IHH", m0, m1, m2) + m3 + struct.pack(">III", name, 0, desc)
    data_pool = header_length + len(directory)
    length = data_pool + len(pool.data)
    header = MAGIC + struct.pack(">BBHIII", 1, 2, len(entries), length, header_length, data_pool) + b"\x80"
    return header + bytes(directory) + bytes(pool.data)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(build())
