"""Command APDU parsing and status words."""


class CardError(Exception):
    """A command ends with this status word and no data."""

    def __init__(self, sw):
        super().__init__(f"{sw:04X}")
        self.sw = sw


SW_OK = 0x9000
SW_EOF = 0x6282
SW_WRONG_LENGTH = 0x6700
SW_SEC_STATUS = 0x6982
SW_BLOCKED = 0x6983
SW_COND_USE = 0x6985
SW_INCOMPATIBLE = 0x6981
SW_NO_EF = 0x6986
SW_WRONG_DATA = 0x6A80
SW_FUNC_NOT_SUPP = 0x6A81
SW_NOT_FOUND = 0x6A82
SW_RECORD_NOT_FOUND = 0x6A83
SW_NO_MEMORY = 0x6A84
SW_WRONG_P1P2 = 0x6A86
SW_REF_NOT_FOUND = 0x6A88
SW_EXISTS = 0x6A89
SW_WRONG_P1P2_OFFSET = 0x6B00
SW_INS_NOT_SUPP = 0x6D00
SW_CLA_NOT_SUPP = 0x6E00
SW_UNKNOWN = 0x6F00


class Command:
    """One command APDU: header, data and Ne (None when no Le was sent)."""

    def __init__(self, raw):
        if len(raw) < 4:
            raise CardError(SW_WRONG_LENGTH)
        self.raw = bytes(raw)
        self.cla, self.ins, self.p1, self.p2 = raw[0], raw[1], raw[2], raw[3]
        self.data = b""
        self.ne = None
        self.extended = False
        body = raw[4:]
        if not body:
            return
        if len(body) == 1:
            self.ne = body[0] or 256
            return
        if body[0] != 0:
            lc = body[0]
            rest = body[1:]
            if len(rest) == lc:
                self.data = bytes(rest)
            elif len(rest) == lc + 1:
                self.data = bytes(rest[:lc])
                self.ne = rest[lc] or 256
            else:
                raise CardError(SW_WRONG_LENGTH)
            return
        # Extended form: 00 then two length bytes.
        self.extended = True
        if len(body) == 3:
            self.ne = int.from_bytes(body[1:3], "big") or 65536
            return
        lc = int.from_bytes(body[1:3], "big")
        rest = body[3:]
        if lc == 0:
            raise CardError(SW_WRONG_LENGTH)
        if len(rest) == lc:
            self.data = bytes(rest)
        elif len(rest) == lc + 2:
            self.data = bytes(rest[:lc])
            self.ne = int.from_bytes(rest[lc:], "big") or 65536
        else:
            raise CardError(SW_WRONG_LENGTH)

    @property
    def chained(self):
        return bool(self.cla & 0x10) and (self.cla & 0x80) == 0

    @property
    def wildcard_le(self):
        """Le of 00 (or 0000): the reader takes whatever the card has."""
        return self.ne in (256, 65536)


def tlv(tag, value):
    """BER-TLV with a one- or two-byte tag and definite length."""
    tag_bytes = tag.to_bytes(2 if tag > 0xFF else 1, "big")
    n = len(value)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return tag_bytes + head + bytes(value)


def parse_tlvs(data):
    """Yields (tag, value) for the simple TLVs of data; raises CardError on bad input."""
    i = 0
    while i < len(data):
        tag = data[i]
        i += 1
        if tag in (0x00, 0xFF):
            continue
        if (tag & 0x1F) == 0x1F:
            if i >= len(data):
                raise CardError(SW_WRONG_DATA)
            tag = (tag << 8) | data[i]
            i += 1
        if i >= len(data):
            raise CardError(SW_WRONG_DATA)
        n = data[i]
        i += 1
        if n == 0x81:
            if i >= len(data):
                raise CardError(SW_WRONG_DATA)
            n = data[i]
            i += 1
        elif n == 0x82:
            if i + 1 >= len(data):
                raise CardError(SW_WRONG_DATA)
            n = int.from_bytes(data[i:i + 2], "big")
            i += 2
        elif n > 0x82:
            raise CardError(SW_WRONG_DATA)
        if i + n > len(data):
            raise CardError(SW_WRONG_DATA)
        yield tag, bytes(data[i:i + n])
        i += n
