"""An ICAO Doc 9303 travel-document chip: the logical data structure
application with basic access control and secure messaging.

SELECT by name (CLA 00) picks the application, GET CHALLENGE gives RND.ICC,
EXTERNAL AUTHENTICATE takes E.IFD || M.IFD made with the keys derived from
the MRZ key data (product_data "mrz") and answers E.ICC || M.ICC. After that
every command comes with CLA 0C: DO'87 (the cryptogram of the data), DO'97
(Le) and DO'8E (the retail MAC over SSC, the padded header and the data
objects); answers carry DO'87, DO'99 (the status) and DO'8E. A command whose
MAC does not check, or one without secure messaging once the session is up,
ends the session (6988 / 6987). The LDS files are readable only through a
session.

The cryptography here is pycryptodome's, never the suite's.
"""

import hashlib
import os

from Cryptodome.Cipher import DES, DES3

from .apdu import CardError, Command, SW_SEC_STATUS, SW_WRONG_DATA, SW_WRONG_LENGTH, SW_WRONG_P1P2
from .card import Card, Response

CLA_SM = 0x0C
SW_SM_MISSING = 0x6987
SW_SM_WRONG = 0x6988


def parity(key):
    return bytes((b & 0xFE) | (bin(b & 0xFE).count("1") + 1) % 2 for b in key)


def derive(seed, counter):
    return parity(hashlib.sha1(seed + counter.to_bytes(4, "big")).digest()[:16])


def pad(data):
    data = data + b"\x80"
    return data + bytes(-len(data) % 8)


def unpad(data):
    end = data.rstrip(b"\x00")
    if not end.endswith(b"\x80"):
        raise CardError(SW_WRONG_DATA)
    return end[:-1]


def encrypt(key, data):
    return DES3.new(key + key[:8], DES3.MODE_CBC, iv=bytes(8)).encrypt(data)


def decrypt(key, data):
    return DES3.new(key + key[:8], DES3.MODE_CBC, iv=bytes(8)).decrypt(data)


def retail_mac(key, data):
    """ISO/IEC 9797-1 MAC algorithm 3, padding method 2."""
    data = pad(data)
    first = DES.new(key[:8], DES.MODE_ECB)
    h = bytes(8)
    for i in range(0, len(data), 8):
        h = first.encrypt(bytes(a ^ b for a, b in zip(h, data[i:i + 8])))
    return first.encrypt(DES.new(key[8:16], DES.MODE_ECB).decrypt(h))


def do(tag, value):
    n = len(value)
    head = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82]) + n.to_bytes(2, "big")
    return bytes([tag]) + head + value


def data_objects(data):
    """{tag: value} of a sequence of one-byte-tag data objects."""
    out, i = {}, 0
    while i < len(data):
        if i + 2 > len(data):
            raise CardError(SW_SM_WRONG)
        tag, n, i = data[i], data[i + 1], i + 2
        if n == 0x81:
            n, i = data[i], i + 1
        elif n == 0x82:
            n, i = int.from_bytes(data[i:i + 2], "big"), i + 2
        if i + n > len(data):
            raise CardError(SW_SM_WRONG)
        out[tag] = data[i:i + n]
        i += n
    return out


class Passport(Card):
    product = "passport"
    classes = (0x00, CLA_SM)

    def __init__(self, image):
        super().__init__(image)
        mrz = self.extra.get("mrz", "")
        seed = hashlib.sha1(mrz.encode("ascii")).digest()[:16]
        self.k_enc, self.k_mac = derive(seed, 1), derive(seed, 2)
        self.commands[0x82] = self.cmd_mutual_authenticate

    def reset(self):
        super().reset()
        self.session = None  # (ks_enc, ks_mac); the counter is self.ssc

    def condition_met(self, cond):
        if cond == "sm":
            return self.session is not None
        return super().condition_met(cond)

    def process(self, raw):
        cla = raw[0] if raw else 0
        # GET RESPONSE hands out an answer that is protected already, with
        # or without the secure-messaging class.
        if len(raw) >= 2 and raw[1] == 0xC0:
            return super().process(bytes([0x00]) + bytes(raw[1:]))
        if cla & 0x0C == CLA_SM and len(raw) >= 4:
            return self.process_secure(raw)
        # Any other plain command ends a session.
        if self.session is not None:
            self.session = None
            return SW_SM_MISSING.to_bytes(2, "big")
        return super().process(raw)

    # ----- basic access control ----------------------------------------------
    def cmd_mutual_authenticate(self, cmd):
        if cmd.p1 or cmd.p2:
            raise CardError(SW_WRONG_P1P2)
        if len(cmd.data) != 40:
            raise CardError(SW_WRONG_LENGTH)
        rnd_icc, self.challenge = self.challenge, None
        if rnd_icc is None or len(rnd_icc) != 8:
            raise CardError(0x6985)
        e_ifd, m_ifd = cmd.data[:32], cmd.data[32:]
        if retail_mac(self.k_mac, e_ifd) != m_ifd:
            raise CardError(0x6300)
        clear = decrypt(self.k_enc, e_ifd)
        rnd_ifd, echoed, k_ifd = clear[:8], clear[8:16], clear[16:]
        if echoed != rnd_icc:
            raise CardError(0x6300)
        k_icc = os.urandom(16)
        e_icc = encrypt(self.k_enc, rnd_icc + rnd_ifd + k_icc)
        seed = bytes(a ^ b for a, b in zip(k_ifd, k_icc))
        self.session = (derive(seed, 1), derive(seed, 2))
        self.ssc = int.from_bytes(rnd_icc[4:] + rnd_ifd[4:], "big")
        return Response(e_icc + retail_mac(self.k_mac, e_icc))

    # ----- secure messaging ---------------------------------------------------
    def next_ssc(self):
        self.ssc = (self.ssc + 1) % (1 << 64)
        return self.ssc.to_bytes(8, "big")

    def process_secure(self, raw):
        if self.session is None:
            return SW_SM_MISSING.to_bytes(2, "big")
        ks_enc, ks_mac = self.session
        try:
            cmd = Command(raw)
            objects = data_objects(cmd.data)
            mac = objects.get(0x8E)
            covered = cmd.data[:len(cmd.data) - 10] if mac is not None else b""
            if mac is None or cmd.data[-10:-8] != b"\x8E\x08" or \
                    retail_mac(ks_mac, self.next_ssc() + pad(raw[:4]) + covered) != mac:
                raise CardError(SW_SM_WRONG)
            data = b""
            if 0x87 in objects:
                value = objects[0x87]
                if not value or value[0] != 0x01 or (len(value) - 1) % 8:
                    raise CardError(SW_SM_WRONG)
                data = unpad(decrypt(ks_enc, value[1:]))
            inner = bytes([0x00, cmd.ins, cmd.p1, cmd.p2])
            if data:
                inner += bytes([len(data)]) + data
            if 0x97 in objects:
                inner += objects[0x97][-1:] or b"\x00"
        except CardError as e:
            self.session = None
            return e.sw.to_bytes(2, "big")
        answer = super().process(inner)
        # The inner answer is whole here: collect what a T=0 card would
        # have handed out through GET RESPONSE.
        while len(answer) == 2 and answer[0] == 0x61:
            answer = super().process(bytes([0x00, 0xC0, 0x00, 0x00, answer[1]]))
        body, sw = answer[:-2], answer[-2:]
        out = do(0x87, b"\x01" + encrypt(ks_enc, pad(body))) if body else b""
        out += do(0x99, sw)
        out += do(0x8E, retail_mac(ks_mac, self.next_ssc() + out))
        return self.deliver(cmd, Response(out))
