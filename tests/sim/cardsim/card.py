"""ISO 7816-4 card core: command dispatch, security state, response rules.

A product subclasses `Card`, sets its class bytes and FCI format and adds
its own commands to `commands`.
"""

import os

from Cryptodome.Cipher import DES, DES3

from . import fs
from .apdu import (Command, CardError, tlv, parse_tlvs, SW_OK, SW_EOF,
                   SW_WRONG_LENGTH, SW_SEC_STATUS, SW_BLOCKED, SW_COND_USE,
                   SW_NO_EF, SW_WRONG_DATA, SW_NOT_FOUND,
                   SW_RECORD_NOT_FOUND, SW_NO_MEMORY, SW_WRONG_P1P2,
                   SW_REF_NOT_FOUND, SW_WRONG_P1P2_OFFSET, SW_INS_NOT_SUPP,
                   SW_CLA_NOT_SUPP)
from .rsa import RsaOps

# MSE algorithm 12: PKCS #1 over a SHA-1 hash the card wraps in its DigestInfo.
ALG_PKCS1_SHA1 = 0x12
SHA1_DIGEST_INFO = bytes.fromhex("3021300906052B0E03021A05000414")


class Response:
    def __init__(self, data=b"", sw=SW_OK, via_get_response=False):
        self.data = bytes(data)
        self.sw = sw
        self.via_get_response = via_get_response


class Pin:
    def __init__(self, d):
        self.ref = int(d["ref"], 16)
        self.label = d.get("label", "")
        self.value = bytes.fromhex(d["value"])
        self.max_tries = int(d.get("max_tries", 3))
        self.tries = int(d.get("tries", self.max_tries))
        self.min_length = int(d.get("min_length", len(self.value)))
        self.max_length = int(d.get("max_length", len(self.value)))
        puk = d.get("puk")
        self.puk = bytes.fromhex(puk) if puk else None
        self.puk_max_tries = int(d.get("puk_max_tries", 10))
        self.puk_tries = int(d.get("puk_tries", self.puk_max_tries))

    def to_dict(self):
        d = {"ref": f"{self.ref:02X}", "value": self.value.hex().upper(),
             "max_tries": self.max_tries, "tries": self.tries,
             "min_length": self.min_length, "max_length": self.max_length}
        if self.label:
            d["label"] = self.label
        if self.puk is not None:
            d.update(puk=self.puk.hex().upper(), puk_max_tries=self.puk_max_tries,
                     puk_tries=self.puk_tries)
        return d

    def length_ok(self, value):
        return self.min_length <= len(value) <= self.max_length


class AuthKey:
    """A DES or triple-DES key for GET CHALLENGE / EXTERNAL AUTHENTICATE."""

    def __init__(self, d):
        self.ref = int(d["ref"], 16)
        self.value = bytes.fromhex(d["value"])
        if len(self.value) not in (8, 16, 24):
            raise ValueError("authentication key must be 8, 16 or 24 bytes")

    def encrypt(self, block):
        return des_encrypt(self.value, block)

    def to_dict(self):
        return {"ref": f"{self.ref:02X}", "value": self.value.hex().upper()}


def des_encrypt(key, block):
    """DES-ECB with an 8-byte key, triple DES (EDE) with 16 or 24 bytes; a
    triple-DES key whose parts are equal is single DES, as on a card."""
    if len(key) == 24 and key[:8] == key[8:16] == key[16:]:
        key = key[:8]
    if len(key) == 16 and key[:8] == key[8:]:
        key = key[:8]
    if len(key) == 8:
        return DES.new(key, DES.MODE_ECB).encrypt(block)
    k = key if len(key) == 24 else key + key[:8]
    return DES3.new(k, DES3.MODE_ECB).encrypt(block)


def sw_of(ok_tries):
    return 0x63C0 | min(ok_tries, 15)


class Card:
    product = "iso"
    classes = (0x00,)
    # Answer a command that carries data and produces data with 61xx, as a
    # T=0 card does, even when the command had an Le.
    t0_case4 = True

    def __init__(self, image):
        self.image_name = image.get("name", "")
        self.atr = bytes.fromhex(image["atr"])
        self.mf = fs.file_from_dict(image["mf"])
        if not isinstance(self.mf, fs.DF) or self.mf.fid != 0x3F00:
            raise ValueError("the root of the file tree must be the DF 3F00")
        self.pins = {p.ref: p for p in (Pin(d) for d in image.get("pins", []))}
        self.auth_keys = {k.ref: k for k in
                          (AuthKey(d) for d in image.get("auth_keys", []))}
        self.t0_case4 = bool(image.get("t0_case4", type(self).t0_case4))
        self.extra = dict(image.get("product_data", {}))
        self.commands = {
            0xA4: self.cmd_select, 0xC0: self.cmd_get_response,
            0xB0: self.cmd_read_binary, 0xD6: self.cmd_update_binary,
            0x0E: self.cmd_erase_binary, 0xB2: self.cmd_read_record,
            0xDC: self.cmd_update_record, 0xE2: self.cmd_append_record,
            0x20: self.cmd_verify, 0x24: self.cmd_change_reference_data,
            0x2C: self.cmd_reset_retry_counter, 0x84: self.cmd_get_challenge,
            0x82: self.cmd_external_authenticate, 0x22: self.cmd_mse,
            0x2A: self.cmd_pso, 0xE0: self.cmd_create_file,
            0xE4: self.cmd_delete_file, 0x44: self.cmd_activate_file,
            0xCA: self.cmd_get_data,
        }
        self.tear_now = False
        self.reset()

    # ----- state --------------------------------------------------------
    def reset(self):
        """Power cycle: everything volatile is lost."""
        self.current_df = self.mf
        self.current_ef = None
        self.verified = set()
        self.authenticated = set()
        self.pending = b""
        self.challenge = None
        self.se = {}
        self.chain = None

    def to_image(self):
        d = {"name": self.image_name, "product": self.product,
             "atr": self.atr.hex().upper(), "t0_case4": self.t0_case4,
             "pins": [p.to_dict() for p in self.pins.values()],
             "auth_keys": [k.to_dict() for k in self.auth_keys.values()],
             "mf": self.mf.to_dict()}
        if self.extra:
            d["product_data"] = self.extra
        return d

    # ----- processing ---------------------------------------------------
    def process(self, raw):
        """One command APDU in, one response APDU out."""
        try:
            cmd = Command(raw)
            if (cmd.cla & ~0x10 & 0xFF) not in self.classes:
                raise CardError(SW_CLA_NOT_SUPP)
            if cmd.ins != 0xC0:
                self.pending = b""
            cmd = self.collect_chain(cmd)
            if cmd is None:
                return SW_OK.to_bytes(2, "big")
            handler = self.commands.get(cmd.ins)
            if handler is None:
                raise CardError(SW_INS_NOT_SUPP)
            rsp = handler(cmd)
            if isinstance(rsp, bytes):
                return rsp
            if rsp is None:
                rsp = Response()
        except CardError as e:
            return e.sw.to_bytes(2, "big")
        return self.deliver(cmd, rsp)

    def collect_chain(self, cmd):
        key = (cmd.ins, cmd.p1, cmd.p2)
        if self.chain is not None and self.chain[0] != key:
            self.chain = None
        if cmd.chained:
            prev = self.chain[1] if self.chain else b""
            self.chain = (key, prev + cmd.data)
            return None
        if self.chain is not None:
            cmd.data = self.chain[1] + cmd.data
            self.chain = None
        return cmd

    def deliver(self, cmd, rsp):
        data = rsp.data
        if not data:
            return rsp.sw.to_bytes(2, "big")
        if rsp.sw != SW_OK:
            return data + rsp.sw.to_bytes(2, "big")
        if rsp.via_get_response or cmd.ne is None or (self.t0_case4 and cmd.data):
            self.pending = data
            return bytes([0x61, min(len(data), 256) & 0xFF])
        return self.hand_out(data, cmd.ne)

    def hand_out(self, data, ne):
        out, rest = data[:ne], data[ne:]
        self.pending = rest
        if rest:
            return out + bytes([0x61, min(len(rest), 256) & 0xFF])
        return out + b"\x90\x00"

    def cmd_get_response(self, cmd):
        if cmd.p1 or cmd.p2:
            raise CardError(SW_WRONG_P1P2)
        data, self.pending = self.pending, b""
        if not data:
            raise CardError(SW_COND_USE)
        ne = cmd.ne or 256
        if not cmd.wildcard_le and ne > len(data):
            self.pending = data
            raise CardError(0x6C00 | len(data))
        return self.hand_out(data, ne)

    # ----- access control -----------------------------------------------
    def condition_met(self, cond):
        for alt in cond.split("|"):
            alt = alt.strip()
            if alt == "always":
                return True
            if alt.startswith("pin:") and int(alt[4:], 16) in self.verified:
                return True
            if alt.startswith("key:") and int(alt[4:], 16) in self.authenticated:
                return True
        return False

    def check_access(self, f, op):
        if f.lcs == fs.CREATION:
            return
        if not self.condition_met(f.acl.get(op, "always")):
            raise CardError(SW_SEC_STATUS)

    # ----- selection ----------------------------------------------------
    def fci(self, f, p2=0x00):
        """File control information for a SELECT answer: FCI (P2 00), FCP
        (P2 04) or FMD (P2 08), each with the same parameters here."""
        body = b""
        if isinstance(f, fs.DF):
            body += tlv(0x83, f.fid.to_bytes(2, "big"))
            body += tlv(0x82, b"\x38")
            if f.name:
                body += tlv(0x84, f.name)
            body += tlv(0x81, f.free().to_bytes(2, "big"))
        else:
            body += tlv(0x80, f.allocated().to_bytes(2, "big"))
            body += tlv(0x82, self.descriptor(f))
            body += tlv(0x83, f.fid.to_bytes(2, "big"))
        body += tlv(0x8A, b"\x01" if f.lcs == fs.CREATION else b"\x05")
        return tlv({0x00: 0x6F, 0x04: 0x62, 0x08: 0x64}[p2 & 0x0C], body)

    def descriptor(self, f):
        if isinstance(f, fs.RecordEF):
            code = {"linear-fixed": 0x02, "linear-variable": 0x04,
                    "cyclic": 0x06}[f.structure]
            return bytes([code, 0x21, 0x00, f.record_size, len(f.records)])
        if isinstance(f, fs.KeyEF):
            return b"\x11"
        return b"\x01"

    def select_fid(self, fid):
        if fid == 0x3F00:
            return self.mf
        df = self.current_df
        for cand in (df.child(fid), df if df.fid == fid else None,
                     df.parent if df.parent and df.parent.fid == fid else None,
                     df.parent.child(fid) if df.parent else None):
            if cand is not None:
                return cand
        raise CardError(SW_NOT_FOUND)

    def select_name(self, name):
        if not name:
            return self.mf
        for f in self.mf.walk():
            if isinstance(f, fs.DF) and f.name and f.name.startswith(name):
                return f
        raise CardError(SW_NOT_FOUND)

    def cmd_select(self, cmd):
        p1, data = cmd.p1, cmd.data
        if p1 == 0x00:
            if not data:
                target = self.mf
            elif len(data) == 2:
                target = self.select_fid(int.from_bytes(data, "big"))
            else:
                raise CardError(SW_WRONG_DATA)
        elif p1 in (0x01, 0x02):
            if len(data) != 2:
                raise CardError(SW_WRONG_DATA)
            target = self.current_df.child(int.from_bytes(data, "big"))
            want = fs.DF if p1 == 0x01 else fs.File
            if target is None or not isinstance(target, want) or (
                    p1 == 0x02 and isinstance(target, fs.DF)):
                raise CardError(SW_NOT_FOUND)
        elif p1 == 0x03:
            target = self.current_df.parent or self.mf
        elif p1 == 0x04:
            target = self.select_name(data)
        elif p1 in (0x08, 0x09):
            base = self.mf if p1 == 0x08 else self.current_df
            fids = fs.split_fids(data)
            target = fs.find_by_path(base, fids) if p1 == 0x09 else \
                fs.find_by_path(self.mf, fids)
        else:
            raise CardError(SW_WRONG_P1P2)
        self.set_current(target)
        if cmd.p2 & 0x0C == 0x0C:
            return Response()
        return Response(self.fci(target, cmd.p2))

    def set_current(self, f):
        if isinstance(f, fs.DF):
            self.current_df, self.current_ef = f, None
        else:
            self.current_df, self.current_ef = f.parent, f

    # ----- transparent files ----------------------------------------------
    def ef_for(self, cmd, kind, sfi_in_p1):
        """The EF a data command works on (with short file identifiers)."""
        sfi = (cmd.p1 & 0x1F) if sfi_in_p1 else (cmd.p2 >> 3)
        if (sfi_in_p1 and cmd.p1 & 0x80 and sfi) or (not sfi_in_p1 and sfi):
            for f in self.current_df.children:
                if f.sfi == sfi:
                    self.set_current(f)
                    break
            else:
                raise CardError(SW_NOT_FOUND)
        f = self.current_ef
        if f is None:
            raise CardError(SW_NO_EF)
        if not isinstance(f, kind) or isinstance(f, fs.SecEF):
            raise CardError(0x6981)
        return f

    def offset_of(self, cmd):
        if cmd.p1 & 0x80:
            return cmd.p2
        return (cmd.p1 << 8) | cmd.p2

    def read_offset(self, cmd):
        """READ BINARY's offset (products that count in words override it)."""
        return self.offset_of(cmd)

    def cmd_read_binary(self, cmd):
        f = self.ef_for(cmd, fs.TransparentEF, True)
        self.check_access(f, "read")
        off = self.read_offset(cmd)
        if off > f.size:
            raise CardError(SW_WRONG_P1P2_OFFSET)
        ne = cmd.ne or 256
        chunk = bytes(f.data[off:off + ne])
        if len(chunk) < ne and not cmd.wildcard_le:
            return Response(chunk, SW_EOF)
        if not chunk:
            raise CardError(SW_EOF)
        return Response(chunk)

    def write_binary(self, f, off, data):
        if off > f.size:
            raise CardError(SW_WRONG_P1P2_OFFSET)
        if off + len(data) > f.size:
            raise CardError(SW_WRONG_LENGTH)
        if self.tear_now:
            data = data[:len(data) // 2]
        f.data[off:off + len(data)] = data

    def cmd_update_binary(self, cmd):
        f = self.ef_for(cmd, fs.TransparentEF, True)
        self.check_access(f, "update")
        self.write_binary(f, self.offset_of(cmd), cmd.data)

    def cmd_erase_binary(self, cmd):
        f = self.ef_for(cmd, fs.TransparentEF, True)
        self.check_access(f, "update")
        off = self.offset_of(cmd)
        end = int.from_bytes(cmd.data, "big") if cmd.data else f.size
        if off > f.size or end > f.size or end < off:
            raise CardError(SW_WRONG_P1P2_OFFSET)
        self.write_binary(f, off, bytes(end - off))

    # ----- record files -----------------------------------------------------
    def record_index(self, cmd, f):
        if cmd.p2 & 0x07 != 0x04 or cmd.p1 == 0:
            raise CardError(SW_WRONG_P1P2)
        if cmd.p1 > len(f.records):
            raise CardError(SW_RECORD_NOT_FOUND)
        return cmd.p1 - 1

    def cmd_read_record(self, cmd):
        f = self.ef_for(cmd, fs.RecordEF, False)
        self.check_access(f, "read")
        rec = bytes(f.records[self.record_index(cmd, f)])
        ne = cmd.ne or 256
        if len(rec) > ne and not cmd.wildcard_le:
            raise CardError(0x6C00 | (len(rec) & 0xFF))
        return Response(rec)

    def check_record_length(self, f, data):
        if not data or len(data) > f.record_size or (
                f.structure != "linear-variable" and len(data) != f.record_size):
            raise CardError(SW_WRONG_LENGTH)

    def cmd_update_record(self, cmd):
        f = self.ef_for(cmd, fs.RecordEF, False)
        self.check_access(f, "update")
        i = self.record_index(cmd, f)
        self.check_record_length(f, cmd.data)
        f.records[i] = bytearray(cmd.data)

    def cmd_append_record(self, cmd):
        f = self.ef_for(cmd, fs.RecordEF, False)
        self.check_access(f, "append" if "append" in f.acl else "update")
        if cmd.p1 or cmd.p2 & 0x07:
            raise CardError(SW_WRONG_P1P2)
        self.check_record_length(f, cmd.data)
        if f.structure == "cyclic":
            f.records.insert(0, bytearray(cmd.data))
            del f.records[f.max_records:]
        elif len(f.records) >= f.max_records:
            raise CardError(SW_NO_MEMORY)
        else:
            f.records.append(bytearray(cmd.data))

    # ----- PINs ---------------------------------------------------------------
    def pin_for(self, p2):
        pin = self.pins.get(p2)
        if pin is None:
            raise CardError(SW_REF_NOT_FOUND)
        return pin

    def try_pin(self, pin, value):
        """Compares a presented value; wrong ones cost a try."""
        if pin.tries == 0:
            raise CardError(SW_BLOCKED)
        if value != pin.value:
            pin.tries -= 1
            self.verified.discard(pin.ref)
            raise CardError(sw_of(pin.tries))
        pin.tries = pin.max_tries

    def cmd_verify(self, cmd):
        if cmd.p1 not in (0x00, 0xFF):
            raise CardError(SW_WRONG_P1P2)
        pin = self.pin_for(cmd.p2)
        if cmd.p1 == 0xFF:
            self.verified.discard(pin.ref)
            return None
        if not cmd.data:
            if pin.tries == 0:
                raise CardError(SW_BLOCKED)
            if pin.ref in self.verified:
                return None
            raise CardError(sw_of(pin.tries))
        if not pin.length_ok(cmd.data):
            raise CardError(SW_WRONG_DATA)
        self.try_pin(pin, cmd.data)
        self.verified.add(pin.ref)
        return None

    def cmd_change_reference_data(self, cmd):
        pin = self.pin_for(cmd.p2)
        if cmd.p1 == 0x00:
            old, new = cmd.data[:len(pin.value)], cmd.data[len(pin.value):]
            if not pin.length_ok(new):
                raise CardError(SW_WRONG_DATA)
            self.try_pin(pin, old)
        elif cmd.p1 == 0x01:
            new = cmd.data
            if pin.ref not in self.verified:
                raise CardError(SW_SEC_STATUS)
            if not pin.length_ok(new):
                raise CardError(SW_WRONG_DATA)
        else:
            raise CardError(SW_WRONG_P1P2)
        pin.value = new
        self.verified.add(pin.ref)

    def cmd_reset_retry_counter(self, cmd):
        pin = self.pin_for(cmd.p2)
        if cmd.p1 not in (0x00, 0x01):
            raise CardError(SW_WRONG_P1P2)
        if pin.puk is None:
            raise CardError(SW_COND_USE)
        puk, new = cmd.data[:len(pin.puk)], cmd.data[len(pin.puk):]
        if cmd.p1 == 0x01 and new or cmd.p1 == 0x00 and not pin.length_ok(new):
            raise CardError(SW_WRONG_DATA)
        if pin.puk_tries == 0:
            raise CardError(SW_BLOCKED)
        if puk != pin.puk:
            pin.puk_tries -= 1
            raise CardError(sw_of(pin.puk_tries))
        pin.puk_tries = pin.puk_max_tries
        pin.tries = pin.max_tries
        if new:
            pin.value = new

    # ----- challenge-response -----------------------------------------------
    def cmd_get_challenge(self, cmd):
        if cmd.p1 or cmd.p2:
            raise CardError(SW_WRONG_P1P2)
        n = cmd.ne or 8
        if cmd.wildcard_le:
            n = 8
        self.challenge = os.urandom(n)
        return Response(self.challenge)

    def cmd_external_authenticate(self, cmd):
        data = cmd.data
        if len(data) == 9 and data[0] == 0:
            data = data[1:]
        key = self.auth_keys.get(cmd.p2) or (
            next(iter(self.auth_keys.values()), None) if cmd.p2 == 0 else None)
        if key is None:
            raise CardError(SW_REF_NOT_FOUND)
        challenge, self.challenge = self.challenge, None
        if challenge is None or len(challenge) < 8:
            raise CardError(SW_COND_USE)
        if len(data) != 8:
            raise CardError(SW_WRONG_LENGTH)
        if key.encrypt(challenge[:8]) != data:
            self.authenticated.discard(key.ref)
            raise CardError(0x6300)
        self.authenticated.add(key.ref)

    # ----- security environment and RSA ---------------------------------------
    def cmd_mse(self, cmd):
        if cmd.p1 == 0xF3:
            self.se = {}
            return None
        if cmd.p1 & 0x0F != 0x01 or cmd.p2 not in (0xA4, 0xB6, 0xB8):
            raise CardError(SW_WRONG_P1P2)
        env = {"alg": None, "key": None}
        for tag, value in parse_tlvs(cmd.data):
            if tag == 0x80:
                env["alg"] = value[0] if value else None
            elif tag == 0x81:
                fids = fs.split_fids(value)
                f = (self.current_df.child(fids[0]) if len(fids) == 1
                     else fs.find_by_path(self.mf, fids))
                if not isinstance(f, fs.KeyEF):
                    raise CardError(SW_REF_NOT_FOUND)
                env["key"] = f
            elif tag in (0x83, 0x84):
                ref = value[0] if value else -1
                # After a key file (81) the reference names the key in that
                # file, as the cards that keep one key a file take it.
                held = env["key"]
                if held is None or held.key_ref not in (None, ref):
                    env["key"] = self.key_by_ref(ref)
        self.se[cmd.p2] = env
        return None

    def key_by_ref(self, ref):
        for f in self.current_df.walk():
            if isinstance(f, fs.KeyEF) and f.key_ref == ref:
                return f
        raise CardError(SW_REF_NOT_FOUND)

    def key_for(self, template, usage):
        env = self.se.get(template)
        f = env["key"] if env else None
        if f is None and self.current_ef is not None and isinstance(self.current_ef, fs.KeyEF):
            f = self.current_ef
        if f is None or f.key is None:
            raise CardError(SW_COND_USE)
        if usage not in f.usage:
            raise CardError(SW_COND_USE)
        self.check_access(f, "use")
        return f, (env or {}).get("alg")

    def cmd_pso(self, cmd):
        op = (cmd.p1 << 8) | cmd.p2
        if op == 0x9E9A:
            f, alg = self.key_for(0xB6, "sign")
            data = cmd.data
            if alg == ALG_PKCS1_SHA1:
                # The card puts the SHA-1 DigestInfo before the hash.
                if len(data) != 20:
                    raise CardError(SW_WRONG_LENGTH)
                data = SHA1_DIGEST_INFO + data
            return Response(RsaOps(f.key).sign(data, pad=(alg in (0x02, ALG_PKCS1_SHA1))))
        if op == 0x8086:
            f, alg = self.key_for(0xB8, "decrypt")
            if not cmd.data or cmd.data[0] != 0x00:
                raise CardError(SW_WRONG_DATA)
            return Response(RsaOps(f.key).decrypt(cmd.data[1:], unpad=(alg == 0x02)))
        raise CardError(SW_WRONG_P1P2)

    # ----- file management ------------------------------------------------------
    def parse_create(self, fcp):
        """Returns a new, unattached file from CREATE FILE data."""
        raise CardError(SW_INS_NOT_SUPP)

    def cmd_create_file(self, cmd):
        parent = self.current_df
        self.check_access(parent, "create")
        f = self.parse_create(cmd.data)
        existing = parent.child(f.fid)
        if existing is not None:
            raise CardError(self.sw_exists(existing))
        if f.allocated() > parent.free():
            raise CardError(SW_NO_MEMORY)
        parent.add(f)
        self.set_current(f)
        return None

    def sw_exists(self, existing):
        return 0x6A89

    def cmd_delete_file(self, cmd):
        if cmd.data:
            if len(cmd.data) != 2:
                raise CardError(SW_WRONG_DATA)
            target = self.current_df.child(int.from_bytes(cmd.data, "big"))
            if target is None:
                raise CardError(SW_NOT_FOUND)
        else:
            target = self.current_ef or self.current_df
        self.check_access(target, "delete")
        if target is self.mf:
            self.erase_card()
            return None
        target.parent.children.remove(target)
        self.current_df, self.current_ef = target.parent, None
        return None

    def erase_card(self):
        self.mf.children = []
        self.mf.acl = {}
        self.pins = {}
        self.auth_keys = {}
        self.reset()

    def cmd_activate_file(self, cmd):
        f = self.current_ef or self.current_df
        if cmd.data:
            f = self.select_fid(int.from_bytes(cmd.data, "big"))
        f.lcs = fs.OPERATIONAL
        return None

    def cmd_get_data(self, cmd):
        raise CardError(SW_REF_NOT_FOUND)
