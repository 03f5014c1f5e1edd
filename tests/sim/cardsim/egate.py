"""Cards of the Cryptoflex family: the eGate (ISO commands with CLA C0, the
proprietary ones with F0) and the Cryptoflex, which has the same commands
without creation, deletion and key generation.

Numbers are little-endian. Keys are records in two files of a directory:
0012 (private: length(2), key number + 1, p, q, q^-1 mod p, d mod p-1,
d mod q-1, each n/2 bytes) and 1012 (public: length(2), key number + 1,
modulus, 4-byte exponent); a record length of 00 00 closes a file.
SELECT answers `00 00 size(2) fid(2) type access(4) 01 03 keys(3)`, as the
CREATE FILE header has it.
"""

from Cryptodome.PublicKey import RSA

from . import fs
from .apdu import CardError, SW_WRONG_DATA, SW_WRONG_LENGTH, SW_NOT_FOUND, \
    SW_NO_MEMORY, SW_WRONG_P1P2, SW_REF_NOT_FOUND
from .card import Card, Pin, Response
from .rsa import generate

PRIVATE_KEYS, PUBLIC_KEYS = 0x0012, 0x1012
CHV_FILES = {0x0000: 1, 0x0100: 2}
# Access nibbles of the header and the conditions they stand for.
NIBBLE_TO_COND = {0x0: "always", 0x1: "pin:01", 0x2: "pin:02", 0x4: "key:01"}
COND_TO_NIBBLE = {v: k for k, v in NIBBLE_TO_COND.items()}


def le(x, n):
    return x.to_bytes(n, "little")


def records(data):
    """(offset, length, key number + 1) of each record of a key file."""
    out, i = [], 0
    while i + 3 <= len(data):
        n = int.from_bytes(data[i:i + 2], "big")
        if n < 3 or i + n > len(data):
            break
        out.append((i, n, data[i + 2]))
        i += n
    return out


def private_record(key, number):
    n = (key.n.bit_length() + 7) // 8
    h = n // 2
    parts = (key.p, key.q, pow(key.q, -1, key.p), key.d % (key.p - 1), key.d % (key.q - 1))
    body = bytes([number + 1]) + b"".join(le(x, h) for x in parts)
    return (len(body) + 2).to_bytes(2, "big") + body


def public_record(key, number):
    n = (key.n.bit_length() + 7) // 8
    body = bytes([number + 1]) + le(key.n, n) + le(key.e, 4)
    return (len(body) + 2).to_bytes(2, "big") + body


def key_files(keys, room=2):
    """Contents of 0012 and 1012 for a list of keys, with room for `room`
    records of the largest one each."""
    priv = b"".join(private_record(k, i) for i, k in enumerate(keys))
    pub = b"".join(public_record(k, i) for i, k in enumerate(keys))
    n = max((k.n.bit_length() + 7) // 8 for k in keys)
    return (priv + bytes(3), room * (5 * (n // 2) + 3) + 4,
            pub + bytes(3), room * (n + 7) + 4)


def key_from_files(priv, pub, number):
    """The RSA key the two files hold for a key number, every component
    checked against the others; None when either record is missing."""
    pr = [r for r in records(priv) if r[2] == number + 1]
    pu = [r for r in records(pub) if r[2] == number + 1]
    if not pr or not pu:
        return None
    off, n, _ = pu[0]
    rec = pub[off:off + n]
    modulus = int.from_bytes(rec[3:n - 4], "little")
    e = int.from_bytes(rec[n - 4:n], "little")
    off, n, _ = pr[0]
    rec = priv[off:off + n]
    h = (n - 3) // 5
    p, q, u, dp, dq = (int.from_bytes(rec[3 + i * h:3 + (i + 1) * h], "little") for i in range(5))
    if p * q != modulus:
        raise CardError(0x6F00)
    d = pow(e, -1, (p - 1) * (q - 1))
    if dp != d % (p - 1) or dq != d % (q - 1) or u != pow(q, -1, p):
        raise CardError(0x6F00)
    return RSA.construct((modulus, e, d, p, q))


class Egate(Card):
    product = "egate"
    # The core drops bit 10 of the class byte before comparing (chaining),
    # which makes F0 E0.
    classes = (0x00, 0xC0, 0xF0 & ~0x10 & 0xFF)
    t0_case4 = True
    # What the product offers beyond reading, PINs and RSA.
    manages_files = True

    def __init__(self, image):
        super().__init__(image)
        self.commands.update({0x2A: self.cmd_verify_key, 0x88: self.cmd_internal_authenticate})
        if self.manages_files:
            self.commands.update({0xA8: self.cmd_directory, 0x46: self.cmd_generate})
        else:
            for ins in (0xE0, 0xE4, 0x2C):
                self.commands.pop(ins, None)
        for ins in (0x22, 0x82, 0xCA, 0x44, 0x0E, 0xB2, 0xDC, 0xE2):
            self.commands.pop(ins, None)
        self.commands[0x22] = self.cmd_logout_all

    def cmd_logout_all(self, cmd):
        """LOGOUT ALL F0 22 07 00: every PIN and key presented is forgotten."""
        if cmd.cla != 0xF0 or (cmd.p1, cmd.p2) != (0x07, 0x00):
            raise CardError(SW_WRONG_P1P2)
        self.verified.clear()
        self.authenticated.clear()
        return None

    def reset(self):
        super().reset()
        self.listing = 0

    # ----- selection -------------------------------------------------------
    def access_bytes(self, f):
        """The four condition and three key-number bytes of a header."""
        def nib(op):
            return COND_TO_NIBBLE.get(f.acl.get(op, "always").split("|")[0].strip(), 0xF)
        if isinstance(f, fs.DF):
            pairs = (("create", "create"), ("create", "delete"), ("always", "always"))
        else:
            pairs = (("read", "update"), ("read", "update"), ("update", "delete"))
        conds = bytes([0] + [(nib(a) << 4) | nib(b) for a, b in pairs])
        keys = bytes((0x10 if nib(a) == 4 else 0) | (1 if nib(b) == 4 else 0) for a, b in pairs)
        return conds, keys

    def fci(self, f, p2=0x00):
        size = f.free() if isinstance(f, fs.DF) else f.allocated()
        conds, keys = self.access_bytes(f)
        return (b"\x00\x00" + size.to_bytes(2, "big") + f.fid.to_bytes(2, "big")
                + (b"\x38" if isinstance(f, fs.DF) else b"\x01") + conds + b"\x01\x03" + keys)

    def cmd_select(self, cmd):
        if cmd.p1 != 0x00 or len(cmd.data) != 2:
            raise CardError(SW_WRONG_P1P2)
        rsp = super().cmd_select(cmd)
        self.listing = 0
        return rsp

    # ----- files ---------------------------------------------------------------
    def cmd_update_binary(self, cmd):
        f = self.current_ef
        if isinstance(f, fs.SecEF):
            self.check_access(f, "update")
            self.write_binary(f, self.offset_of(cmd), cmd.data)
            self.sync_chv(f)
            return None
        return super().cmd_update_binary(cmd)

    def sync_chv(self, f):
        """A CHV file's PIN (bytes 3 to 10) and unblocking code (13 to 20)."""
        ref = CHV_FILES.get(f.fid)
        if ref is None or f.size < 21:
            return
        old = self.pins.get(ref)
        pin = Pin({"ref": f"{ref:02X}", "value": bytes(f.data[3:11]).hex(),
                   "puk": bytes(f.data[13:21]).hex(), "max_tries": old.max_tries if old else 3})
        self.pins[ref] = pin

    def parse_create(self, data):
        if len(data) != 16:
            raise CardError(SW_WRONG_LENGTH)
        size = int.from_bytes(data[2:4], "big")
        fid = int.from_bytes(data[4:6], "big")

        def cond(byte, high):
            nibble = (byte >> 4) if high else (byte & 0x0F)
            return NIBBLE_TO_COND.get(nibble, "never")
        if data[6] == 0x38:
            return fs.DF(fid, size=size, acl={"create": cond(data[9], True),
                                               "delete": cond(data[9], False)})
        acl = {"read": cond(data[8], True), "update": cond(data[8], False),
               "delete": cond(data[10], False)}
        if fid in CHV_FILES or fid == PRIVATE_KEYS:
            acl["use"] = acl["update"]
            return fs.SecEF(fid, size=size, acl=acl)
        return fs.TransparentEF(fid, size=size, acl=acl)

    def sw_exists(self, existing):
        return 0x6981 if isinstance(existing, fs.DF) else 0x6A89

    def cmd_delete_file(self, cmd):
        if len(cmd.data) != 2:
            raise CardError(SW_WRONG_DATA)
        return super().cmd_delete_file(cmd)

    def cmd_directory(self, cmd):
        kids = self.current_df.children
        if self.listing >= len(kids):
            raise CardError(SW_NOT_FOUND)
        f = kids[self.listing]
        self.listing += 1
        size = f.free() if isinstance(f, fs.DF) else f.allocated()
        return Response(size.to_bytes(2, "big") + f.fid.to_bytes(2, "big")
                        + (b"\x38" if isinstance(f, fs.DF) else b"\x01") + bytes(11))

    # ----- PINs and the officer's key ---------------------------------------------
    def cmd_verify_key(self, cmd):
        key = self.auth_keys.get(cmd.p2)
        if cmd.cla & 0xF0 != 0xF0 or key is None:
            raise CardError(SW_REF_NOT_FOUND)
        if cmd.data != key.value:
            self.authenticated.discard(key.ref)
            raise CardError(0x6300)
        self.authenticated.add(key.ref)

    # ----- keys -----------------------------------------------------------------------
    def key_files_here(self):
        priv = self.current_df.child(PRIVATE_KEYS)
        pub = self.current_df.child(PUBLIC_KEYS)
        if priv is None or pub is None:
            raise CardError(SW_NOT_FOUND)
        return priv, pub

    def cmd_internal_authenticate(self, cmd):
        priv, pub = self.key_files_here()
        self.check_access(priv, "use")
        key = key_from_files(bytes(priv.data), bytes(pub.data), cmd.p2)
        if key is None:
            raise CardError(SW_REF_NOT_FOUND)
        k = (key.n.bit_length() + 7) // 8
        if len(cmd.data) != k:
            raise CardError(SW_WRONG_LENGTH)
        c = int.from_bytes(cmd.data, "little")
        if c >= key.n:
            raise CardError(SW_WRONG_DATA)
        # CRT from the record's own components, checked with the exponent.
        m1, m2 = pow(c, key.d % (key.p - 1), key.p), pow(c, key.d % (key.q - 1), key.q)
        m = m2 + ((pow(key.q, -1, key.p) * (m1 - m2)) % key.p) * key.q
        if pow(m, key.e, key.n) != c:
            raise CardError(0x6F00)
        return self.rsa_answer(cmd, le(m, k))

    def rsa_answer(self, cmd, result):
        return Response(result, via_get_response=True)

    @staticmethod
    def put_record(f, record, number):
        data = bytes(f.data)
        recs = records(data)
        for off, n, num in recs:
            if num == number + 1:
                if n != len(record):
                    raise CardError(SW_WRONG_DATA)
                f.data[off:off + n] = record
                return
        end = recs[-1][0] + recs[-1][1] if recs else 0
        if end + len(record) + 3 > f.size:
            raise CardError(SW_NO_MEMORY)
        f.data[end:end + len(record) + 3] = record + bytes(3)

    def cmd_generate(self, cmd):
        if cmd.p1 & 0xC0 != 0xC0 or len(cmd.data) != 4:
            raise CardError(SW_WRONG_P1P2 if len(cmd.data) == 4 else SW_WRONG_LENGTH)
        priv, pub = self.key_files_here()
        self.check_access(priv, "update")
        number = cmd.p1 & 0x0F
        bits = (cmd.p2 or 256) * 8
        e = int.from_bytes(cmd.data, "little")
        if e < 3 or e % 2 == 0:
            raise CardError(SW_WRONG_DATA)
        key = generate(bits, e)
        self.put_record(priv, private_record(key, number), number)
        self.put_record(pub, public_record(key, number), number)
        return Response(le(key.n, bits // 8), via_get_response=True)


class Cryptoflex(Egate):
    """The Cryptoflex: no creation, deletion or generation; INTERNAL
    AUTHENTICATE answers at once when it is given an Le (T=1), else 61xx."""
    product = "cryptoflex"
    manages_files = False

    def rsa_answer(self, cmd, result):
        return Response(result)

    def cmd_internal_authenticate(self, cmd):
        if cmd.p2 != 0x00:
            raise CardError(SW_WRONG_P1P2)
        return super().cmd_internal_authenticate(cmd)
