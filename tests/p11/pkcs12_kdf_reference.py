#!/usr/bin/python3
"""RFC 7292 appendix B.2 with SHA-1, written from the RFC as a test oracle.

usage: pkcs12_kdf_reference.py ID SALT_HEX ITERATIONS LENGTH [PASSWORD_HEX]
The password (UTF-8 bytes in hex) becomes a BMPString with its terminator.
With --cut32 the BMPString is limited to 32 characters, terminator counted,
as the token file format requires. Prints the derived bytes in hex.
"""
import hashlib
import sys


def derive(password, ident, salt, iterations, n):
    u, v = 20, 64
    d = bytes([ident]) * v
    s = (salt * v)[: v * ((len(salt) + v - 1) // v)] if salt else b""
    p = (password * v)[: v * ((len(password) + v - 1) // v)] if password else b""
    i = bytearray(s + p)
    out = b""
    while True:
        a = hashlib.sha1(d + bytes(i)).digest()
        for _ in range(1, max(iterations, 1)):
            a = hashlib.sha1(a).digest()
        out += a
        if len(out) >= n:
            return out[:n]
        b = int.from_bytes((a * v)[:v], "big")
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j : j + v], "big") + b + 1) % (1 << (8 * v))
            i[j : j + v] = block.to_bytes(v, "big")


def main(argv):
    cut = "--cut32" in argv
    args = [a for a in argv if a != "--cut32"]
    ident, salt, iterations, n = int(args[0]), bytes.fromhex(args[1]), int(args[2]), int(args[3])
    text = bytes.fromhex(args[4]).decode("utf-8") if len(args) > 4 else ""
    password = (text + "\0").encode("utf-16-be") if text else b""
    if cut:
        password = password[:64]
    print(derive(password, ident, salt, iterations, n).hex())


if __name__ == "__main__":
    main(sys.argv[1:])
