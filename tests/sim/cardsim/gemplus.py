"""Gemplus GPK and GemXpresso cards.

GPK: SELECT answers the file's descriptor, 85 10 00 00 fid(2) type
record-length size(2) and three access words (update, write, read; for a
DF lock and create) 00 00, and for a named DF 84 and the name.  READ BINARY counts its offset in 4-byte words (P1 P2 = offset / 4),
UPDATE BINARY in bytes; the private-key commands have class BA:
BA A8 1C k (select key reference k, 4 bytes of key data), BA AC 00 00 (raw
RSA of the block with the selected key, nothing answered) and BA C0 00 00
(the result, Le = its length).

GemXpresso: the Gemplus PKI applet (the DF named A0 00 00 00 18 0C 00 00 01
63 42 00 answers its SELECT), byte offsets, MSE 22 41 B6 with 80 01 03 and
84 01 key reference, PSO 2A 90 A0 with 90 n DigestInfo (kept), PSO 2A 9E 9A
without data (PKCS #1 signature of that DigestInfo through GET RESPONSE).
"""

from . import fs
from .apdu import CardError, parse_tlvs, SW_WRONG_P1P2, SW_COND_USE, SW_WRONG_DATA, SW_CLA_NOT_SUPP, \
    SW_REF_NOT_FOUND
from .card import Card, Response
from .rsa import RsaOps

APPLET_AID = bytes.fromhex("A0000000180C000001634200")
CLA_KEY = 0xBA
CLA_INFO = 0x80
# GET INFO 80 C0 02 A4: the chip's record, its last byte the card's state
# (08: personalised, offsets of READ BINARY in words, no DSA).
CHIP_INFO = bytes.fromhex("3C0000000001000000000000" "08")


def access_word(condition):
    """A GPK access word: 0000 always, 4000 with the PIN's number in bits
    5-8 for one PIN, C000 never (anything else here)."""
    condition = condition or "always"
    for alt in condition.split("|"):
        alt = alt.strip()
        if alt == "always":
            return 0x0000
        if alt.startswith("pin:"):
            return 0x4000 | (int(alt[4:], 16) & 0x0F) << 4
    return 0xC000


class Gpk(Card):
    product = "gpk"
    # The core drops bit 10 of the class byte before comparing (chaining).
    classes = (0x00, CLA_KEY & ~0x10 & 0xFF, CLA_INFO)

    def process(self, raw):
        # The proprietary class 80 is GET INFO's only.
        if raw[:1] == bytes([CLA_INFO]) and raw[1:2] != b"\xC0":
            return SW_CLA_NOT_SUPP.to_bytes(2, "big")
        return super().process(raw)

    def __init__(self, image):
        super().__init__(image)
        self.commands[0xA8] = self.cmd_select_key
        self.commands[0xAC] = self.cmd_compute

    def reset(self):
        super().reset()
        self.private_key = None
        self.result = b""

    def fci(self, f, p2=0x00):
        if isinstance(f, fs.DF):
            kind, size, record, words = 0x38, f.free(), 0, (f.acl.get("lock", "never"), f.acl.get("create"))
        else:
            kind, record = self.file_type(f)
            size, words = f.allocated(), (f.acl.get("update"), f.acl.get("write"), f.acl.get("read"))
        access = b"".join(access_word(w).to_bytes(2, "big") for w in words).ljust(6, b"\0")
        descriptor = bytes(2) + f.fid.to_bytes(2, "big") + bytes([kind, record]) + size.to_bytes(2, "big") \
            + access + bytes(2)
        answer = bytes([0x85, len(descriptor)]) + descriptor
        if isinstance(f, fs.DF) and f.name:
            answer += bytes([0x84, len(f.name)]) + f.name
        return answer

    @staticmethod
    def file_type(f):
        if isinstance(f, fs.RecordEF):
            return {"linear-fixed": 0x02, "linear-variable": 0x04, "cyclic": 0x06}[f.structure], f.record_size
        return (0x11 if isinstance(f, fs.KeyEF) else 0x01), 0

    def read_offset(self, cmd):
        if cmd.p1 & 0x80:
            raise CardError(SW_WRONG_P1P2)
        return ((cmd.p1 << 8) | cmd.p2) * 4

    def cmd_select_key(self, cmd):
        if cmd.cla != CLA_KEY or cmd.p1 != 0x1C:
            raise CardError(SW_WRONG_P1P2)
        for f in self.mf.walk():
            if isinstance(f, fs.KeyEF) and f.key_ref == cmd.p2 and f.key is not None:
                self.private_key = f
                n = f.key.n.bit_length()
                return Response(bytes([0x01, cmd.p2, n >> 8, n & 0xFF]))
        raise CardError(SW_REF_NOT_FOUND)

    def cmd_compute(self, cmd):
        if cmd.cla != CLA_KEY or cmd.p1 or cmd.p2:
            raise CardError(SW_WRONG_P1P2)
        f = self.private_key
        if f is None:
            raise CardError(SW_COND_USE)
        self.check_access(f, "use")
        self.result = RsaOps(f.key).private(cmd.data) if len(cmd.data) == RsaOps(f.key).k else None
        if self.result is None:
            raise CardError(SW_WRONG_DATA)
        return None

    def cmd_get_response(self, cmd):
        if cmd.cla == CLA_INFO:
            if (cmd.p1, cmd.p2) != (0x02, 0xA4):
                raise CardError(SW_WRONG_P1P2)
            return Response(CHIP_INFO[:cmd.ne or len(CHIP_INFO)])
        if cmd.cla != CLA_KEY:
            return super().cmd_get_response(cmd)
        data, self.result = self.result, b""
        if not data:
            raise CardError(SW_COND_USE)
        ne = cmd.ne or 256
        if ne != len(data) and not cmd.wildcard_le:
            self.result = data
            raise CardError(0x6C00 | (len(data) & 0xFF))
        return self.hand_out(data, ne)


class GemXpresso(Card):
    product = "gemxpresso"

    def reset(self):
        super().reset()
        self.hash = None

    def cmd_pso(self, cmd):
        op = (cmd.p1 << 8) | cmd.p2
        if op == 0x90A0:
            values = dict(parse_tlvs(cmd.data))
            if 0x90 not in values or not values[0x90]:
                raise CardError(SW_WRONG_DATA)
            self.hash = values[0x90]
            return None
        if op == 0x9E9A and not cmd.data:
            f, alg = self.key_for(0xB6, "sign")
            if self.hash is None or alg != 0x03:
                raise CardError(SW_COND_USE)
            data, self.hash = self.hash, None
            return Response(RsaOps(f.key).sign(data, pad=True), via_get_response=True)
        return super().cmd_pso(cmd)
