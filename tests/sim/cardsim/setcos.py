"""SetCOS cards: the 4.4 generation (its FCI dialect, security attributes
and own commands) here, the generic 3.4, 4.3 and 5.0 generations in
setcos_generic.py; what both share is in `SetCosBase`."""

from Cryptodome.PublicKey import RSA

from . import fs
from .apdu import CardError, tlv, parse_tlvs, SW_WRONG_DATA, SW_WRONG_P1P2, \
    SW_NO_EF, SW_SEC_STATUS, SW_REF_NOT_FOUND, SW_COND_USE
from .card import Card, Response, AuthKey, Pin
from .rsa import generate

# Operation bits of the security attributes, per kind of file.
EF_OPS = {"read": 0x01, "update": 0x06, "delete": 0x40}
DF_OPS = {"delete_child": 0x01, "create": 0x06, "delete": 0x40}
SEC_OPS = {"update": 0x02, "delete": 0x40}
KEY_INS = {0x46: "generate", 0x2A: "use", 0xCA: "read_public"}


def cond_from_card(kind, code=None):
    if kind == 0x01:
        return "always"
    if kind == 0x02:
        return f"pin:{code:02X}"
    if kind == 0x22:
        return f"key:{code & 0x1F:02X}"
    raise CardError(SW_WRONG_DATA)


def cond_to_card(cond):
    """(kind, code) of the first alternative of a neutral condition, or None."""
    alt = cond.split("|")[0].strip()
    if alt == "always":
        return 0x01, None
    if alt.startswith("pin:"):
        return 0x02, int(alt[4:], 16)
    if alt.startswith("key:"):
        return 0x22, 0x20 | int(alt[4:], 16)
    return None


def ops_for(f):
    if isinstance(f, fs.DF):
        return DF_OPS
    if isinstance(f, fs.SecEF):
        return SEC_OPS
    return EF_OPS


class SetCosBase(Card):
    """What every SetCOS generation answers alike."""
    t0_case4 = True

    def __init__(self, image):
        super().__init__(image)
        self.commands[0xAA] = self.cmd_list_files
        # Answer the next SELECT with 6Cxx (its data kept for GET RESPONSE),
        # as some cards do for a case-4 command without the right Le.
        self.select_6c = bool(image.get("select_6c", False))

    def to_image(self):
        d = super().to_image()
        if self.select_6c:
            d["select_6c"] = True
        return d

    def cmd_select(self, cmd):
        rsp = super().cmd_select(cmd)
        if self.select_6c and rsp.data:
            self.select_6c = False
            self.pending = rsp.data
            return (0x6C00 | (len(rsp.data) & 0xFF)).to_bytes(2, "big")
        return rsp

    def current_key_file(self):
        f = self.current_ef
        if not isinstance(f, fs.KeyEF):
            raise CardError(SW_NO_EF)
        return f

    # ----- LIST FILES ---------------------------------------------------------
    def cmd_list_files(self, cmd):
        if cmd.p1 != 0x00 or cmd.p2 not in (0x00, 0x01):
            raise CardError(SW_WRONG_P1P2)
        want_df = cmd.p2 == 0x01
        fids = b"".join(c.fid.to_bytes(2, "big") for c in self.current_df.children
                        if isinstance(c, fs.DF) == want_df)
        return Response(fids, via_get_response=True)


class SetCos44(SetCosBase):
    product = "setcos44"
    classes = (0x00,)

    def __init__(self, image):
        super().__init__(image)
        self.commands.update({0x46: self.cmd_create_key, 0xDA: self.cmd_put_data})

    # ----- file control information -------------------------------------------
    def fci(self, f, p2=0x00):
        """Always the card's own 6F template, whatever P2 asks for."""
        size = f.free() if isinstance(f, fs.DF) else f.allocated()
        body = tlv(0x81, size.to_bytes(2, "big"))
        body += tlv(0x82, self.descriptor(f))
        body += tlv(0x83, f.fid.to_bytes(2, "big"))
        if isinstance(f, fs.DF) and f.name:
            body += tlv(0x84, f.name)
        body += tlv(0x86, self.encode_rules(f))
        lcs = 0x01 if f.lcs == fs.CREATION else (
            0x07 if isinstance(f, (fs.DF, fs.KeyEF)) else 0x05)
        body += tlv(0x8A, bytes([lcs]))
        return tlv(0x6F, body)

    def descriptor(self, f):
        if isinstance(f, fs.DF):
            return b"\x38"
        if isinstance(f, fs.SecEF):
            return bytes([0x0A, 0x41, 0x00, 0x1C, 0x02])
        return super().descriptor(f)

    def encode_rules(self, f):
        out = b""
        if isinstance(f, fs.KeyEF):
            by_cond = {}
            for ins, op in KEY_INS.items():
                by_cond.setdefault(f.acl.get(op, "always"), []).append(ins)
            for cond, ins_list in by_cond.items():
                kc = cond_to_card(cond)
                if kc is None:
                    continue
                body = bytes([kc[0]]) + bytes(ins_list)
                if kc[1] is not None:
                    body += bytes([kc[1]])
                out += bytes([0x80 | len(body)]) + body
            return out
        for op, mask in ops_for(f).items():
            kc = cond_to_card(f.acl.get(op, "always"))
            if kc is None:
                continue
            out += bytes([kc[0], mask]) + (bytes([kc[1]]) if kc[1] is not None else b"")
        return out

    def decode_rules(self, data, kind):
        """Neutral rules from the security attributes; unlisted means never."""
        if kind == "key":
            acl = {op: "never" for op in KEY_INS.values()}
        else:
            ops = {"df": DF_OPS, "sec": SEC_OPS}.get(kind, EF_OPS)
            acl = {op: "never" for op in ops}
        i = 0
        while i < len(data):
            b = data[i]
            if b & 0x80:
                body = data[i + 1:i + 1 + (b & 0x7F)]
                i += 1 + (b & 0x7F)
                if not body:
                    raise CardError(SW_WRONG_DATA)
                if body[0] == 0x01:
                    cond, ins_list = "always", body[1:]
                else:
                    if len(body) < 3:
                        raise CardError(SW_WRONG_DATA)
                    cond, ins_list = cond_from_card(body[0], body[-1]), body[1:-1]
                for ins in ins_list:
                    if ins in KEY_INS:
                        acl[KEY_INS[ins]] = cond
                continue
            if b == 0x01:
                if i + 1 >= len(data):
                    raise CardError(SW_WRONG_DATA)
                mask, cond = data[i + 1], "always"
                i += 2
            else:
                if i + 2 >= len(data):
                    raise CardError(SW_WRONG_DATA)
                mask, cond = data[i + 1], cond_from_card(b, data[i + 2])
                i += 3
            ops = {"df": DF_OPS, "sec": SEC_OPS}.get(kind, EF_OPS)
            for op, bits in ops.items():
                if mask & bits:
                    acl[op] = cond
        return acl

    # ----- CREATE FILE --------------------------------------------------------
    def parse_create(self, fcp):
        items = dict(parse_tlvs(fcp))
        if 0x6F in items or 0x62 in items:
            items = dict(parse_tlvs(items.get(0x6F, items.get(0x62))))
        desc = items.get(0x82, b"")
        fid = items.get(0x83, b"")
        size = items.get(0x81, items.get(0x80, b""))
        if not desc or len(fid) != 2 or not size:
            raise CardError(SW_WRONG_DATA)
        fid = int.from_bytes(fid, "big")
        size = int.from_bytes(size, "big")
        lcs = items.get(0x8A, b"\x01")[0]
        lcs = fs.CREATION if lcs in (0x01, 0x03) else fs.OPERATIONAL
        code = desc[0]
        if code == 0x38:
            kind = "df"
        elif code == 0x11:
            kind = "key"
        elif code == 0x0A:
            kind = "sec"
        elif code == 0x01:
            kind = "ef"
        elif code in (0x02, 0x04, 0x06) and len(desc) >= 4 and desc[3]:
            kind = "record"
        else:
            raise CardError(SW_WRONG_DATA)
        acl = self.decode_rules(items.get(0x86, b""), kind)
        common = dict(acl=acl, lcs=lcs)
        if kind == "df":
            return fs.DF(fid, name=items.get(0x84, b""), size=size, **common)
        if kind == "key":
            return fs.KeyEF(fid, size=size, **common)
        if kind == "sec":
            return fs.SecEF(fid, size=size, **common)
        if kind == "record":
            structure = {0x02: "linear-fixed", 0x04: "linear-variable",
                         0x06: "cyclic"}[code]
            return fs.RecordEF(fid, structure=structure, record_size=desc[3],
                               max_records=size // desc[3], **common)
        return fs.TransparentEF(fid, size=size, **common)

    def sw_exists(self, existing):
        return 0x6981 if isinstance(existing, fs.DF) else 0x6982

    # ----- keys ---------------------------------------------------------------
    def cmd_create_key(self, cmd):
        if cmd.p1 or cmd.p2 or not cmd.data:
            raise CardError(SW_WRONG_P1P2 if cmd.data else SW_WRONG_DATA)
        f = self.current_key_file()
        self.check_access(f, "generate")
        d = cmd.data
        if d[0] == 0x9A:
            f.key = self.import_key(d)
        elif d[0] == 0x92:
            f.key = self.generate_key(d)
        else:
            raise CardError(SW_WRONG_DATA)
        f.lcs = fs.OPERATIONAL
        return None

    @staticmethod
    def read_bits(d, i):
        if i + 2 > len(d):
            raise CardError(SW_WRONG_DATA)
        bits = int.from_bytes(d[i:i + 2], "big")
        n = (bits + 7) // 8
        if bits == 0 or i + 2 + n > len(d):
            raise CardError(SW_WRONG_DATA)
        return bits, d[i + 2:i + 2 + n], i + 2 + n

    def import_key(self, d):
        """9A 00 nbits(2) ebits(2) e, then each prime as bits(2) and its
        value shifted left to a set top bit."""
        if len(d) < 6 or d[1] != 0:
            raise CardError(SW_WRONG_DATA)
        nbits = int.from_bytes(d[2:4], "big")
        _, e, i = self.read_bits(d, 4)
        primes = []
        for _ in range(2):
            bits, value, i = self.read_bits(d, i)
            primes.append(int.from_bytes(value, "big") >> (len(value) * 8 - bits))
        p, q = primes
        e = int.from_bytes(e, "big")
        n = p * q
        if n.bit_length() != nbits or p == q:
            raise CardError(SW_WRONG_DATA)
        try:
            d_exp = pow(e, -1, (p - 1) * (q - 1))
            return RSA.construct((n, e, d_exp, p, q))
        except ValueError:
            raise CardError(SW_WRONG_DATA) from None

    def generate_key(self, d):
        """92 00 nbits(2) ebits(2) e."""
        if len(d) < 6 or d[1] != 0:
            raise CardError(SW_WRONG_DATA)
        nbits = int.from_bytes(d[2:4], "big")
        _, e, _ = self.read_bits(d, 4)
        e = int.from_bytes(e, "big")
        if nbits < 512 or nbits > 4096 or nbits % 64 or e < 3 or e % 2 == 0:
            raise CardError(SW_WRONG_DATA)
        return generate(nbits, e)

    def cmd_get_data(self, cmd):
        if cmd.p1 != 0x01 or cmd.p2 not in (0x01, 0x02):
            raise CardError(SW_REF_NOT_FOUND)
        f = self.current_key_file()
        self.check_access(f, "read_public")
        if f.key is None:
            raise CardError(SW_COND_USE)
        value = f.key.n if cmd.p2 == 0x01 else f.key.e
        raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
        data = value.bit_length().to_bytes(2, "big") + raw
        ne = cmd.ne or 0
        if len(data) <= 256 and ne != len(data) and not (
                cmd.extended and ne >= len(data)):
            raise CardError(0x6C00 | (len(data) & 0xFF))
        return Response(data)

    # ----- PUT DATA: PIN objects and the officer key ----------------------------
    def cmd_put_data(self, cmd):
        if cmd.p1 != 0x01 or cmd.p2 not in (0x00, 0x01, 0x02):
            raise CardError(SW_WRONG_P1P2)
        if self.auth_keys and not self.authenticated:
            raise CardError(SW_SEC_STATUS)
        d = cmd.data
        if cmd.p2 == 0x01:
            # ref, PIN (8), unblocking code (8), optional tries (PIN | PUK nibbles)
            if len(d) < 17:
                raise CardError(SW_WRONG_DATA)
            tries = d[17] if len(d) > 17 else 0x3A
            pin = Pin({"ref": f"{d[0]:02X}", "value": d[1:9].hex(),
                       "puk": d[9:17].hex(), "max_tries": tries >> 4 or 3,
                       "puk_max_tries": tries & 0x0F or 10})
            self.pins[pin.ref] = pin
        elif cmd.p2 == 0x02:
            # ref, two-key triple-DES key (16), then bytes the card keeps aside
            if len(d) < 24:
                raise CardError(SW_WRONG_DATA)
            key = AuthKey({"ref": f"{d[0]:02X}", "value": d[1:17].hex()})
            self.auth_keys[key.ref] = key
        else:
            self.extra.setdefault("put_data", []).append(d.hex().upper())
        return None
