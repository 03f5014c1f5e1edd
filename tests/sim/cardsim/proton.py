"""Proton Prisma EP cards.

The card's own commands carry CLA 80: SELECT (P1 00 with an identifier, 3F 00
included, or P1 08 with a path), READ and UPDATE BINARY (byte offsets), GET
CHALLENGE and the RSA command 80 54 00 k (raw RSA of the block with the key
of reference k, the result through GET RESPONSE). SELECT by name, VERIFY and
GET RESPONSE carry CLA 00. After a reset another application has the card:
CLA 80 SELECTs answer 6D00 until an application is selected by name (an
empty name selects the MF's).

VERIFY takes an ISO 9564 format-2 block of 8 bytes: 2N, then N BCD digits
filled with F nibbles. The image's PIN value is the digits in ASCII.
"""

from .apdu import CardError, SW_CLA_NOT_SUPP, SW_INS_NOT_SUPP, SW_WRONG_DATA, SW_WRONG_LENGTH, \
    SW_WRONG_P1P2
from .card import Card, Response
from .rsa import RsaOps

CLA_CARD = 0x80
# The class each instruction takes (SELECT by name: 00, any other: 80).
CARD_CLASS = {0xB0: CLA_CARD, 0xD6: CLA_CARD, 0x84: CLA_CARD, 0x54: CLA_CARD,
              0x20: 0x00, 0xC0: 0x00}


def digits_of_block(block):
    """The ASCII digits of a format-2 PIN block, or None when it is not one."""
    if len(block) != 8 or block[0] >> 4 != 2:
        return None
    n = block[0] & 0x0F
    nibbles = [x for b in block[1:] for x in (b >> 4, b & 0x0F)]
    if n < 4 or n > 14 or any(d > 9 for d in nibbles[:n]) or any(f != 0xF for f in nibbles[n:]):
        return None
    return bytes(0x30 + d for d in nibbles[:n])


class Proton(Card):
    product = "proton"
    classes = (0x00, CLA_CARD)

    def __init__(self, image):
        super().__init__(image)
        for ins in CARD_CLASS:
            self.commands[ins] = self.class_checked(self.commands.get(ins), CARD_CLASS[ins])
        self.commands[0x54] = self.class_checked(self.cmd_compute, CLA_CARD)
        self.commands[0x20] = self.class_checked(self.cmd_verify_block, 0x00)
        self.commands[0xA4] = self.cmd_select_proton

    def reset(self):
        super().reset()
        self.application = False

    @staticmethod
    def class_checked(handler, cla):
        def run(cmd):
            if cmd.cla != cla:
                raise CardError(SW_CLA_NOT_SUPP)
            return handler(cmd)
        return run

    def cmd_select_proton(self, cmd):
        if cmd.p1 == 0x04:
            if cmd.cla != 0x00:
                raise CardError(SW_CLA_NOT_SUPP)
            rsp = self.cmd_select(cmd)
            self.application = True
            return rsp
        if cmd.cla != CLA_CARD:
            raise CardError(SW_CLA_NOT_SUPP)
        if not self.application:
            raise CardError(SW_INS_NOT_SUPP)
        if cmd.p1 not in (0x00, 0x08) or (cmd.p1 == 0x00 and len(cmd.data) != 2):
            raise CardError(SW_WRONG_P1P2)
        return self.cmd_select(cmd)

    def cmd_verify_block(self, cmd):
        if cmd.p1 != 0x00:
            raise CardError(SW_WRONG_P1P2)
        pin = self.pin_for(cmd.p2)
        if not cmd.data:
            return self.cmd_verify(cmd)
        digits = digits_of_block(cmd.data)
        if digits is None:
            raise CardError(SW_WRONG_DATA)
        self.try_pin(pin, digits)
        self.verified.add(pin.ref)
        return None

    def cmd_compute(self, cmd):
        if cmd.p1 != 0x00:
            raise CardError(SW_WRONG_P1P2)
        f = self.key_by_ref(cmd.p2)
        self.check_access(f, "use")
        ops = RsaOps(f.key)
        if len(cmd.data) != ops.k:
            raise CardError(SW_WRONG_LENGTH)
        return Response(ops.private(cmd.data), via_get_response=True)
