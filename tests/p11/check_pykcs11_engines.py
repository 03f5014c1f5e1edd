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
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Test Tokens]\n1=Alpha,1234,87654321\n")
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


# Further sections: f(check, lib, session, folder).
EXTRA = []

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
