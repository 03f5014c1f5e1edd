"""Bull TBC80 cards: ISO commands with class BC, the GPK private-key
commands with class BA (BA A8 1C k, BA AC 00 00, BA C0 00 00), READ BINARY
offsets in 4-byte words, UPDATE BINARY offsets in bytes.  A SELECT of one
identifier answers `62 0A words(2) fid(2) type 00 00 00 00 00` (12 bytes,
through GET RESPONSE): the file holds 8 bytes and `words` 4-byte words.
VERIFY and CHANGE take P2 00 for the card's one PIN.
"""

from . import fs
from .apdu import CardError, SW_WRONG_P1P2
from .gemplus import CLA_KEY, Gpk

CLA_ISO = 0xBC


class Tbc80(Gpk):
    product = "tbc80"
    # The core drops bit 10 of the class byte before comparing (chaining).
    classes = (CLA_ISO & ~0x10 & 0xFF, CLA_KEY & ~0x10 & 0xFF)

    def fci(self, f, p2=0x00):
        size = f.free() if isinstance(f, fs.DF) else f.allocated()
        kind = 0x38 if isinstance(f, fs.DF) else 0x11 if isinstance(f, fs.KeyEF) else 0x01
        words = max(0, size - 8) // 4
        return bytes([0x62, 0x0A]) + words.to_bytes(2, "big") + f.fid.to_bytes(2, "big") \
            + bytes([kind]) + bytes(5)

    def cmd_select(self, cmd):
        if cmd.p1 != 0x00 or len(cmd.data) != 2:
            raise CardError(SW_WRONG_P1P2)
        return super().cmd_select(cmd)

    def pin_for(self, p2):
        if p2 == 0x00 and self.pins:
            return next(iter(self.pins.values()))
        return super().pin_for(p2)
