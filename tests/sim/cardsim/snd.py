"""Oberthur CosmopolIC cards.

ISO SELECT, READ / UPDATE BINARY, VERIFY (empty: the tries as 63Cx) and GET
RESPONSE with CLA 00; with CLA 80 CHANGE 24 (old PIN, then new), UNBLOCK 22
(unblocking code, then new PIN: 6A80 for a new PIN of the wrong length,
6985 without an unblocking code), GET CHALLENGE and the RSA command DA: P1 01,
P2 00 the whole block, P2 01 its first part and P2 02 the rest, raw RSA with
the selected key file, the result through GET RESPONSE. A blocked PIN
answers 63C0 to every VERIFY.
"""

from . import fs
from .apdu import CardError, SW_CLA_NOT_SUPP, SW_COND_USE, SW_WRONG_DATA, SW_WRONG_LENGTH, \
    SW_WRONG_P1P2
from .card import Card, Response, sw_of
from .rsa import RsaOps

CLA_CARD = 0x80
SW_LOCKED = 0x63C0


class CosmopolIC(Card):
    product = "snd"
    classes = (0x00, CLA_CARD)

    def __init__(self, image):
        super().__init__(image)
        iso = {ins: self.commands[ins] for ins in (0xA4, 0xB0, 0xD6, 0x20, 0xC0, 0x22)}
        self.commands.update({
            0xA4: self.with_class(iso[0xA4], 0x00), 0xB0: self.with_class(iso[0xB0], 0x00),
            0xD6: self.with_class(iso[0xD6], 0x00), 0xC0: self.with_class(iso[0xC0], 0x00),
            0x20: self.with_class(self.cmd_verify_locked, 0x00),
            0x24: self.with_class(self.cmd_change_reference_data, CLA_CARD),
            0x84: self.with_class(self.cmd_get_challenge, CLA_CARD),
            0xDA: self.with_class(self.cmd_compute, CLA_CARD),
            0x22: lambda cmd: self.cmd_unblock(cmd) if cmd.cla == CLA_CARD else iso[0x22](cmd),
        })

    def reset(self):
        super().reset()
        self.first_part = None

    @staticmethod
    def with_class(handler, cla):
        def run(cmd):
            if cmd.cla != cla:
                raise CardError(SW_CLA_NOT_SUPP)
            return handler(cmd)
        return run

    def try_pin(self, pin, value):
        if pin.tries == 0:
            raise CardError(SW_LOCKED)
        super().try_pin(pin, value)

    def cmd_verify_locked(self, cmd):
        if cmd.p1 == 0x00 and self.pin_for(cmd.p2).tries == 0:
            raise CardError(SW_LOCKED)
        return self.cmd_verify(cmd)

    def cmd_unblock(self, cmd):
        if cmd.p1 != 0x00:
            raise CardError(SW_WRONG_P1P2)
        pin = self.pin_for(cmd.p2)
        if pin.puk is None:
            raise CardError(SW_COND_USE)
        puk, new = cmd.data[:len(pin.puk)], cmd.data[len(pin.puk):]
        if not pin.length_ok(new):
            raise CardError(SW_WRONG_DATA)
        if pin.puk_tries == 0:
            raise CardError(0x6983)
        if puk != pin.puk:
            pin.puk_tries -= 1
            raise CardError(sw_of(pin.puk_tries))
        pin.puk_tries = pin.puk_max_tries
        pin.tries = pin.max_tries
        pin.value = new

    def cmd_compute(self, cmd):
        if cmd.p1 != 0x01 or cmd.p2 not in (0x00, 0x01, 0x02):
            raise CardError(SW_WRONG_P1P2)
        f = self.current_ef
        if not isinstance(f, fs.KeyEF) or f.key is None:
            raise CardError(SW_COND_USE)
        self.check_access(f, "use")
        if cmd.p2 == 0x01:
            self.first_part = cmd.data
            return None
        data = cmd.data
        if cmd.p2 == 0x02:
            if self.first_part is None:
                raise CardError(SW_COND_USE)
            data = self.first_part + data
        self.first_part = None
        ops = RsaOps(f.key)
        if len(data) != ops.k:
            raise CardError(SW_WRONG_LENGTH)
        return Response(ops.private(data), via_get_response=True)
