"""An independent reader of soft-token files for the tests: the header, the
object records and the cipher over the sensitive values of private objects
(RC4 under the PKCS #12 key derived from the PIN), written from the file
format alone."""
import hashlib
import hmac
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pkcs12_kdf_reference import derive  # noqa: E402


class Attribute:
    def __init__(self, kind, flags, value):
        self.type, self.flags, self.value = kind, flags, value


class TokenFile:
    def __init__(self, data):
        if len(data) < 22:
            raise ValueError("shorter than the header")
        self.data = data
        self.major, self.minor = data[0], data[1]
        self.salt = data[2:10]
        self.check = data[10:18]
        (self.iterations,) = struct.unpack(">H", data[18:20])
        self.reserved, count = data[20], data[21]
        self.objects = []  # (private byte, [Attribute])
        at = 22
        for _ in range(count):
            if at + 2 > len(data):
                raise ValueError("object header past the end")
            n, private = data[at], data[at + 1]
            at += 2
            attributes = []
            for _ in range(n):
                if at + 12 > len(data):
                    raise ValueError("attribute header past the end")
                kind, flags, length = struct.unpack(">III", data[at : at + 12])
                at += 12
                if at + length > len(data):
                    raise ValueError("value past the end")
                attributes.append(Attribute(kind, flags, data[at : at + length]))
                at += length
            self.objects.append((private, attributes))
        self.end = at

    def _key(self, pin, ident):
        password = (pin + "\0").encode("utf-16-be")[:64]
        return derive(password, ident, self.salt, max(self.iterations, 2000), 128)

    def pin_matches(self, pin):
        mac = hmac.new(self._key(pin, 3), self.salt, hashlib.sha1).digest()
        return mac[:8] == self.check

    def deciphered(self, pin):
        """The objects with the sensitive values of private objects in clear."""
        stream = rc4_stream(self._key(pin, 1))
        result = []
        for private, attributes in self.objects:
            clear = []
            for a in attributes:
                value = a.value
                if private == 1 and a.flags & 1:
                    value = bytes(b ^ next(stream) for b in value)
                clear.append(Attribute(a.type, a.flags, value))
            result.append((private, clear))
        return result


def rc4_stream(key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    while True:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        yield s[(s[i] + s[j]) & 0xFF]


def value_of(attributes, kind):
    for a in attributes:
        if a.type == kind:
            return a.value
    return None
