"""The general PKCS #11 rules on a soft token of the built module, through
PyKCS11 and raw calls by ctypes on the same loaded module: null pointers,
size queries and short buffers, several attributes in one read, search,
login and operation states, read-only sessions, mechanism information; and
a client that leaves with a trace file set still gets the unload lines.

usage: check_pykcs11_rules.py MODULE"""
import ctypes
import os
import subprocess
import sys
import tempfile

import PyKCS11
from PyKCS11 import LowLevel as C

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from p11check import Checks, machine_root  # noqa: E402

SLOT = 100
PIN = b"123456"
UL = ctypes.c_ulong
UNAVAILABLE = ctypes.c_ulong(-1).value
P = ctypes.c_void_p
PUL = ctypes.POINTER(UL)

CKR_OK, CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL = 0x0, 0x7, 0x150
CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID = 0x11, 0x12
CKR_OPERATION_ACTIVE, CKR_OPERATION_NOT_INITIALIZED = 0x90, 0x91
CKR_SESSION_READ_ONLY, CKR_SESSION_HANDLE_INVALID = 0xB5, 0xB3
CKR_USER_ALREADY_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, CKR_USER_TYPE_INVALID = 0x100, 0x101, 0x103
CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SLOT_ID_INVALID, CKR_NO_EVENT = 0xB4, 0x3, 0x8
CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_PARAM_INVALID = 0x68, 0x71
UNKNOWN_TYPE = 0x80001234
CKU_CONTEXT_SPECIFIC, CKA_ALWAYS_AUTHENTICATE = 2, 0x202


class Attribute(ctypes.Structure):
    _fields_ = [("type", UL), ("pValue", P), ("ulValueLen", UL)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", UL), ("pParameter", P), ("ulParameterLen", UL)]


# Prototypes, so that every CK_ULONG travels as 64 bits, also on the stack.
PROTOTYPES = {
    "C_GetInfo": [P], "C_GetSlotList": [ctypes.c_ubyte, PUL, PUL], "C_GetSlotInfo": [UL, P],
    "C_GetTokenInfo": [UL, P], "C_GetMechanismList": [UL, PUL, PUL], "C_GetMechanismInfo": [UL, UL, PUL],
    "C_OpenSession": [UL, UL, P, P, PUL], "C_CloseSession": [UL], "C_CloseAllSessions": [UL],
    "C_GetSessionInfo": [UL, PUL], "C_Login": [UL, UL, ctypes.c_char_p, UL], "C_Logout": [UL],
    "C_SetPIN": [UL, ctypes.c_char_p, UL, ctypes.c_char_p, UL],
    "C_CreateObject": [UL, P, UL, PUL], "C_CopyObject": [UL, UL, P, UL, PUL], "C_DestroyObject": [UL, UL],
    "C_GetAttributeValue": [UL, UL, P, UL], "C_SetAttributeValue": [UL, UL, P, UL],
    "C_FindObjectsInit": [UL, P, UL], "C_FindObjects": [UL, PUL, UL, PUL], "C_FindObjectsFinal": [UL],
    "C_EncryptInit": [UL, P, UL], "C_Encrypt": [UL, ctypes.c_char_p, UL, ctypes.c_char_p, PUL],
    "C_DecryptInit": [UL, P, UL], "C_Decrypt": [UL, ctypes.c_char_p, UL, ctypes.c_char_p, PUL],
    "C_DigestInit": [UL, P], "C_Digest": [UL, ctypes.c_char_p, UL, ctypes.c_char_p, PUL],
    "C_DigestUpdate": [UL, ctypes.c_char_p, UL], "C_DigestFinal": [UL, ctypes.c_char_p, PUL],
    "C_SignInit": [UL, P, UL], "C_Sign": [UL, ctypes.c_char_p, UL, ctypes.c_char_p, PUL],
    "C_VerifyInit": [UL, P, UL], "C_Verify": [UL, ctypes.c_char_p, UL, ctypes.c_char_p, UL],
    "C_GenerateKey": [UL, P, P, UL, PUL], "C_GenerateKeyPair": [UL, P, P, UL, P, UL, PUL, PUL],
    "C_GenerateRandom": [UL, ctypes.c_char_p, UL], "C_SeedRandom": [UL, ctypes.c_char_p, UL],
    "C_WaitForSlotEvent": [UL, PUL, P], "C_GetOperationState": [UL, ctypes.c_char_p, PUL],
}


def raw(module):
    lib = ctypes.CDLL(module)
    for name, types in PROTOTYPES.items():
        getattr(lib, name).argtypes = types
        getattr(lib, name).restype = UL
    return lib


def template(*entries):
    """(type, bytes or None, length) triples as a CK_ATTRIBUTE array; the
    buffers stay alive with the array."""
    array = (Attribute * max(1, len(entries)))()
    array.buffers = []
    for i, (kind, value, length) in enumerate(entries):
        buffer = None
        if value is not None:
            buffer = ctypes.create_string_buffer(value, max(length, len(value)))
            array.buffers.append(buffer)
        array[i] = Attribute(kind, ctypes.cast(buffer, P) if buffer is not None else None, length)
    return array


def ulong(value):
    return value.to_bytes(ctypes.sizeof(UL), sys.byteorder)


def lengths(array, count):
    return [-1 if array[i].ulValueLen == UNAVAILABLE else array[i].ulValueLen for i in range(count)]


def exit_with_trace(module, env, check):
    """A client that sets a trace file and leaves without C_Finalize: the
    exit handlers still finalise the module and trace their lines."""
    trace = os.path.join(tempfile.mkdtemp(), "a trace file with a name longer than short strings.txt")
    script = ("import ctypes, sys\n"
              "d = ctypes.CDLL(sys.argv[1])\n"
              "assert d.C_Initialize(None) == 0\n"
              "d.C_SetTraceFile(sys.argv[2].encode())\n"
              "h = ctypes.c_ulong()\n"
              "assert d.C_OpenSession(ctypes.c_ulong(%d), ctypes.c_ulong(4), None, None, ctypes.byref(h)) == 0\n"
              % SLOT)
    done = subprocess.run(["/usr/bin/python3", "-c", script, module, trace], env=env, capture_output=True,
                          text=True, timeout=60)
    text = open(trace).read() if os.path.exists(trace) else ""
    check("a client leaving with a trace file set: clean exit and the unload lines traced",
          done.returncode == 0 and "CryptoKi - Finalize ... done" in text and text.rstrip().endswith("Pkcs11 - Unloaded"),
          "rc %d\n%s\n%s" % (done.returncode, done.stderr, text[-600:]))


def main(module):
    module = os.path.abspath(module)
    work = tempfile.mkdtemp()
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
                       "[Soft Tokens]\n1=%s\n" % os.path.join(work, "tokens", "rules.tkn"))
    os.makedirs(env["HOME"], exist_ok=True)
    for name in ("VRN_ROOT", "HOME"):
        os.environ[name] = env[name]
    os.environ.pop("XDG_CONFIG_HOME", None)
    check = Checks()

    exit_with_trace(module, env, check)

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    d = raw(module)
    n = UL(0)
    rw, ro = UL(0), UL(0)
    rsa = Mechanism(C.CKM_RSA_PKCS, None, 0)
    sha1 = Mechanism(C.CKM_SHA_1, None, 0)
    out = ctypes.create_string_buffer(512)

    def code(name, got, want):
        check("%s: 0x%x" % (name, want), got == want, "got 0x%x" % got)

    def sized(name, call, want_length):
        """Size query, then a buffer one byte short, then the call itself."""
        length = UL(0)
        got = call(None, length)
        check("%s: size query answers CKR_OK and the length" % name, got == CKR_OK and length.value == want_length,
              "0x%x, %d" % (got, length.value))
        length = UL(want_length - 1)
        got = call(out, length)
        check("%s: a short buffer answers CKR_BUFFER_TOO_SMALL and the length" % name,
              got == CKR_BUFFER_TOO_SMALL and length.value == want_length, "0x%x, %d" % (got, length.value))
        length = UL(len(out))
        got = call(out, length)
        check("%s: then the call itself" % name, got == CKR_OK and length.value == want_length,
              "0x%x, %d" % (got, length.value))
        return out.raw[:length.value]

    # The first login sets the PIN of a new soft token.
    code("C_OpenSession without CKF_SERIAL_SESSION", d.C_OpenSession(SLOT, 0, None, None, rw),
         CKR_SESSION_PARALLEL_NOT_SUPPORTED)
    d.C_OpenSession(SLOT, C.CKF_SERIAL_SESSION | C.CKF_RW_SESSION, None, None, rw)
    d.C_OpenSession(SLOT, C.CKF_SERIAL_SESSION, None, None, ro)
    info = (UL * 4)()

    def state(session):
        d.C_GetSessionInfo(session, info)
        return info[1]

    check("session states before login", (state(ro), state(rw)) == (C.CKS_RO_PUBLIC_SESSION,
                                                                    C.CKS_RW_PUBLIC_SESSION))
    code("C_Logout before login", d.C_Logout(rw), CKR_USER_NOT_LOGGED_IN)
    code("C_Login with an unknown user type", d.C_Login(rw, 7, PIN, len(PIN)), CKR_USER_TYPE_INVALID)
    code("C_Login", d.C_Login(rw, C.CKU_USER, PIN, len(PIN)), CKR_OK)
    code("C_Login again from another session", d.C_Login(ro, C.CKU_USER, PIN, len(PIN)),
         CKR_USER_ALREADY_LOGGED_IN)
    check("session states after login", (state(ro), state(rw)) == (C.CKS_RO_USER_FUNCTIONS,
                                                                   C.CKS_RW_USER_FUNCTIONS))

    session = lib.openSession(SLOT, C.CKF_SERIAL_SESSION | C.CKF_RW_SESSION)
    public, private = session.generateKeyPair(
        [(C.CKA_TOKEN, True), (C.CKA_MODULUS_BITS, 1024), (C.CKA_PUBLIC_EXPONENT, (1, 0, 1)), (C.CKA_LABEL, "rk"),
         (C.CKA_VERIFY, True), (C.CKA_ENCRYPT, True)],
        [(C.CKA_TOKEN, True), (C.CKA_PRIVATE, True), (C.CKA_SENSITIVE, True), (C.CKA_LABEL, "rk"),
         (C.CKA_SIGN, True), (C.CKA_DECRYPT, True)])
    session_key = session.generateKeyPair(
        [(C.CKA_TOKEN, False), (C.CKA_MODULUS_BITS, 1024), (C.CKA_PUBLIC_EXPONENT, (1, 0, 1))],
        [(C.CKA_TOKEN, False), (C.CKA_PRIVATE, True), (C.CKA_SENSITIVE, True), (C.CKA_SIGN, False)])[1]
    pub, key = public.value(), private.value()

    # Null pointers.
    count = UL(0)
    handle = UL(0)
    data_template = template((C.CKA_CLASS, ulong(C.CKO_DATA), 8))
    for name, call in [
            ("C_GetInfo", lambda: d.C_GetInfo(None)),
            ("C_GetSlotList", lambda: d.C_GetSlotList(1, None, None)),
            ("C_GetSlotInfo", lambda: d.C_GetSlotInfo(SLOT, None)),
            ("C_GetTokenInfo", lambda: d.C_GetTokenInfo(SLOT, None)),
            ("C_GetMechanismList", lambda: d.C_GetMechanismList(SLOT, None, None)),
            ("C_GetMechanismInfo", lambda: d.C_GetMechanismInfo(SLOT, C.CKM_RSA_PKCS, None)),
            ("C_OpenSession", lambda: d.C_OpenSession(SLOT, C.CKF_SERIAL_SESSION, None, None, None)),
            ("C_GetSessionInfo", lambda: d.C_GetSessionInfo(rw, None)),
            ("C_Login", lambda: d.C_Login(rw, C.CKU_USER, None, 6)),
            ("C_SetPIN", lambda: d.C_SetPIN(rw, None, 6, PIN, 6)),
            ("C_CreateObject handle", lambda: d.C_CreateObject(rw, data_template, 1, None)),
            ("C_CreateObject template", lambda: d.C_CreateObject(rw, None, 1, handle)),
            ("C_CopyObject", lambda: d.C_CopyObject(rw, pub, None, 0, None)),
            ("C_GetAttributeValue", lambda: d.C_GetAttributeValue(rw, pub, None, 1)),
            ("C_SetAttributeValue", lambda: d.C_SetAttributeValue(rw, pub, None, 1)),
            ("C_FindObjects handles", lambda: (d.C_FindObjectsInit(rw, None, 0), d.C_FindObjects(rw, None, 1, count),
                                               d.C_FindObjectsFinal(rw))[1]),
            ("C_FindObjects count", lambda: (d.C_FindObjectsInit(rw, None, 0), d.C_FindObjects(rw, (UL * 1)(), 1, None),
                                             d.C_FindObjectsFinal(rw))[1]),
            ("C_SignInit", lambda: d.C_SignInit(rw, None, key)),
            ("C_Sign length", lambda: (d.C_SignInit(rw, ctypes.byref(rsa), key), d.C_Sign(rw, b"abc", 3, out, None))[1]),
            ("C_Sign data", lambda: d.C_Sign(rw, None, 3, out, UL(len(out)))),
            ("C_DigestInit", lambda: d.C_DigestInit(ro, None)),
            ("C_GenerateKey", lambda: d.C_GenerateKey(rw, ctypes.byref(Mechanism(C.CKM_DES_KEY_GEN, None, 0)),
                                                      None, 0, None)),
            ("C_GenerateKeyPair", lambda: d.C_GenerateKeyPair(
                rw, ctypes.byref(Mechanism(C.CKM_RSA_PKCS_KEY_PAIR_GEN, None, 0)), None, 0, None, 0, None, None)),
            ("C_GenerateRandom", lambda: d.C_GenerateRandom(rw, None, 8)),
            ("C_SeedRandom", lambda: d.C_SeedRandom(rw, None, 8)),
            ("C_WaitForSlotEvent", lambda: d.C_WaitForSlotEvent(C.CKF_DONT_BLOCK, None, None)),
            ("C_GetOperationState", lambda: d.C_GetOperationState(rw, None, None))]:
        code("null pointer to " + name, call(), CKR_ARGUMENTS_BAD)
    # The null length ended the signature begun above, as every failure but a
    # short buffer ends it: nothing is left to continue, and a new one starts.
    code("C_Sign after a refused null length", d.C_Sign(rw, b"abc", 3, out, UL(len(out))),
         CKR_OPERATION_NOT_INITIALIZED)
    code("C_SignInit after a refused null length", d.C_SignInit(rw, ctypes.byref(rsa), key), CKR_OK)
    sized("C_Sign after the new C_SignInit", lambda buffer, length: d.C_Sign(rw, b"abc", 3, buffer, length), 128)
    code("C_GetAttributeValue of no attribute", d.C_GetAttributeValue(rw, pub, None, 0), CKR_OK)

    # A soft token's private keys answer CKA_ALWAYS_AUTHENTICATE FALSE, other
    # objects do not have it; a context-specific login is the PIN of an
    # operation on a key that asks for one, so here there is none.
    for what, object_handle, rv, value in (("token private key", key, CKR_OK, 0),
                                           ("session private key", session_key.value(), CKR_OK, 0),
                                           ("public key", pub, CKR_ATTRIBUTE_TYPE_INVALID, None)):
        read = template((CKA_ALWAYS_AUTHENTICATE, b"\x55", 1))
        got = d.C_GetAttributeValue(rw, object_handle, read, 1)
        check("%s: CKA_ALWAYS_AUTHENTICATE" % what, got == rv and
              (value is None or ctypes.string_at(read[0].pValue, 1)[0] == value), "0x%x" % got)
    code("C_Login CKU_CONTEXT_SPECIFIC without an operation", d.C_Login(rw, CKU_CONTEXT_SPECIFIC, PIN, len(PIN)),
         CKR_OPERATION_NOT_INITIALIZED)
    code("C_SignInit", d.C_SignInit(rw, ctypes.byref(rsa), key), CKR_OK)
    code("C_Login CKU_CONTEXT_SPECIFIC on a key that needs no PIN at each use",
         d.C_Login(rw, CKU_CONTEXT_SPECIFIC, PIN, len(PIN)), CKR_OPERATION_NOT_INITIALIZED)
    sized("C_Sign after it", lambda buffer, length: d.C_Sign(rw, b"abc", 3, buffer, length), 128)

    # Lists with the size query.
    code("C_GetSlotList size query", d.C_GetSlotList(1, None, count), CKR_OK)
    slots = UL(0)
    code("C_GetSlotList into no room", d.C_GetSlotList(1, (UL * 1)(), slots), CKR_BUFFER_TOO_SMALL)
    check("... with the count", slots.value == count.value == 1)
    d.C_GetMechanismList(SLOT, None, count)
    short = UL(count.value - 1)
    code("C_GetMechanismList one short", d.C_GetMechanismList(SLOT, (UL * 64)(), short), CKR_BUFFER_TOO_SMALL)
    check("... with the count", short.value == count.value, "%d %d" % (short.value, count.value))

    # Several attributes in one read: each failing one gets
    # CK_UNAVAILABLE_INFORMATION in its length only, the others are served.
    for what, object_handle in (("token", key), ("session", session_key.value())):
        label = b"rk" if what == "token" else b""
        read = template((C.CKA_CLASS, b"\0" * 8, 8), (C.CKA_PRIVATE_EXPONENT, b"\0" * 256, 256),
                        (UNKNOWN_TYPE, b"\0" * 8, 8), (C.CKA_MODULUS, None, 0), (C.CKA_LABEL, b"\0" * 8, 8),
                        (C.CKA_SIGN, b"\0", 1))
        got = d.C_GetAttributeValue(rw, object_handle, read, 6)
        check("%s key, six attributes with a sensitive and an unknown one: the error and the lengths" % what,
              got in (CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID) and
              lengths(read, 6) == [8, -1, -1, 128, len(label), 1],
              "0x%x %s" % (got, lengths(read, 6)))
        value = ctypes.string_at(read[0].pValue, 8)
        check("%s key: the readable ones filled" % what, int.from_bytes(value, sys.byteorder) == C.CKO_PRIVATE_KEY
              and ctypes.string_at(read[4].pValue, len(label)) == label)
        for name, kind, want in (("sensitive", C.CKA_PRIME_1, CKR_ATTRIBUTE_SENSITIVE),
                                 ("unknown", UNKNOWN_TYPE, CKR_ATTRIBUTE_TYPE_INVALID)):
            read = template((kind, None, 0), (C.CKA_MODULUS, None, 0))
            got = d.C_GetAttributeValue(rw, object_handle, read, 2)
            check("%s key, a %s attribute alone: 0x%x, the other length still given" % (what, name, want),
                  got == want and lengths(read, 2) == [-1, 128], "0x%x %s" % (got, lengths(read, 2)))
        read = template((C.CKA_MODULUS, b"\0" * 8, 8))
        check("%s key, a short buffer: CKR_BUFFER_TOO_SMALL" % what,
              d.C_GetAttributeValue(rw, object_handle, read, 1) == CKR_BUFFER_TOO_SMALL)

    # Search states.
    handles = (UL * 8)()
    for name, call, want in [
            ("C_FindObjects before C_FindObjectsInit", lambda: d.C_FindObjects(ro, handles, 8, count),
             CKR_OPERATION_NOT_INITIALIZED),
            ("C_FindObjectsFinal before C_FindObjectsInit", lambda: d.C_FindObjectsFinal(ro),
             CKR_OPERATION_NOT_INITIALIZED),
            ("C_FindObjectsInit", lambda: d.C_FindObjectsInit(ro, None, 0), CKR_OK),
            ("C_FindObjectsInit while a search runs", lambda: d.C_FindObjectsInit(ro, None, 0), CKR_OPERATION_ACTIVE),
            ("C_FindObjects with room for none", lambda: d.C_FindObjects(ro, handles, 0, count), CKR_OK),
            ("C_FindObjects", lambda: d.C_FindObjects(ro, handles, 8, count), CKR_OK),
            ("C_FindObjectsFinal", lambda: d.C_FindObjectsFinal(ro), CKR_OK),
            ("C_FindObjects after C_FindObjectsFinal", lambda: d.C_FindObjects(ro, handles, 8, count),
             CKR_OPERATION_NOT_INITIALIZED)]:
        code(name, call(), want)

    # Operation states, single-part signature and verification.
    code("C_Sign before C_SignInit", d.C_Sign(rw, b"abc", 3, out, UL(len(out))), CKR_OPERATION_NOT_INITIALIZED)
    code("C_SignInit with a key without CKA_SIGN", d.C_SignInit(rw, ctypes.byref(rsa), session_key.value()),
         CKR_KEY_FUNCTION_NOT_PERMITTED)
    code("C_Sign after a failed C_SignInit", d.C_Sign(rw, b"abc", 3, out, UL(len(out))), CKR_OPERATION_NOT_INITIALIZED)
    code("C_SignInit with a parameter RSA takes none",
         d.C_SignInit(rw, ctypes.byref(Mechanism(C.CKM_RSA_PKCS, ctypes.cast(out, P), 8)), key),
         CKR_MECHANISM_PARAM_INVALID)
    code("C_SignInit", d.C_SignInit(rw, ctypes.byref(rsa), key), CKR_OK)
    code("C_SignInit while signing", d.C_SignInit(rw, ctypes.byref(rsa), key), CKR_OPERATION_ACTIVE)
    code("C_DigestInit while signing", d.C_DigestInit(rw, ctypes.byref(sha1)), CKR_OPERATION_ACTIVE)
    signature = sized("C_Sign", lambda buffer, length: d.C_Sign(rw, b"abc", 3, buffer, length), 128)
    code("C_Sign once the signature is made", d.C_Sign(rw, b"abc", 3, out, UL(len(out))),
         CKR_OPERATION_NOT_INITIALIZED)
    d.C_VerifyInit(rw, ctypes.byref(rsa), pub)
    code("C_Verify", d.C_Verify(rw, b"abc", 3, signature, len(signature)), CKR_OK)
    code("C_Verify once verified", d.C_Verify(rw, b"abc", 3, signature, len(signature)),
         CKR_OPERATION_NOT_INITIALIZED)
    d.C_DigestInit(rw, ctypes.byref(sha1))
    digest = sized("C_Digest", lambda buffer, length: d.C_Digest(rw, b"abc", 3, buffer, length), 20)
    check("... the SHA-1 of abc", digest.hex() == "a9993e364706816aba3e25717850c26c9cd0d89d")
    code("C_DigestUpdate once the digest is made", d.C_DigestUpdate(rw, b"abc", 3), CKR_OPERATION_NOT_INITIALIZED)
    d.C_EncryptInit(rw, ctypes.byref(rsa), pub)
    cipher = sized("C_Encrypt", lambda buffer, length: d.C_Encrypt(rw, b"abc", 3, buffer, length), 128)
    d.C_DecryptInit(rw, ctypes.byref(rsa), key)
    length = UL(len(out))
    check("C_Decrypt gives the data back",
          d.C_Decrypt(rw, cipher, len(cipher), out, length) == CKR_OK and out.raw[:length.value] == b"abc")

    # Read-only sessions keep token objects as they are.
    on_token = (C.CKA_TOKEN, b"\1", 1)
    pair = Mechanism(C.CKM_RSA_PKCS_KEY_PAIR_GEN, None, 0)
    for name, call in [
            ("C_CreateObject", lambda: d.C_CreateObject(
                ro, template((C.CKA_CLASS, ulong(C.CKO_DATA), 8), on_token), 2, handle)),
            ("C_GenerateKey", lambda: d.C_GenerateKey(ro, ctypes.byref(Mechanism(C.CKM_DES_KEY_GEN, None, 0)),
                                                      template(on_token), 1, handle)),
            ("C_GenerateKeyPair", lambda: d.C_GenerateKeyPair(
                ro, ctypes.byref(pair), template(on_token, (C.CKA_MODULUS_BITS, ulong(1024), 8),
                                                 (C.CKA_PUBLIC_EXPONENT, b"\1\0\1", 3)), 3,
                template(on_token), 1, handle, UL(0))),
            ("C_CopyObject", lambda: d.C_CopyObject(ro, pub, template(on_token), 1, handle)),
            ("C_SetAttributeValue", lambda: d.C_SetAttributeValue(ro, pub, template((C.CKA_LABEL, b"new", 3)), 1)),
            ("C_DestroyObject", lambda: d.C_DestroyObject(ro, pub)),
            ("C_SetPIN", lambda: d.C_SetPIN(ro, PIN, len(PIN), PIN, len(PIN)))]:
        code("read-only session: " + name, call(), CKR_SESSION_READ_ONLY)
    check("the public key is still there", session.getAttributeValue(public, [C.CKA_LABEL])[0] == "rk")

    # Mechanism information: software mechanisms, their key sizes and uses.
    mechanisms = [
        ("CKM_RSA_PKCS", 512, 4096, C.CKF_ENCRYPT | C.CKF_DECRYPT | C.CKF_SIGN | C.CKF_VERIFY | C.CKF_WRAP |
         C.CKF_UNWRAP),
        ("CKM_RSA_PKCS_KEY_PAIR_GEN", 512, 4096, C.CKF_GENERATE_KEY_PAIR),
        ("CKM_SHA1_RSA_PKCS", 512, 4096, C.CKF_SIGN | C.CKF_VERIFY),
        ("CKM_SHA_1", None, None, C.CKF_DIGEST),
        ("CKM_DES3_CBC", None, None, C.CKF_ENCRYPT | C.CKF_DECRYPT),
        ("CKM_DES3_KEY_GEN", None, None, C.CKF_GENERATE)]
    mechanism_info = (UL * 3)()
    for name, low, high, flags in mechanisms:
        got = d.C_GetMechanismInfo(SLOT, getattr(C, name), mechanism_info)
        check("C_GetMechanismInfo %s: key sizes and flags" % name,
              got == CKR_OK and (low is None or (mechanism_info[0], mechanism_info[1]) == (low, high)) and
              mechanism_info[2] & flags == flags and mechanism_info[2] & C.CKF_HW == 0,
              "0x%x %s" % (got, list(mechanism_info)))

    # Logout, closing all sessions, what stays.
    code("C_Logout", d.C_Logout(ro), CKR_OK)
    code("C_Logout a second time", d.C_Logout(rw), CKR_USER_NOT_LOGGED_IN)
    check("both sessions public again", (state(ro), state(rw)) == (C.CKS_RO_PUBLIC_SESSION,
                                                                   C.CKS_RW_PUBLIC_SESSION))
    code("C_CloseAllSessions of an unknown slot", d.C_CloseAllSessions(7), CKR_SLOT_ID_INVALID)
    code("C_CloseAllSessions", d.C_CloseAllSessions(SLOT), CKR_OK)
    code("a closed session", d.C_GetSessionInfo(ro, info), CKR_SESSION_HANDLE_INVALID)
    again = lib.openSession(SLOT, C.CKF_SERIAL_SESSION | C.CKF_RW_SESSION)
    again.login(PIN.decode())
    check("the token key pair outlives the sessions",
          len(again.findObjects([(C.CKA_LABEL, "rk")])) == 2)
    check("the session key does not",
          len(again.findObjects([(C.CKA_CLASS, C.CKO_PRIVATE_KEY), (C.CKA_TOKEN, False)])) == 0)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
