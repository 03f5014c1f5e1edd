#!/usr/bin/python3
"""pcscd restarted while the module runs: the module finds the reader and its
card again, the old session is closed, and after a new login the card signs
(openssl verifies). Both with pcscd back at once and after a while without
it. Run under tests/sim/harness with cards/setcos441.json; argument: the
module."""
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
# Found again within this many seconds of pcscd's return.
FOUND_WITHIN = 15
os.environ.update(p11check.machine_root(os.environ.get("CHECK_CONFIG", "").replace("\\n", "\n")))

import PyKCS11  # noqa: E402

check = p11check.Checks()
lib = PyKCS11.PyKCS11Lib()
lib.load(MODULE)
work = tempfile.mkdtemp()
message = b"signed after pcscd came back"


def name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def signs():
    """A new session and login on the card's slot; a signature that openssl
    verifies."""
    s = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION)
    s.login("1234")
    key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])[0]
    signature = bytes(s.sign(key, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)))
    with open(os.path.join(work, "message"), "wb") as f:
        f.write(message)
    with open(os.path.join(work, "signature"), "wb") as f:
        f.write(signature)
    verified = subprocess.run(["openssl", "dgst", "-sha1", "-verify", PUBLIC, "-signature",
                               os.path.join(work, "signature"), os.path.join(work, "message")],
                              capture_output=True, check=False).returncode == 0
    return s, verified


def found_again():
    """Seconds until the card's slot shows a token with the same serial, or None."""
    start = time.monotonic()
    while time.monotonic() - start < FOUND_WITHIN:
        try:
            if 1 in lib.getSlotList(tokenPresent=True) and \
                    lib.getTokenInfo(1).serialNumber.strip() == "000012340441":
                return time.monotonic() - start
        except PyKCS11.PyKCS11Error:
            pass
        time.sleep(0.2)
    return None


session, verified = signs()
check("before the restart the card signs", verified)
for gap in (0, 3000):
    subprocess.run(["simctl", "pcscd", "restart", "--gap-ms", str(gap)], check=True)
    took = found_again()
    check(f"pcscd back after {gap} ms: the module finds the card again within {FOUND_WITHIN} s"
          + (f" ({took:.1f} s)" if took is not None else ""), took is not None)
    rv = p11check.answer(lambda: session.getSessionInfo())
    check("the session of before is closed", rv in (PyKCS11.CKR_SESSION_HANDLE_INVALID, PyKCS11.CKR_SESSION_CLOSED),
          name(rv))
    try:
        session, verified = signs()
        rv = PyKCS11.CKR_OK
    except PyKCS11.PyKCS11Error as error:
        verified, rv = False, error.value
    check("after a new login the card signs and openssl verifies", verified, name(rv))
sys.exit(check.result())
