"""Siemens CardOS 4.x: the CardOS file control parameters, CREATE FILE,
LOCK, LIST FILES and key bodies of the generic SetCOS generations (which
took them from CardOS), with CardOS's own:

- EXTERNAL AUTHENTICATE 00 82 00 01 with the 8-byte cryptogram of the
  officer key 01 of the image;
- MSE 22 41 B6 / 22 01 B6 / 22 01 B8 / 22 41 B8 with 83 01 key reference (the key file
  whose key_ref it is, else the selected key file);
- PSO 2A 9E 9A: a block of the modulus length is used as it is (raw RSA),
  a shorter one (a DigestInfo) is padded PKCS #1 type 1 first; PSO 2A 80 86
  with 00 in front of the block: raw RSA;
- GENERATE KEY 8C 03 00 (05 90/91 bits 00 04/06 len+1 00 exponent);
- GET DATA CA 01 01 / 01 02: the modulus / public exponent as bits(2) and
  the value, 6Cxx unless Le is the exact length; CA 01 82: the system's
  version (the ATR's two bytes before its check byte); CA 01 8D: the
  largest data field (2 bytes);
- PIN references with bit 8 set (a DF's own PIN) name the image's PINs.
"""

from . import fs
from .apdu import CardError, parse_tlvs, SW_WRONG_P1P2, SW_FUNC_NOT_SUPP, \
    SW_REF_NOT_FOUND
from .card import Card, Response
from .rsa import RsaOps
from .setcos import SetCos44
from .setcos_generic import SetCosGeneric


# The largest command data the card takes and answer data it gives.
MAX_DATA = 0x0100


class CardOs(SetCosGeneric):
    product = "cardos"
    classes = (0x00,)
    can_generate = True

    cmd_external_authenticate = Card.cmd_external_authenticate

    def cmd_get_data(self, cmd):
        if (cmd.p1, cmd.p2) == (0x01, 0x82):
            # The operating system's version: the two bytes the ATR's
            # historical bytes end with before the check byte.
            return Response(self.atr[-3:-1])
        if (cmd.p1, cmd.p2) == (0x01, 0x8D):
            return Response(MAX_DATA.to_bytes(2, "big"))
        return SetCos44.cmd_get_data(self, cmd)

    def pin_for(self, p2):
        # Bit 8 of the reference asks for the PIN of the current DF or the
        # nearest one above it; the image's PINs serve the whole card.
        return super().pin_for(p2 & 0x7F)

    def cmd_rsa(self, cmd):
        if (cmd.p1, cmd.p2) != (0x03, 0x00):
            raise CardError(SW_FUNC_NOT_SUPP)
        return self.generate_key(cmd.data)

    def cmd_mse(self, cmd):
        if (cmd.p1, cmd.p2) not in ((0x41, 0xB6), (0x01, 0xB6), (0x01, 0xB8), (0x41, 0xB8)):
            raise CardError(SW_WRONG_P1P2)
        ref = dict(parse_tlvs(cmd.data)).get(0x83, b"")
        if len(ref) != 1:
            raise CardError(SW_REF_NOT_FOUND)
        f = next((k for k in self.current_df.walk()
                  if isinstance(k, fs.KeyEF) and k.key_ref == ref[0]), None)
        if f is None and isinstance(self.current_ef, fs.KeyEF):
            f = self.current_ef
        if f is None:
            raise CardError(SW_REF_NOT_FOUND)
        self.se[cmd.p2] = {"alg": None, "key": f}
        return None

    def cmd_pso(self, cmd):
        op = (cmd.p1 << 8) | cmd.p2
        if op == 0x9E9A:
            f, _ = self.key_for(0xB6, "sign")
            ops = RsaOps(f.key)
            return Response(ops.sign(cmd.data, pad=len(cmd.data) != ops.k))
        if op == 0x8086:
            f, _ = self.key_for(0xB8, "decrypt")
            if not cmd.data or cmd.data[0] != 0x00:
                raise CardError(0x6A80)
            return Response(RsaOps(f.key).decrypt(cmd.data[1:], unpad=False))
        raise CardError(SW_WRONG_P1P2)

