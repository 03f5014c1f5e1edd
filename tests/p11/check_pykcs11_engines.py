"""PyKCS11 and openssl against the engines of the test build: digests,
RSA keys from openssl signing, verifying, encrypting and decrypting, key
pairs generated on the token, and the secret-key ciphers against
`openssl enc`. The operation state functions, which PyKCS11 lacks, are
called through ctypes on the same loaded module."""
import ctypes
import hashlib
import os
import subprocess
import sys
import tempfile

import PyKCS11
from PyKCS11 import PyKCS11Error

from p11check import Checks, machine_root

SLOT = 200


def configure():
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                       "[Test Tokens]\n1=Alpha,1234,87654321\n")
    for name in ("VRN_ROOT", "HOME"):
        os.environ[name] = env[name]
    os.environ.pop("XDG_CONFIG_HOME", None)


def openssl(args, data=b""):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def pattern(length, seed):
    return bytes((i * 131 + seed * 17 + (i >> 3)) & 0xFF for i in range(length))


def handle(session):
    """A PyKCS11 session handle as a number."""
    return int(session.value()) if hasattr(session, "value") else int(session)


class Raw:
    """The module's C_GetOperationState and C_SetOperationState."""

    def __init__(self, module):
        self.lib = ctypes.CDLL(module)
        ulong = ctypes.c_ulong
        self.lib.C_GetOperationState.argtypes = [ulong, ctypes.c_char_p, ctypes.POINTER(ulong)]
        self.lib.C_SetOperationState.argtypes = [ulong, ctypes.c_char_p, ulong, ulong, ulong]

    def get_state(self, session):
        session = handle(session)
        length = ctypes.c_ulong(0)
        rv = self.lib.C_GetOperationState(session, None, ctypes.byref(length))
        if rv != 0:
            raise PyKCS11Error(rv)
        buffer = ctypes.create_string_buffer(length.value)
        rv = self.lib.C_GetOperationState(session, buffer, ctypes.byref(length))
        if rv != 0:
            raise PyKCS11Error(rv)
        return buffer.raw[:length.value]

    def set_state(self, session, state):
        session = handle(session)
        return self.lib.C_SetOperationState(session, state, len(state), 0, 0)


def digests(check, session, other, raw):
    for mechanism, name, algorithm in ((PyKCS11.CKM_SHA_1, "-sha1", "sha1"), (PyKCS11.CKM_MD5, "-md5", "md5")):
        mech = PyKCS11.Mechanism(mechanism)
        good = True
        for length in (0, 1, 55, 56, 57, 63, 64, 65, 127, 128, 129, 1000):
            data = pattern(length, length)
            expected = openssl(["dgst", name, "-binary"], data)
            # PyKCS11 refuses empty input itself; DigestFinal alone covers it.
            one_shot = bytes(session.digest(data, mech)) if data else expected
            part = session.digestSession(mech)
            for at in range(0, length, 7):
                part.update(data[at:at + 7])
            multi = bytes(part.final())
            good = good and one_shot == expected and multi == expected
        check("%s equals openssl dgst around the block boundaries, one-shot and multi-part" % algorithm, good)
        data = pattern(500, 9)
        part = session.digestSession(mech)
        part.update(data[:130])
        state = raw.get_state(session.session)
        check("%s state is 96 bytes" % algorithm, len(state) == 96)
        check("%s state taken by another session" % algorithm, raw.set_state(other.session, state) == 0)
        rest = ckbytes(data[130:])
        check("%s continued in the other session" % algorithm,
              other.lib.C_DigestUpdate(other.session, rest) == 0 and final(other) == hashlib.new(algorithm, data).digest())
        part.update(data[130:])
        check("%s first session unchanged" % algorithm, bytes(part.final()) == hashlib.new(algorithm, data).digest())


def ckbytes(data):
    return PyKCS11.ckbytelist(data)


def final(session):
    out = PyKCS11.ckbytelist()
    if session.lib.C_DigestFinal(session.session, out) != 0:
        return None
    if session.lib.C_DigestFinal(session.session, out) != 0:
        return None
    return bytes(out)


def main(module):
    configure()
    check = Checks()
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    raw = Raw(module)
    flags = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
    session = lib.openSession(SLOT, flags)
    other = lib.openSession(SLOT, flags)
    session.login("1234")
    work = tempfile.mkdtemp()
    digests(check, session, other, raw)
    for extra in EXTRA:
        extra(check, lib, session, work)
    return check.result()


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_integer(value):
    body = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return b"\x02" + der_length(len(body)) + body


def public_pem(folder, modulus, exponent):
    """An RSAPublicKey from the values, as openssl's PEM."""
    body = der_integer(int.from_bytes(modulus, "big")) + der_integer(int.from_bytes(exponent, "big"))
    der = b"\x30" + der_length(len(body)) + body
    path = os.path.join(folder, "generated.der")
    with open(path, "wb") as file:
        file.write(der)
    return openssl(["rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", path, "-pubout"])


def rsa_key_values(pem_path):
    """n, e, d, p, q, dp, dq, qinv of a PEM key, by openssl."""
    text = openssl(["rsa", "-in", pem_path, "-noout", "-text"]).decode()
    names = ["modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1", "exponent2",
             "coefficient"]
    values = {}
    current = None
    for line in text.splitlines():
        word = line.split(":")[0].strip()
        if word in names:
            current = word
            rest = line.split(":", 1)[1].strip()
            if current == "publicExponent":
                values[current] = int(rest.split()[0])
                current = None
            else:
                values[current] = ""
        elif current and line.startswith(" "):
            values[current] += line.strip().replace(":", "")
        else:
            current = None
    out = []
    for name in names:
        value = values[name]
        number = value if isinstance(value, int) else int(value, 16)
        out.append(number.to_bytes((number.bit_length() + 7) // 8, "big"))
    return out


def rsa(check, lib, session, folder):
    pem = os.path.join(folder, "key.pem")
    openssl(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem])
    pub = os.path.join(folder, "pub.pem")
    openssl(["pkey", "-in", pem, "-pubout", "-out", pub])
    n, e, d, p, q, dp, dq, qinv = rsa_key_values(pem)
    private = session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_DECRYPT, True),
        (PyKCS11.CKA_MODULUS, n), (PyKCS11.CKA_PUBLIC_EXPONENT, e), (PyKCS11.CKA_PRIVATE_EXPONENT, d),
        (PyKCS11.CKA_PRIME_1, p), (PyKCS11.CKA_PRIME_2, q), (PyKCS11.CKA_EXPONENT_1, dp),
        (PyKCS11.CKA_EXPONENT_2, dq), (PyKCS11.CKA_COEFFICIENT, qinv)])
    public = session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_MODULUS, n), (PyKCS11.CKA_PUBLIC_EXPONENT, e)])
    data = pattern(36, 3)
    signature = bytes(session.sign(private, data, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
    sig_path = os.path.join(folder, "sig")
    with open(sig_path, "wb") as file:
        file.write(signature)
    verified = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-sigfile", sig_path],
                              input=data, capture_output=True).returncode == 0
    check("CKM_RSA_PKCS signature accepted by openssl pkeyutl -verify", verified)
    message = pattern(3000, 4)
    signature = bytes(session.sign(private, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)))
    with open(sig_path, "wb") as file:
        file.write(signature)
    verified = subprocess.run(["openssl", "dgst", "-sha1", "-verify", pub, "-signature", sig_path],
                              input=message, capture_output=True).returncode == 0
    check("CKM_SHA1_RSA_PKCS signature accepted by openssl dgst -sha1 -verify", verified)
    check("the module verifies its signature",
          session.verify(public, message, signature, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)))
    secret = pattern(200, 5)
    encrypted = openssl(["pkeyutl", "-encrypt", "-pubin", "-inkey", pub], secret)
    plain = bytes(session.decrypt(private, encrypted, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
    check("openssl pkeyutl -encrypt output decrypts to the plaintext", plain == secret)
    encrypted = bytes(session.encrypt(public, secret, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
    check("the module's encryption decrypts in openssl",
          openssl(["pkeyutl", "-decrypt", "-inkey", pem], encrypted) == secret)

    template_public = [(PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
                       (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_TOKEN, False)]
    template_private = [(PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_SENSITIVE, True)]
    generated_public, generated_private = session.generateKeyPair(
        template_public, template_private, PyKCS11.MechanismRSAGENERATEKEYPAIR)
    signature = bytes(session.sign(generated_private, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)))
    check("a generated pair signs and verifies",
          session.verify(generated_public, message, signature, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)))
    modulus, exponent = session.getAttributeValue(generated_public, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT])
    generated_pem = os.path.join(folder, "generated.pem")
    with open(generated_pem, "wb") as file:
        file.write(public_pem(folder, bytes(modulus), bytes(exponent)))
    with open(sig_path, "wb") as file:
        file.write(signature)
    verified = subprocess.run(["openssl", "dgst", "-sha1", "-verify", generated_pem, "-signature", sig_path],
                              input=message, capture_output=True).returncode == 0
    check("openssl verifies the generated key's signature", verified)
    sensitive = session.getAttributeValue(generated_private, [PyKCS11.CKA_PRIVATE_EXPONENT])
    check("the generated sensitive private exponent is not given out", sensitive == [None])


CIPHERS = [
    # name, mechanism, key type, key length, openssl cipher, iv, padding, RC2 effective bits
    ("DES ECB", PyKCS11.CKM_DES_ECB, PyKCS11.CKK_DES, 8, "-des-ecb", False, False, 0),
    ("DES CBC", PyKCS11.CKM_DES_CBC, PyKCS11.CKK_DES, 8, "-des-cbc", True, False, 0),
    ("DES CBC PAD", PyKCS11.CKM_DES_CBC_PAD, PyKCS11.CKK_DES, 8, "-des-cbc", True, True, 0),
    ("3DES ECB", PyKCS11.CKM_DES3_ECB, PyKCS11.CKK_DES3, 24, "-des-ede3", False, False, 0),
    ("3DES CBC", PyKCS11.CKM_DES3_CBC, PyKCS11.CKK_DES3, 24, "-des-ede3-cbc", True, False, 0),
    ("3DES CBC PAD", PyKCS11.CKM_DES3_CBC_PAD, PyKCS11.CKK_DES3, 24, "-des-ede3-cbc", True, True, 0),
    ("RC2 ECB", PyKCS11.CKM_RC2_ECB, PyKCS11.CKK_RC2, 16, "-rc2-ecb", False, False, 128),
    ("RC2 CBC", PyKCS11.CKM_RC2_CBC, PyKCS11.CKK_RC2, 16, "-rc2-cbc", True, False, 128),
    ("RC2 CBC PAD", PyKCS11.CKM_RC2_CBC_PAD, PyKCS11.CKK_RC2, 16, "-rc2-cbc", True, True, 128),
    ("RC2-40 CBC PAD", PyKCS11.CKM_RC2_CBC_PAD, PyKCS11.CKK_RC2, 5, "-rc2-40-cbc", True, True, 40),
    ("RC4", PyKCS11.CKM_RC4, PyKCS11.CKK_RC4, 16, "-rc4", False, False, 0),
]


def cipher_mechanism(mechanism, iv, bits, with_iv):
    """The mechanism with its parameter: CK_RC2_CBC_PARAMS, CK_RC2_PARAMS or the IV."""
    if bits and with_iv:
        return PyKCS11.Mechanism(mechanism, bits.to_bytes(ctypes.sizeof(ctypes.c_ulong), sys.byteorder) + iv)
    if bits:
        return PyKCS11.Mechanism(mechanism, bits.to_bytes(ctypes.sizeof(ctypes.c_ulong), sys.byteorder))
    if with_iv:
        return PyKCS11.Mechanism(mechanism, iv)
    return PyKCS11.Mechanism(mechanism)


def ciphers(check, lib, session, folder):
    iv = pattern(8, 77)
    for name, mechanism, key_type, key_length, cipher, with_iv, padding, bits in CIPHERS:
        value = pattern(key_length, mechanism)
        key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, key_type),
                                    (PyKCS11.CKA_VALUE, value), (PyKCS11.CKA_ENCRYPT, True),
                                    (PyKCS11.CKA_DECRYPT, True)])
        good = True
        for length in (8, 16, 64) + ((5, 13) if padding or key_type == PyKCS11.CKK_RC4 else ()):
            plain = pattern(length, length)
            args = ["enc", cipher, "-K", value.hex(), "-provider", "legacy", "-provider", "default"]
            if with_iv:
                args += ["-iv", iv.hex()]
            if not padding:
                args.append("-nopad")
            expected = openssl(args, plain)
            mech = cipher_mechanism(mechanism, iv, bits, with_iv)
            encrypted = bytes(session.encrypt(key, plain, mech))
            decrypted = bytes(session.decrypt(key, expected, mech))
            good = good and encrypted == expected and decrypted == plain
        check("%s equals openssl enc both ways" % name, good)


# Further sections: f(check, lib, session, folder).
EXTRA = [rsa, ciphers]

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
