"""SetCOS 3.4, 4.3 and 5.0: the generations that share the CardOS-style file
control parameters, the proprietary RSA command 8C, key files written as a
body of normalised numbers, LOCK, and the officer key in file 0080.

| product  | CLA | SELECT answer         | key body   | decipher     | generation |
|----------|-----|-----------------------|------------|--------------|------------|
| setcos34 | A0  | 00 00 size fid type.. | 02 80/81   | 8C 00 00     | no         |
| setcos43 | 80  | 6F L 81 02 size ..    | 05 90/91   | 8C 00 00     | 8C 03 00   |
| setcos50 | 00  | 6F L 81 02 size ..    | 02 80/81   | MSE + PSO    | no         |

Every generation also signs with MSE + PSO COMPUTE DIGITAL SIGNATURE.
"""

from Cryptodome.PublicKey import RSA

from . import fs
from .apdu import CardError, tlv, parse_tlvs, SW_WRONG_DATA, SW_WRONG_P1P2, \
    SW_NOT_FOUND, SW_COND_USE, SW_FUNC_NOT_SUPP, SW_INCOMPATIBLE, SW_SEC_STATUS
from .card import Response, des_encrypt
from .rsa import RsaOps, generate
from .setcos import SetCosBase

# CardOS access codes and the neutral conditions they stand for.
CODE_TO_COND = {0x00: "always", 0x10: "pin:01", 0x20: "pin:02", 0x40: "key:01",
                0xF0: "never"}
COND_TO_CODE = {v: k for k, v in CODE_TO_COND.items()}
# What each of the six access codes of the 86 parameter guards, by file kind.
POSITIONS = {"ef": {0: "read", 2: "update", 3: "delete"},
             "sec": {2: "update", 3: "delete"},
             "df": {2: "delete", 3: "create"},
             "key": {0: "use", 2: "update", 3: "delete"}}
DESCRIPTORS = {0x01: "ef", 0x38: "df", 0x09: "sec", 0x08: "key"}
KIND_CODE = {v: k for k, v in DESCRIPTORS.items()}
OFFICER_KEY_FILE = 0x0080
COMMON_EXPONENTS = (65537, 3, 17, 257, 5)


def kind_of(f):
    if isinstance(f, fs.DF):
        return "df"
    if isinstance(f, fs.KeyEF):
        return "key"
    if isinstance(f, fs.SecEF):
        return "sec"
    return "ef"


def cond_of(code):
    return CODE_TO_COND.get(code, "never")


def denormalise(value):
    """Shift byte, then the number shifted left by it: the plain number."""
    if len(value) < 2 or value[0] > 8:
        raise CardError(SW_WRONG_DATA)
    return int.from_bytes(value[1:], "big") >> value[0]


def normalise(x, shift=True):
    raw = x.to_bytes(max(1, (x.bit_length() + 7) // 8), "big")
    s = 8 - raw[0].bit_length() if shift else 0
    n = len(raw)
    shifted = (int.from_bytes(raw, "big") << s) & ((1 << (8 * n)) - 1)
    return bytes([s]) + shifted.to_bytes(n, "big")


def components(body, count):
    """count components `80 len value`, each value denormalised."""
    out, i = [], 0
    for _ in range(count):
        if i + 2 > len(body) or body[i] != 0x80:
            raise CardError(SW_WRONG_DATA)
        n = body[i + 1]
        if i + 2 + n > len(body):
            raise CardError(SW_WRONG_DATA)
        out.append(denormalise(body[i + 2:i + 2 + n]))
        i += 2 + n
    return out


def crt_key(q, p, coef, dq, dp, e=None):
    """A key from CRT components, checked as the card would use them."""
    if p < 3 or q < 3 or p == q:
        raise CardError(SW_WRONG_DATA)
    if e is None:
        try:
            e = pow(dp, -1, p - 1)
        except ValueError:
            raise CardError(SW_WRONG_DATA) from None
    try:
        d = pow(e, -1, (p - 1) * (q - 1))
    except ValueError:
        raise CardError(SW_WRONG_DATA) from None
    if d % (p - 1) != dp or d % (q - 1) != dq or (coef * q) % p != 1:
        raise CardError(SW_WRONG_DATA)
    return RSA.construct((p * q, e, d, p, q))


def plain_key(n, d, e=None):
    for cand in ([e] if e else COMMON_EXPONENTS):
        if pow(pow(2, cand, n), d, n) == 2:
            try:
                return RSA.construct((n, cand, d))
            except ValueError:
                break
    raise CardError(SW_WRONG_DATA)


def parse_key_body(data):
    """The key of a file body (2 length bytes, then the body), or None while
    the length prefix is not written yet."""
    if len(data) < 2:
        return None
    n = int.from_bytes(data[:2], "big")
    if n == 0 or n + 2 > len(data):
        return None
    b = bytes(data[2:2 + n])
    if len(b) >= 6 and b[0] == 0x05 and b[1] in (0x90, 0x91) and b[4] == 0:
        bits, count = int.from_bytes(b[2:4], "big"), b[5]
        if b[1] == 0x90 and count == 4:
            mod, d, _aux, e = components(b[6:], 4)
            key = plain_key(mod, d, e)
        elif b[1] == 0x91 and count == 6:
            key = crt_key(*components(b[6:], 6))
        else:
            raise CardError(SW_WRONG_DATA)
        if key.n.bit_length() != bits:
            raise CardError(SW_WRONG_DATA)
        return key
    if len(b) >= 3 and b[0] == 0x02 and (b[1], b[2]) in ((0x80, 0x02), (0x81, 0x05)):
        if b[1] == 0x80:
            return plain_key(*components(b[3:], 2))
        return crt_key(*components(b[3:], 5))
    raise CardError(SW_WRONG_DATA)


class SetCosGeneric(SetCosBase):
    product = "setcos-generic"
    classes = (0x00,)
    short_fci = False      # 3.4: size at bytes 2-3 of a proprietary answer
    rsa_command = False    # deciphers with 8C 00 00 instead of MSE + PSO
    can_generate = False

    def __init__(self, image):
        super().__init__(image)
        self.commands.update({0x8C: self.cmd_rsa, 0x76: self.cmd_lock})

    # ----- SELECT answers -----------------------------------------------------
    def access_codes(self, f):
        pos = POSITIONS[kind_of(f)]
        codes = bytearray([0x00, 0x00, 0x00, 0x00, 0xF0, 0xF0])
        for i, op in pos.items():
            codes[i] = COND_TO_CODE.get(f.acl.get(op, "always").split("|")[0].strip(), 0xF0)
        return bytes(codes)

    def fci(self, f, p2=0x00):
        size = f.free() if isinstance(f, fs.DF) else f.allocated()
        code = KIND_CODE[kind_of(f)]
        if self.short_fci:
            return (b"\x00\x00" + size.to_bytes(2, "big") + f.fid.to_bytes(2, "big")
                    + bytes([code]) + self.access_codes(f))
        body = tlv(0x81, size.to_bytes(2, "big")) + tlv(0x82, bytes([code]))
        body += tlv(0x83, f.fid.to_bytes(2, "big"))
        if isinstance(f, fs.DF) and f.name:
            body += tlv(0x84, f.name)
        body += tlv(0x86, self.access_codes(f))
        return tlv(0x6F, body)

    # ----- CREATE FILE with the CardOS parameters -------------------------------
    def parse_create(self, fcp):
        outer = dict(parse_tlvs(fcp))
        if 0x6F not in outer:
            raise CardError(SW_WRONG_DATA)
        items = dict(parse_tlvs(outer[0x6F]))
        size, desc, fid = items.get(0x81, b""), items.get(0x82, b""), items.get(0x83, b"")
        codes = items.get(0x86, b"")
        if len(size) != 2 or len(desc) != 1 or len(fid) != 2 or len(codes) != 6:
            raise CardError(SW_WRONG_DATA)
        kind = DESCRIPTORS.get(desc[0])
        if kind is None or len(items.get(0x85, b"")) != 3:
            raise CardError(SW_WRONG_DATA)
        if items[0x85][0] != (0x03 if kind == "df" else 0x01):
            raise CardError(SW_WRONG_DATA)
        acl = {op: cond_of(codes[i]) for i, op in POSITIONS[kind].items()}
        # The content goes in before LOCK sets the update rule.
        if kind in ("ef", "sec"):
            acl["update"] = "always"
        fid, size = int.from_bytes(fid, "big"), int.from_bytes(size, "big")
        if kind == "df":
            return fs.DF(fid, name=items.get(0x84, b"")[:16], size=size, acl=acl)
        if kind == "key":
            return fs.KeyEF(fid, size=size, data=bytes(size), acl=acl)
        cls = fs.SecEF if kind == "sec" else fs.TransparentEF
        return cls(fid, size=size, acl=acl)

    def sw_exists(self, existing):
        return SW_INCOMPATIBLE if isinstance(existing, fs.DF) else SW_SEC_STATUS

    def cmd_lock(self, cmd):
        if cmd.p1 not in (0x02, 0x03) or len(cmd.data) != 2:
            raise CardError(SW_WRONG_P1P2 if len(cmd.data) == 2 else SW_WRONG_DATA)
        f = self.current_df.child(int.from_bytes(cmd.data, "big"))
        want = fs.SecEF if cmd.p1 == 0x02 else fs.TransparentEF
        if f is None or not isinstance(f, want) or (
                cmd.p1 == 0x03 and isinstance(f, fs.SecEF)):
            raise CardError(SW_NOT_FOUND)
        f.acl["update"] = cond_of(cmd.p2)
        return None

    # ----- key files written as a body --------------------------------------------
    def cmd_update_binary(self, cmd):
        f = self.current_ef
        if isinstance(f, fs.SecEF) and not cmd.p1 & 0x80:
            self.check_access(f, "update")
            self.write_binary(f, self.offset_of(cmd), cmd.data)
            return None
        if not isinstance(f, fs.KeyEF):
            return super().cmd_update_binary(cmd)
        self.check_access(f, "update")
        off = self.offset_of(cmd)
        if f.data is None:
            f.data = bytearray(f.size)
        if off + len(cmd.data) > len(f.data):
            raise CardError(0x6700)
        f.data[off:off + len(cmd.data)] = cmd.data
        f.key = parse_key_body(f.data)
        return None

    def cmd_erase_binary(self, cmd):
        f = self.current_ef
        if not isinstance(f, fs.KeyEF):
            return super().cmd_erase_binary(cmd)
        self.check_access(f, "update")
        f.data, f.key = bytearray(f.size), None
        return None

    # ----- officer authentication -----------------------------------------------------
    def officer_key(self):
        """Bytes 3 to 18 of the officer key file when there is one."""
        for df in (self.current_df, self.mf):
            f = df.child(OFFICER_KEY_FILE)
            if isinstance(f, fs.SecEF) and len(f.data) >= 19:
                return bytes(f.data[3:19])
        k = self.auth_keys.get(0x01)
        return k.value if k else None

    def cmd_external_authenticate(self, cmd):
        if cmd.p1 or cmd.p2:
            raise CardError(SW_WRONG_P1P2)
        key = self.officer_key()
        challenge, self.challenge = self.challenge, None
        if key is None:
            raise CardError(0x6A88)
        if challenge is None or len(challenge) < 8:
            raise CardError(SW_COND_USE)
        if len(cmd.data) != 9 or cmd.data[0] != 0:
            raise CardError(0x6700)
        if des_encrypt(key, challenge[:8]) != cmd.data[1:]:
            self.authenticated.discard(0x01)
            raise CardError(0x6300)
        self.authenticated.add(0x01)
        return None

    # ----- the proprietary RSA command 8C --------------------------------------------
    def cmd_rsa(self, cmd):
        if cmd.p1 == 0x00 and cmd.p2 == 0x00:
            return self.rsa_private(cmd)
        if cmd.p1 == 0x01 and cmd.p2 in (0x01, 0x02) and not cmd.data:
            return self.read_component(cmd.p2)
        if cmd.p1 == 0x03 and cmd.p2 == 0x00:
            return self.generate_key(cmd.data)
        raise CardError(SW_WRONG_P1P2)

    def usable_key(self, usages):
        f = self.current_key_file()
        if f.key is None:
            raise CardError(SW_COND_USE)
        if not any(u in f.usage for u in usages):
            raise CardError(SW_COND_USE)
        self.check_access(f, "use")
        return f

    def rsa_private(self, cmd):
        """len+1, 00, block in; two prefix bytes and the raw result out."""
        if not self.rsa_command:
            raise CardError(SW_FUNC_NOT_SUPP)
        d = cmd.data
        if len(d) < 3 or d[1] != 0x00 or d[0] != (len(d) - 1) & 0xFF:
            raise CardError(SW_WRONG_DATA)
        f = self.usable_key(("sign", "decrypt"))
        ops = RsaOps(f.key)
        if len(d) - 2 != ops.k:
            raise CardError(0x6700)
        return Response(bytes([(ops.k + 1) & 0xFF, 0x00]) + ops.private(d[2:]),
                        via_get_response=True)

    def read_component(self, which):
        f = self.current_key_file()
        if f.key is None:
            raise CardError(SW_COND_USE)
        value = normalise(f.key.n if which == 0x01 else f.key.e)
        return Response(bytes([len(value)]) + value, via_get_response=True)

    def generate_key(self, d):
        """05 90/91 bits(2) 00 04/06, exponent length + 1, 00, exponent."""
        if not self.can_generate:
            raise CardError(SW_FUNC_NOT_SUPP)
        f = self.current_key_file()
        self.check_access(f, "update")
        if len(d) < 9 or d[0] != 0x05 or (d[1], d[5]) not in ((0x90, 4), (0x91, 6)) \
                or d[4] != 0 or d[7] != 0 or len(d) != 7 + d[6]:
            raise CardError(SW_WRONG_DATA)
        bits, e = int.from_bytes(d[2:4], "big"), int.from_bytes(d[8:], "big")
        if bits < 512 or bits > 2048 or bits % 64 or e < 3 or e % 2 == 0:
            raise CardError(SW_WRONG_DATA)
        f.key, f.data = generate(bits, e), None
        return None

    def cmd_pso(self, cmd):
        if self.rsa_command and (cmd.p1, cmd.p2) == (0x80, 0x86):
            raise CardError(SW_FUNC_NOT_SUPP)
        return super().cmd_pso(cmd)


class SetCos34(SetCosGeneric):
    product = "setcos34"
    classes = (0xA0,)
    short_fci = True
    rsa_command = True


class SetCos43(SetCosGeneric):
    product = "setcos43"
    # The cards of this ATR (the FINEID issue) take the ISO class as well.
    classes = (0x80, 0x00)
    rsa_command = True
    can_generate = True


class SetCos50(SetCosGeneric):
    product = "setcos50"
    classes = (0x00,)
