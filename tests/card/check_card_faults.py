#!/usr/bin/python3
"""The module on the bench's card with faults in the card's answers: a
signature or raw result with a byte flipped on its way is CKR_DEVICE_ERROR,
never CKR_OK; a card pulled or lost in the middle of a search or a signature
answers CKR_DEVICE_REMOVED; after the card is back and the user logged in
again, the next signature verifies with openssl. Run under tests/sim/harness
with cards/setcos441.json; argument: the module."""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "p11"))
import p11check  # noqa: E402

MODULE = sys.argv[1]
PUBLIC = os.path.join(HERE, "..", "sim", "fixtures", "rsa1024", "pub.pem")
# The file cache off: every identification reads the card, so a search
# after an insertion talks to it.
os.environ.update(p11check.machine_root("[Smart Card Reader]\nCacheValidity=0\n"))

import PyKCS11  # noqa: E402

check = p11check.Checks()
lib = PyKCS11.PyKCS11Lib()
lib.load(MODULE)
work = tempfile.mkdtemp()


def name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def sim(*words):
    subprocess.run(["simctl", *words], check=True, stdout=subprocess.DEVNULL)


def slot_shown(present):
    """Waits until the module shows (or no longer shows) the card's slot."""
    for _ in range(100):
        if (1 in lib.getSlotList(tokenPresent=True)) == present:
            return True
        time.sleep(0.1)
    return False


def session(login):
    s = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    if login:
        s.login("1234")
    return s


def key_of(s):
    return s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])[0]


def during(call, *fault, remove_after=None):
    """Arms a fault, runs the call and answers its code; remove_after pulls
    the card that many seconds into the call (from another process: the
    client holds the interpreter while it is inside the module)."""
    sim("clear-faults")
    sim("log", "--clear")
    sim("fault", *fault)
    puller = subprocess.Popen(["sh", "-c", f"sleep {remove_after}; simctl remove"]) if remove_after else None
    rv = p11check.answer(call)
    if puller:
        puller.wait()
    sim("clear-faults")
    return rv


def put_back():
    """The card out (if the fault did not take it) and in again."""
    status = subprocess.run(["simctl", "status"], check=True, capture_output=True, text=True).stdout
    if json.loads(status)[0]["present"]:
        sim("remove")
    gone = slot_shown(False)
    sim("insert")
    return gone and slot_shown(True)


def openssl_verifies(message, signature):
    with open(os.path.join(work, "message"), "wb") as f:
        f.write(message)
    with open(os.path.join(work, "signature"), "wb") as f:
        f.write(bytes(signature))
    return subprocess.run(["openssl", "dgst", "-sha1", "-verify", PUBLIC, "-signature",
                           os.path.join(work, "signature"), os.path.join(work, "message")],
                          capture_output=True, check=False).returncode == 0


def flipped_answer_length():
    """The length of the card's answer that the flip fault changed."""
    log = subprocess.run(["simctl", "log", "--json"], check=True, capture_output=True, text=True).stdout
    for entry in json.loads(log):
        if entry.get("fault") == "flip":
            return len(entry["r"]) // 2
    return 0


# A card lost in the middle of the first search, before any login: the
# objects it was giving are not handed out as the whole list.
s = session(False)
rv = during(lambda: s.findObjects([]), "drop", "--ins", "B0")
check("a card that leaves before answering a search's read: CKR_DEVICE_REMOVED", rv == PyKCS11.CKR_DEVICE_REMOVED,
      name(rv))
check("the card comes back", put_back())
s = session(False)
rv = during(lambda: s.findObjects([]), "delay", "--ms", "1500", "--ins", "B0", remove_after=0.4)
check("a card pulled during a search: CKR_DEVICE_REMOVED", rv == PyKCS11.CKR_DEVICE_REMOVED, name(rv))
check("the card comes back", put_back())

# Garbled signatures and raw results never pass.
s = session(True)
key = key_of(s)
message = b"a message to sign"
block = bytes([0]) + bytes(range(1, 128))
for what, mechanism, data in (("SHA1-RSA-PKCS", PyKCS11.CKM_SHA1_RSA_PKCS, message),
                              ("RSA-PKCS", PyKCS11.CKM_RSA_PKCS, message),
                              ("RSA-X-509", PyKCS11.CKM_RSA_X_509, block)):
    # The signature comes back through the second GET RESPONSE (the first
    # carries the key file's selection).
    rv = during(lambda: s.sign(key, data, PyKCS11.Mechanism(mechanism)), "flip", "--ins", "C0", "--at", "2")
    check(f"{what}: the flip hit the signature", flipped_answer_length() == 130)
    check(f"{what}: a flipped signature byte is CKR_DEVICE_ERROR", rv == PyKCS11.CKR_DEVICE_ERROR, name(rv))
    rv = p11check.answer(lambda: s.sign(key, data, PyKCS11.Mechanism(mechanism)))
    check(f"{what}: the next signature is sound", rv == PyKCS11.CKR_OK, name(rv))
encrypted = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", PUBLIC, "-pkeyopt",
                            "rsa_padding_mode:none"], input=block, capture_output=True, check=True).stdout
rv = during(lambda: s.decrypt(key, encrypted, PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509)), "flip", "--ins", "C0",
            "--at", "2")
check("the flip hit the raw decryption", flipped_answer_length() == 130)
check("a flipped byte of a raw decryption is CKR_DEVICE_ERROR", rv == PyKCS11.CKR_DEVICE_ERROR, name(rv))
plain = s.decrypt(key, encrypted, PyKCS11.Mechanism(PyKCS11.CKM_RSA_X_509))
check("the next raw decryption gives the block", bytes(plain) == block)

# A card pulled while it signs; back in, the user logs in and signs again.
rv = during(lambda: s.sign(key, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)), "delay", "--ms", "1500",
            "--ins", "2A", remove_after=0.4)
check("a card pulled during a signature: CKR_DEVICE_REMOVED", rv == PyKCS11.CKR_DEVICE_REMOVED, name(rv))
check("the card comes back", put_back())
s = session(True)
signature = s.sign(key_of(s), message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
check("after the card is back and a new login the signature verifies with openssl",
      openssl_verifies(message, signature))
sys.exit(check.result())
