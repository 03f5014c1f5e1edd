"""After C_Logout a card key signs for no one, on every image with a key,
through the real PC/SC stack with the module loaded by a plain ctypes
client: not in the session that logged in, not in a new session, not in an
operation started before the logout, not as a decryption, and not for
another PC/SC client (scriptor) that sends the card the commands of the
module's own signature without their VERIFY: the card forgot the PIN. The
next login presents the PIN again. A key that asks for the PIN at each use
(CKA_ALWAYS_AUTHENTICATE) takes it by a context-specific login, and the
card forgets it right after the signature; its login's PIN serves one
signature and logs that slot out, while the reader's other slot still signs.

    test_logout.py MODULE IMAGE...   (run under the harness, no --card)

A card's slots follow its PINs: the n-th slot of the reader logs in with
the image's n-th PIN.
"""
import ctypes
import json
import os
import sys

import bench
from bench import CARDS, apdu, finish, present_image, scriptor, simctl

READER_SLOTS = (1, 2, 3)
UL = ctypes.c_ulong
P = ctypes.c_void_p
PUL = ctypes.POINTER(UL)
CKR_OK, CKR_OPERATION_NOT_INITIALIZED, CKR_USER_NOT_LOGGED_IN = 0x0, 0x91, 0x101
CKU_USER, CKU_CONTEXT_SPECIFIC = 1, 2
CKS_RO_PUBLIC_SESSION = 0
CKF_SERIAL_SESSION = 0x4
CKA_CLASS, CKA_SIGN, CKA_ALWAYS_AUTHENTICATE = 0x0, 0x108, 0x202
CKO_PRIVATE_KEY = 3
CKM_SHA1_RSA_PKCS = 0x6
INS_VERIFY, INS_GET_RESPONSE = 0x20, 0xC0
DATA = b"a card key signs only while its slot is logged in"


class Attribute(ctypes.Structure):
    _fields_ = [("type", UL), ("pValue", P), ("ulValueLen", UL)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", UL), ("pParameter", P), ("ulParameterLen", UL)]


class SessionInfo(ctypes.Structure):
    _fields_ = [("slotID", UL), ("state", UL), ("flags", UL), ("ulDeviceError", UL)]


PROTOTYPES = {
    "C_Initialize": [P], "C_Finalize": [P], "C_GetSlotList": [ctypes.c_ubyte, PUL, PUL],
    "C_OpenSession": [UL, UL, P, P, PUL], "C_CloseSession": [UL], "C_GetSessionInfo": [UL, P],
    "C_Login": [UL, UL, ctypes.c_char_p, UL], "C_Logout": [UL],
    "C_FindObjectsInit": [UL, P, UL], "C_FindObjects": [UL, PUL, UL, PUL], "C_FindObjectsFinal": [UL],
    "C_GetAttributeValue": [UL, UL, P, UL], "C_SignInit": [UL, P, UL],
    "C_Sign": [UL, ctypes.c_char_p, UL, ctypes.c_char_p, PUL], "C_DecryptInit": [UL, P, UL],
}


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name, types in PROTOTYPES.items():
            getattr(self.lib, name).argtypes = types
            getattr(self.lib, name).restype = UL
        self.mechanism = Mechanism(CKM_SHA1_RSA_PKCS, None, 0)

    def slots(self):
        ids = (UL * 16)()
        n = UL(16)
        rv = self.lib.C_GetSlotList(1, ids, ctypes.byref(n))
        return [ids[i] for i in range(n.value)] if rv == CKR_OK else []

    def open(self, slot):
        handle = UL(0)
        rv = self.lib.C_OpenSession(slot, CKF_SERIAL_SESSION, None, None, ctypes.byref(handle))
        return handle.value if rv == CKR_OK else None

    def login(self, session, pin, user=CKU_USER):
        return self.lib.C_Login(session, user, pin.encode(), len(pin))

    def state(self, session):
        info = SessionInfo()
        return info.state if self.lib.C_GetSessionInfo(session, ctypes.byref(info)) == CKR_OK else None

    def signing_key(self, session):
        cls = UL(CKO_PRIVATE_KEY)
        yes = ctypes.c_ubyte(1)
        search = (Attribute * 2)(Attribute(CKA_CLASS, ctypes.cast(ctypes.byref(cls), P), ctypes.sizeof(cls)),
                                 Attribute(CKA_SIGN, ctypes.cast(ctypes.byref(yes), P), 1))
        found, count = UL(0), UL(0)
        if self.lib.C_FindObjectsInit(session, search, 2) != CKR_OK:
            return None
        self.lib.C_FindObjects(session, ctypes.byref(found), 1, ctypes.byref(count))
        self.lib.C_FindObjectsFinal(session)
        return found.value if count.value == 1 else None

    def flag(self, session, key, kind):
        value = ctypes.c_ubyte(0)
        a = (Attribute * 1)(Attribute(kind, ctypes.cast(ctypes.byref(value), P), 1))
        return self.lib.C_GetAttributeValue(session, key, a, 1), value.value == 1

    def sign_init(self, session, key):
        return self.lib.C_SignInit(session, ctypes.byref(self.mechanism), key)

    def decrypt_init(self, session, key):
        return self.lib.C_DecryptInit(session, ctypes.byref(self.mechanism), key)

    def sign(self, session):
        out = ctypes.create_string_buffer(512)
        n = UL(len(out))
        rv = self.lib.C_Sign(session, DATA, len(DATA), out, ctypes.byref(n))
        return rv, out.raw[:n.value] if rv == CKR_OK else b""

    def sign_once(self, session, key, operation_pin=None):
        """SignInit, the PIN for the operation when the key asks for it,
        Sign."""
        rv = self.sign_init(session, key)
        if rv == CKR_OK and operation_pin is not None:
            rv = self.login(session, operation_pin, CKU_CONTEXT_SPECIFIC)
        return self.sign(session) if rv == CKR_OK else (rv, b"")


def check(condition, what, detail=""):
    bench.check(condition, what)
    if not condition and detail:
        print("     " + detail, flush=True)


def card_log():
    return json.loads(simctl("log", "--json"))


def pin_presented(log):
    """Whether the log holds a VERIFY that carries a PIN."""
    return any(int(e["c"][2:4], 16) == INS_VERIFY and len(e["c"]) > 10 for e in log)


def verified_pins():
    return json.loads(simctl("status"))[0]["verified"]


def signature_command(log, signature):
    """The position of the command that made the signature (a GET RESPONSE
    fetching it counts for the command before it); the card may give the
    number least significant byte first."""
    for i, entry in enumerate(log):
        answer = bytes.fromhex(entry["r"] or "")
        if signature in answer or signature[::-1] in answer:
            while i > 0 and int(log[i]["c"][2:4], 16) == INS_GET_RESPONSE:
                i -= 1
            return i
    return None


def replay(log):
    """The card's answers to the module's commands but its VERIFYs, sent by
    another PC/SC client: [(position in the log, data, status word)]."""
    kept = [(i, e["c"]) for i, e in enumerate(log) if int(e["c"][2:4], 16) != INS_VERIFY]
    answers = scriptor([apdu(c) for _, c in kept])
    return [(i, data, sw) for (i, _), (data, sw) in zip(kept, answers)]


def replay_signs(log, position, signature):
    """Whether the replay gave the signature; the status word of the command
    that made it."""
    answers = replay(log)
    signed = any(signature in data or signature[::-1] in data for _, data, _ in answers)
    return signed, next(sw for i, _, sw in answers if i == position)


def test_slot(module, name, slot, pin):
    """None when the slot holds no signing key, else whether its key asks
    for the PIN at each use."""
    what = "%s, slot %d" % (name, slot)
    session = module.open(slot)
    check(session is not None and module.login(session, pin) == CKR_OK, "%s: C_Login" % what)
    key = module.signing_key(session)
    if key is None:
        module.lib.C_CloseSession(session)
        return None
    rv, always = module.flag(session, key, CKA_ALWAYS_AUTHENTICATE)
    check(rv == CKR_OK, "%s: CKA_ALWAYS_AUTHENTICATE is answered (%s)" % (what, always))
    operation_pin = pin if always else None

    simctl("log", "--clear")
    rv, signature = module.sign_once(session, key, operation_pin)
    check(rv == CKR_OK and len(signature) >= 64, "%s: C_Sign while logged in" % what, "rv 0x%x" % rv)
    log = card_log()
    position = signature_command(log, signature)
    check(position is not None, "%s: the card's log holds the signature" % what)
    if position is None:
        return always
    signed, _ = replay_signs(log, position, signature)
    if always:
        check(not signed, "%s: a key that asks the PIN at each use: right after the signature the card "
                          "signs for no other client without a VERIFY" % what)
    else:
        check(signed, "%s: while logged in, another client's same commands without VERIFY sign (the "
                      "card keeps the login's PIN)" % what)

    pending = module.open(slot)
    check(module.sign_init(pending, key) == CKR_OK, "%s: an operation started before the logout" % what)
    if always:
        check(module.login(pending, pin, CKU_CONTEXT_SPECIFIC) == CKR_OK, "%s: its context login" % what)
    check(module.lib.C_Logout(session) == CKR_OK, "%s: C_Logout" % what)
    check(verified_pins() == [], "%s: after C_Logout the card holds no verified PIN" % what,
          str(verified_pins()))
    check(module.sign_init(session, key) == CKR_USER_NOT_LOGGED_IN,
          "%s: C_SignInit in the same session: CKR_USER_NOT_LOGGED_IN" % what)
    rv, _ = module.sign(pending)
    check(rv == CKR_USER_NOT_LOGGED_IN, "%s: the operation started before: CKR_USER_NOT_LOGGED_IN" % what,
          "rv 0x%x" % rv)
    rv, _ = module.sign(pending)
    check(rv == CKR_OPERATION_NOT_INITIALIZED, "%s: ... and it ended" % what, "rv 0x%x" % rv)
    fresh = module.open(slot)
    check(module.sign_init(fresh, key) == CKR_USER_NOT_LOGGED_IN,
          "%s: C_SignInit in a new session: CKR_USER_NOT_LOGGED_IN" % what)
    check(module.decrypt_init(session, key) == CKR_USER_NOT_LOGGED_IN,
          "%s: C_DecryptInit: CKR_USER_NOT_LOGGED_IN" % what)
    signed, sw = replay_signs(log, position, signature)
    check(not signed and sw == 0x6982, "%s: another client's same commands without VERIFY: 6982" % what,
          "signed %s, status word %04X" % (signed, sw))

    simctl("log", "--clear")
    check(module.login(session, pin) == CKR_OK, "%s: C_Login again" % what)
    rv, _ = module.sign_once(session, key, operation_pin)
    check(rv == CKR_OK and pin_presented(card_log()), "%s: the next login presents the PIN again and signs" % what)
    module.lib.C_Logout(session)
    for s in (session, pending, fresh):
        module.lib.C_CloseSession(s)
    return always


def test_other_slot(module, name, pins):
    """A key's login PIN serves one signature and logs its slot out; the
    reader's first slot signs on with its own PIN, presented again."""
    first, second = module.open(1), module.open(2)
    check(module.login(first, pins[0]) == CKR_OK and module.login(second, pins[1]) == CKR_OK,
          "%s: slots 1 and 2 logged in" % name)
    key_one, key_two = module.signing_key(first), module.signing_key(second)
    rv, _ = module.sign_once(second, key_two)
    check(rv == CKR_OK, "%s: slot 2 signs with its login's PIN" % name)
    check(module.state(second) == CKS_RO_PUBLIC_SESSION and module.sign_init(second, key_two) ==
          CKR_USER_NOT_LOGGED_IN, "%s: ... which logs slot 2 out" % name)
    simctl("log", "--clear")
    rv, _ = module.sign_once(first, key_one)
    presented = pin_presented(card_log())
    check(rv == CKR_OK and presented, "%s: slot 1 still signs, its PIN presented again" % name)
    module.lib.C_Logout(first)
    module.lib.C_CloseSession(first)
    module.lib.C_CloseSession(second)


def test_image(module, image, first):
    name = os.path.basename(image)
    pins = present_image(image, first)
    check(module.lib.C_Initialize(None) == CKR_OK, "%s: C_Initialize" % name)
    present = module.slots()
    tested, asks = 0, False
    for index, slot in enumerate(READER_SLOTS):
        always = test_slot(module, name, slot, pins[index]) if slot in present and index < len(pins) else None
        if always is not None:
            tested += 1
            asks = asks or always
    check(tested > 0, "%s: a slot with a signing key was tested" % name)
    if asks and len(pins) >= 2:
        test_other_slot(module, name, pins)
    module.lib.C_Finalize(None)


def main():
    module = Module(sys.argv[1])
    for i, image in enumerate(sys.argv[2:]):
        test_image(module, image if os.path.isabs(image) else os.path.join(CARDS, image), i == 0)
    finish()


if __name__ == "__main__":
    main()
