"""RSA private-key operations of the card (raw RSA plus PKCS #1 v1.5 blocks)."""

import os

from Cryptodome.PublicKey import RSA
from Cryptodome.Util.number import GCD, getPrime

from .apdu import CardError, SW_WRONG_DATA, SW_WRONG_LENGTH


class RsaOps:
    def __init__(self, key):
        self.key = key
        self.k = (key.n.bit_length() + 7) // 8

    def private(self, block):
        m = int.from_bytes(block, "big")
        if m >= self.key.n:
            raise CardError(SW_WRONG_DATA)
        # CRT; pycryptodome's u is the inverse of p modulo q.  The result is
        # checked with the public exponent before it leaves the card.
        k = self.key
        m1 = pow(m, k.d % (k.p - 1), k.p)
        m2 = pow(m, k.d % (k.q - 1), k.q)
        s = m1 + ((k.u * (m2 - m1)) % k.q) * k.p
        if pow(s, k.e, k.n) != m:
            raise CardError(0x6F00)
        return s.to_bytes(self.k, "big")

    def sign(self, data, pad):
        """pad: build the PKCS #1 type 1 block over data (a DigestInfo)."""
        if pad:
            if len(data) > self.k - 11:
                raise CardError(SW_WRONG_LENGTH)
            data = b"\x00\x01" + b"\xFF" * (self.k - 3 - len(data)) + b"\x00" + data
        elif len(data) != self.k:
            raise CardError(SW_WRONG_LENGTH)
        return self.private(data)

    def decrypt(self, cryptogram, unpad):
        if len(cryptogram) != self.k:
            raise CardError(SW_WRONG_LENGTH)
        block = self.private(cryptogram)
        if not unpad:
            return block
        if block[:2] != b"\x00\x02" or b"\x00" not in block[2:]:
            raise CardError(SW_WRONG_DATA)
        sep = block.index(b"\x00", 2)
        if sep < 10:
            raise CardError(SW_WRONG_DATA)
        return block[sep + 1:]


def generate(bits, e):
    """A key pair of exactly `bits` bits; also below the 1024 bits that
    RSA.generate accepts, as small cards offer them."""
    while True:
        p = getPrime(bits // 2, randfunc=os.urandom)
        q = getPrime(bits - bits // 2, randfunc=os.urandom)
        n = p * q
        phi = (p - 1) * (q - 1)
        if p != q and n.bit_length() == bits and GCD(e, phi) == 1:
            return RSA.construct((n, e, pow(e, -1, phi), p, q))
