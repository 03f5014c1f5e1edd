"""A SetCOS card through the built PKCS #11 module and real clients, inside a
harness run (tests/sim/harness):

    e2e_setcos.py MODULE CASE [IMAGE]

Cases: sign (SHA1-RSA-PKCS and RSA-PKCS, checked by openssl, with the MSE
and PSO in the card's log), decrypt, pin (wrong PINs, token flags, unlock,
change), sign-generic (the 3.4 / 4.3 / 5.0 paths), clients (p11tool, NSS,
openssl's PKCS #11 engine)."""
import ctypes
import json
import os
import re
import subprocess
import sys

from e2e_common import SIM, WORK, card_log, check, finish, path, run, simctl, write

MODULE, CASE = sys.argv[1], sys.argv[2]
IMAGE = sys.argv[3] if len(sys.argv) > 3 else os.path.join(SIM, "cards", "setcos441.json")
PUB = os.path.join(SIM, "fixtures", "rsa2048" if "2048" in IMAGE else "rsa1024", "pub.pem")
PIN, PUK, KEY_ID = "1234", "12345678", "45"
SHA1_PREFIX = bytes.fromhex("3021300906052b0e03021a05000414")


def tool(*args):
    return run("pkcs11-tool", "--module", MODULE, *args)


def card_pin():
    return json.loads(simctl("dump"))["pins"][0]


def key_file():
    """The card path's last identifier of the key (from the PrKDF of the image)."""
    return "4B01"


def sha1_sign_and_verify(msg):
    """pkcs11-tool signs msg with SHA1-RSA-PKCS, openssl verifies; the card's log of it."""
    simctl("log", "--clear")
    rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID,
                   "-i", msg, "-o", path("sig"))
    check(rc == 0, "pkcs11-tool signs with SHA1-RSA-PKCS", out)
    rc, out = run("openssl", "dgst", "-sha1", "-verify", PUB, "-signature", path("sig"), msg)
    check(rc == 0 and "Verified OK" in out, "openssl dgst -sha1 -verify: Verified OK", out)
    return card_log()


def sign_checks():
    msg = write("msg", b"signed through vrnp11 on the card bench\n")
    log = sha1_sign_and_verify(msg)
    mse = "002241B6078001028102" + key_file()
    check(any(c == mse for c in log), "the card got MSE " + mse, "\n".join(log))
    check(any(c.startswith("002A9E9A23" + SHA1_PREFIX.hex().upper()) for c in log),
          "the card got PSO COMPUTE DIGITAL SIGNATURE with the 35-byte DigestInfo")
    # RSA-PKCS over a DigestInfo that openssl made.
    rc, out = run("openssl", "dgst", "-sha256", "-binary", "-out", path("digest"), msg)
    rc, out = run("openssl", "pkeyutl", "-sign", "-inkey",
                  os.path.join(os.path.dirname(PUB), "key.pem"), "-in", path("digest"),
                  "-pkeyopt", "digest:sha256", "-out", path("reference"))
    rc, out = run("openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", PUB,
                  "-in", path("reference"), "-out", path("digestinfo"))
    check(rc == 0, "openssl makes a SHA-256 DigestInfo", out)
    rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "RSA-PKCS", "--id", KEY_ID,
                   "-i", path("digestinfo"), "-o", path("sig2"))
    check(rc == 0, "pkcs11-tool signs the DigestInfo with RSA-PKCS", out)
    rc, out = run("openssl", "pkeyutl", "-verify", "-pubin", "-inkey", PUB, "-in", path("digest"),
                  "-sigfile", path("sig2"), "-pkeyopt", "digest:sha256")
    check(rc == 0 and "Verified Successfully" in out, "openssl pkeyutl -verify accepts it", out)


def decrypt_checks():
    plain = write("plain", b"a session key 0123456789abcdef")
    rc, out = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", PUB, "-in", plain,
                  "-out", path("ct"))
    check(rc == 0, "openssl pkeyutl -encrypt", out)
    rc, out = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", KEY_ID,
                   "-i", path("ct"), "-o", path("back"))
    got = open(path("back"), "rb").read() if os.path.exists(path("back")) else b""
    check(rc == 0 and got == open(plain, "rb").read(), "pkcs11-tool --decrypt gives the plaintext", out)


def token_flags():
    rc, out = tool("-T")
    m = re.search(r"token flags\s*:\s*(.*)", out)
    return m.group(1) if m else out


def unlock_pin(puk, new_pin):
    """C_UnlockPIN(session, PUK, new PIN) of the module, on the first slot with a token."""
    lib = ctypes.CDLL(MODULE)
    ul = ctypes.c_ulong
    rv = lib.C_Initialize(None)
    if rv:
        return rv
    try:
        count = ul(0)
        lib.C_GetSlotList(ctypes.c_ubyte(1), None, ctypes.byref(count))
        slots = (ul * max(count.value, 1))()
        lib.C_GetSlotList(ctypes.c_ubyte(1), slots, ctypes.byref(count))
        session = ul(0)
        rv = lib.C_OpenSession(slots[0], ul(0x6), None, None, ctypes.byref(session))
        if rv:
            return rv
        p, n = puk.encode(), new_pin.encode()
        rv = lib.C_UnlockPIN(session, p, ul(len(p)), n, ul(len(n)))
        lib.C_CloseSession(session)
        return rv
    finally:
        lib.C_Finalize(None)


def pin_checks():
    msg = write("msg", b"x")
    wrong = "9999"
    expected = [("user PIN count low", 2), ("final user PIN try", 1), ("user PIN locked", 0)]
    for flag, left in expected:
        rc, out = tool("--login", "--pin", wrong, "--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID,
                       "-i", msg, "-o", path("s"))
        check(rc != 0 and ("CKR_PIN_INCORRECT" in out or left == 0 and "CKR_PIN_LOCKED" in out),
              f"a wrong PIN: CKR_PIN_INCORRECT ({left} left)", out)
        check(card_pin()["tries"] == left, f"the card counts {left} tries left")
        flags = token_flags()
        check(flag in flags, f"pkcs11-tool -T shows '{flag}'", flags)
    rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID,
                   "-i", msg, "-o", path("s"))
    check(rc != 0 and "CKR_PIN_LOCKED" in out, "the right PIN after three wrong ones: CKR_PIN_LOCKED", out)
    # A context-specific login is the PIN of an operation that waits for it,
    # never the unblocking code, so pkcs11-tool's --unlock-pin
    # (CKU_CONTEXT_SPECIFIC without an operation) is refused; the module's
    # own C_UnlockPIN export takes the PUK.
    rc, out = tool("--unlock-pin", "--login", "--login-type", "context-specific", "--puk", PUK,
                   "--new-pin", "4321")
    check(rc != 0 and "CKR_OPERATION_NOT_INITIALIZED" in out,
          "pkcs11-tool --unlock-pin: no operation waits for a context-specific login", out)
    rv = unlock_pin(PUK, "4321")
    state = card_pin()
    check(rv == 0 and state["tries"] == 3 and bytes.fromhex(state["value"]).rstrip(b"\0") == b"4321",
          "C_UnlockPIN with the PUK sets the card's PIN and tries", f"rv {rv:#x} " + json.dumps(state))
    rc, out = tool("--login", "--pin", "4321", "--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID,
                   "-i", msg, "-o", path("s"))
    check(rc == 0, "the new PIN signs", out)
    rc, out = tool("--login", "--pin", "4321", "--change-pin", "--new-pin", PIN)
    state = card_pin()
    check(rc == 0 and bytes.fromhex(state["value"]).rstrip(b"\0") == PIN.encode(),
          "--change-pin changes the card's PIN back", out + json.dumps(state))
    check("user PIN count low" not in token_flags(), "the flags are clear again")


def generic_sign_checks():
    msg = write("msg", b"signed on an older SetCOS\n")
    log = sha1_sign_and_verify(msg)
    cla = json.load(open(IMAGE))["product"]
    want = {"setcos34": "A08C0000", "setcos43": "808C0000", "setcos50": "002A8086"}[cla]
    check(any(c.startswith(want) for c in log), f"the raw RSA went as {want}...", "\n".join(log))


def client_checks():
    rc, out = run("p11tool", "--provider", MODULE, "--list-all", "--login", "--set-pin", PIN,
                  "pkcs11:token=Simulated%20SetCOS")
    if rc != 0 or "Type: X.509 Certificate" not in out:
        rc2, out2 = run("p11tool", "--provider", MODULE, "--list-all", "--login", "--set-pin", PIN)
        rc, out = rc2, out + out2
    check(rc == 0 and "X.509 Certificate" in out and "User certificate" in out and "type=private" in out,
          "p11tool --list-all --login lists the certificate", out)
    db = os.path.join(WORK, "nssdb")
    os.makedirs(db)
    run("certutil", "-N", "-d", "sql:" + db, "--empty-password")
    rc, out = run("modutil", "-force", "-dbdir", "sql:" + db, "-add", "vrn", "-libfile", MODULE)
    check(rc == 0, "modutil -add", out)
    rc, out = run("certutil", "-L", "-d", "sql:" + db, "-h", "all")
    check(rc == 0 and ("User certificate" in out or "Simulated SetCOS" in out),
          "certutil -L -h all lists the card's certificate", out)
    # openssl with the PKCS #11 engine.
    msg = write("msg", b"signed by openssl through the engine\n")
    conf = write("engine.cnf", f"""openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
MODULE_PATH = {MODULE}
PIN = {PIN}
init = 0
""".encode())
    env = dict(os.environ, OPENSSL_CONF=conf)
    r = subprocess.run(["openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
                        "-sign", "pkcs11:id=%" + KEY_ID + ";type=private", "-out", path("sig"), msg],
                       capture_output=True, env=env, timeout=120)
    out = (r.stdout + r.stderr).decode(errors="replace")
    check(r.returncode == 0, "openssl dgst -engine pkcs11 signs with the card key", out)
    rc, out = run("openssl", "dgst", "-sha256", "-verify", PUB, "-signature", path("sig"), msg)
    check(rc == 0 and "Verified OK" in out, "... and the signature verifies", out)


CASES = {"sign": sign_checks, "decrypt": decrypt_checks, "pin": pin_checks,
         "sign-generic": generic_sign_checks, "clients": client_checks}
simctl("insert", IMAGE)
CASES[CASE]()
finish()
