#!/usr/bin/python3
"""Writes passport_vectors.inc: chip transcripts for the ePassport driver's
unit tests, each starting right after the basic access control of the ICAO
Doc 9303 worked example (its session keys and send sequence counter). The
chip side is computed here with pycryptodome, independently of the suite.

    make_passport_vectors.py > passport_vectors.inc
"""
import hashlib

from Cryptodome.Cipher import DES, DES3


def parity(b):
    return bytes((x & 0xFE) | (bin(x & 0xFE).count("1") + 1) % 2 for x in b)


def derive(seed, c):
    return parity(hashlib.sha1(seed + c.to_bytes(4, "big")).digest()[:16])


def enc(k, d):
    return DES3.new(k + k[:8], DES3.MODE_CBC, iv=bytes(8)).encrypt(d)


def do87(cryptogram):
    n = len(cryptogram) + 1
    return b"\x87" + (bytes([n]) if n < 0x80 else bytes([0x81, n])) + b"\x01" + cryptogram


def pad(d):
    d = d + b"\x80"
    return d + bytes(-len(d) % 8)


def mac(k, d):
    d = pad(d)
    h = bytes(8)
    k1 = DES.new(k[:8], DES.MODE_ECB)
    for i in range(0, len(d), 8):
        h = k1.encrypt(bytes(a ^ b for a, b in zip(h, d[i:i + 8])))
    return k1.encrypt(DES.new(k[8:16], DES.MODE_ECB).decrypt(h))


MRZ = b"L898902C<369080619406236"
RND_ICC = bytes.fromhex("4608F91988702212")
RND_IFD = bytes.fromhex("781723860C06C226")
K_IFD = bytes.fromhex("0B795240CB7049B01C19B33E32804F0B")
K_ICC = bytes.fromhex("0B4F80323EB3191CB04970CB4052790B")
SEED = hashlib.sha1(MRZ).digest()[:16]
K_ENC, K_MAC = derive(SEED, 1), derive(SEED, 2)
SESSION = bytes(a ^ b for a, b in zip(K_IFD, K_ICC))
KS_ENC, KS_MAC = derive(SESSION, 1), derive(SESSION, 2)


class Chip:
    def __init__(self):
        self.ssc = int.from_bytes(RND_ICC[4:] + RND_IFD[4:], "big")
        self.steps = []

    def counter(self):
        self.ssc += 1
        return self.ssc.to_bytes(8, "big")

    def command(self, ins, p1, p2, clear=None, le=None):
        head = bytes([0x0C, ins, p1, p2])
        body = b""
        if clear is not None:
            body += do87(enc(KS_ENC, pad(clear)))
        if le is not None:
            body += bytes([0x97, 1, le])
        body += b"\x8e\x08" + mac(KS_MAC, self.counter() + pad(head) + body)
        return head + bytes([len(body)]) + body + b"\x00"

    def answer(self, data=None, sw=0x9000, cryptogram=None):
        body = b""
        if data is not None:
            body += do87(enc(KS_ENC, pad(data)))
        if cryptogram is not None:
            body += cryptogram
        body += b"\x99\x02" + sw.to_bytes(2, "big")
        body += b"\x8e\x08" + mac(KS_MAC, self.counter() + body)
        return body + sw.to_bytes(2, "big")

    def select(self, fid, sw=0x9000):
        self.steps.append((self.command(0xA4, 2, 0x0C, clear=bytes.fromhex(fid)), self.answer(sw=sw)))

    def read(self, offset, le, data, sw=0x9000, cryptogram=None):
        self.steps.append((self.command(0xB0, offset >> 8, offset & 0xFF, le=le),
                           self.answer(data, sw, cryptogram)))


def file_of(tag, length):
    content = bytes((i * 7 + 3) & 0xFF for i in range(length))
    if length < 0x80:
        head = bytes([tag, length])
    elif length < 0x100:
        head = bytes([tag, 0x81, length])
    else:
        head = bytes([tag, 0x82, length >> 8, length & 0xFF])
    return head + content


def scenarios():
    out = {}
    # EF.COM as in the worked example: the head, then 18 bytes.
    chip = Chip()
    com = bytes.fromhex("60145F0104303130365F36063034303030305C026175")
    chip.select("011E")
    chip.read(0, 4, com[:4])
    chip.read(4, 18, com[4:])
    out["Com"] = (chip.steps, com)
    # A file of 500 bytes: pieces of DF after the head.
    chip = Chip()
    big = file_of(0x75, 496)
    chip.select("0102")
    chip.read(0, 4, big[:4])
    for at in range(4, len(big), 0xDF):
        n = min(0xDF, len(big) - at)
        chip.read(at, n, big[at:at + n])
    out["Chunked"] = (chip.steps, big)
    # The TLV says 32 bytes, the file ends after 14: 6282 with the rest.
    chip = Chip()
    short = file_of(0x61, 0x20)[:14]
    chip.select("0101")
    chip.read(0, 4, short[:4])
    chip.read(4, 30, short[4:], sw=0x6282)
    out["EndOfFile"] = (chip.steps, short)
    # A DO'87 whose length runs past the answer (its MAC is right).
    chip = Chip()
    chip.select("0101")
    chip.read(0, 4, None, cryptogram=bytes.fromhex("873101") + bytes(8))
    out["LongCryptogram"] = (chip.steps, b"")
    # A piece answered with success but no data.
    chip = Chip()
    chip.select("0101")
    chip.read(0, 4, file_of(0x61, 0x10)[:4])
    chip.read(4, 0x0E, None)
    out["NoProgress"] = (chip.steps, b"")
    # A file longer than READ BINARY can address.
    chip = Chip()
    chip.select("0102")
    chip.read(0, 4, bytes.fromhex("75828001"))
    out["TooLong"] = (chip.steps, b"")
    # A protected 6A82 keeps the session: EF.COM is read next.
    chip = Chip()
    chip.select("0105", sw=0x6A82)
    chip.select("011E")
    chip.read(0, 4, com[:4])
    chip.read(4, 18, com[4:])
    out["MissingThenCom"] = (chip.steps, com)
    return out


def bac_answer_with_wrong_nonce():
    plain = bytes(8) + RND_IFD + K_ICC
    e = enc(K_ENC, plain)
    return e + mac(K_MAC, e)


def main():
    print("// Made by make_passport_vectors.py; do not edit.")
    for name, (steps, result) in scenarios().items():
        print(f"const PassportStep k{name}Steps[] = {{")
        for c, a in steps:
            print(f'    {{"{c.hex().upper()}", "{a.hex().upper()}"}},')
        print("};")
        print(f'const char k{name}Result[] = "{result.hex().upper()}";')
    print(f'const char kBacAnswerWrongNonce[] = "{bac_answer_with_wrong_nonce().hex().upper()}";')
    k = bytes.fromhex("7962D9ECE03D1ACD4C76089DCE131543")
    print(f'const char kMacOfEightBytes[] = "{mac(k, bytes(range(8))).hex().upper()}";')


main()
