"""The GPK, GemXpresso, Proton and CosmopolIC drivers through the built
PKCS #11 module, pkcs11-tool and openssl, inside a harness run
(tests/sim/harness):

    e2e_drivers.py MODULE CASE IMAGE

Cases: tokens (pkcs11-tool -L -T -O before and after login), sign
(SHA1-RSA-PKCS verified by openssl, and the product's commands in the
card's log), decrypt (openssl pkeyutl -encrypt, then the card), read (the
certificate's READ BINARY offsets), retry (Proton: a SELECT refused with
6D00 after a reset goes again after the application's), locked
(CosmopolIC: the third wrong PIN locks it), keysign (CosmopolIC: the second
key, "key sign", on the signature PIN's slot)."""
import json
import os
import re
import sys

import PyKCS11
from e2e_common import SIM, card_log, check, finish, path, run, simctl, write

MODULE, CASE, IMAGE = sys.argv[1], sys.argv[2], sys.argv[3]
CARD = json.load(open(IMAGE))
PRODUCT = CARD["product"]
FIXTURE = "rsa2048" if "2048" in IMAGE else "rsa1024"
PUB = os.path.join(SIM, "fixtures", FIXTURE, "pub.pem")
PIN = "1234"
SIGN_PIN = "5678"  # CosmopolIC's second PIN
SIGN_PUB = os.path.join(SIM, "fixtures", "rsa1024-sign", "pub.pem")  # its key 4B02
SHA1_PREFIX = "3021300906052B0E03021A05000414"
# What each product's token says of itself.
MODELS = {"gpk": ("GPK", "Gemplus"), "gemxpresso": ("GemXpresso", "Gemplus"),
          "proton": ("Prisma EP", "Proton"), "snd": ("CosmopolIC", "Oberthur")}


def tool(*args):
    return run("pkcs11-tool", "--module", MODULE, *args)


def key_id():
    """The CKA_ID of the first private key, from pkcs11-tool -O after login."""
    rc, out = tool("--login", "--pin", PIN, "-O", "--type", "privkey")
    m = re.search(r"ID:\s*([0-9a-f]+)", out)
    return m.group(1) if m else "45"


def card_file(fid):
    """The bytes of an EF of the image's application."""
    app = next(c for c in CARD["mf"]["children"] if c["fid"] == "5015")
    return bytes.fromhex(next(c for c in app["children"] if c["fid"] == fid)["data"])


def logged():
    """The card's log: (command, response) in upper-case hex."""
    return [(e["c"].upper(), (e["r"] or "").upper()) for e in json.loads(simctl("log", "--json"))]


def class_checks(log):
    """Proton: CLA 80 for the card's own commands, 00 for the ISO ones."""
    text = "\n".join(log)
    selects = [c for c in log if c[1:4] == "0A4"]
    check(selects and all(c.startswith("80A4") or c.startswith("00A40400") for c in selects),
          "every SELECT by path or identifier has CLA 80, by name CLA 00", text)
    check(all(c[:4] in ("00A4", "80A4", "0020", "00C0", "80B0", "8054", "80D6", "8084") for c in log),
          "no command with another class byte", text)


def token_checks():
    model, maker = MODELS[PRODUCT]
    rc, out = tool("-L", "-T", "-O")
    check(rc == 0, "pkcs11-tool -L -T -O", out)
    check(re.search(r"token model\s*:\s*" + re.escape(model), out) is not None,
          f"the token's model is {model}", out)
    check(re.search(r"token manufacturer\s*:\s*" + maker, out) is not None or maker in out,
          f"the token's maker is {maker}", out)
    check("X.509 cert" in out, "the certificate is listed", out)
    rc, out = tool("--login", "--pin", PIN, "-O")
    check(rc == 0 and "Private Key Object" in out, "after login the private key is listed", out)
    if PRODUCT == "snd":
        card_id = card_file("4401")[30:50].hex()
        check("key aut + enc" in out and re.search(r"ID:\s*" + card_id, out) is not None,
              "the directory's first key, with the ID at bytes 30-49 of the card's 4401", out)
        rc, out = tool("--slot-index", "1", "--login", "--pin", SIGN_PIN, "-O")
        card_id = card_file("4401")[121:141].hex()
        check(rc == 0 and "key sign" in out and re.search(r"ID:\s*" + card_id, out) is not None,
              "the signature PIN's slot: the second key, with the ID at bytes 121-140", out)


def sign_checks():
    msg = write("msg", b"signed through vrnp11 on the card bench\n")
    simctl("log", "--clear")
    kid = key_id()
    simctl("log", "--clear")
    rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", kid,
                   "-i", msg, "-o", path("sig"))
    check(rc == 0, "pkcs11-tool --login --sign -m SHA1-RSA-PKCS", out)
    rc, out = run("openssl", "dgst", "-sha1", "-verify", PUB, "-signature", path("sig"), msg)
    check(rc == 0 and "Verified OK" in out, "openssl dgst -sha1 -verify: Verified OK", out)
    log = [c.upper() for c in card_log()]
    text = "\n".join(log)
    if PRODUCT == "gpk":
        check("002000010831323334FFFFFFFF" in log, "VERIFY 00 20 00 01 with the PIN as the profile filled it",
              text)
        check("BAA81C0104" in log, "the key selected with BA A8 1C 01, Le 4", text)
        check(any(c.startswith("BAAC000080" + "0001FF") for c in log), "BA AC 00 00 with the 128-byte block",
              text)
        check("BAC0000080" in log, "BA C0 00 00 fetches the 128 bytes", text)
        check(all(c[:2] == "00" or c[:4] in ("BAA8", "BAAC", "BAC0") for c in log),
              "CLA 00 for every command but the three key commands (BA)", text)
    if PRODUCT == "gemxpresso":
        check("002A90A0259023" + SHA1_PREFIX in "".join(log),
              "PSO 90 A0 with 37 bytes: 90 23 and the DigestInfo", text)
        check("002241B606800103840101" in log, "MSE 00 22 41 B6 with 80 01 03 84 01 01", text)
        check("002A9E9A" in log and "00C0000080" in log, "PSO 9E 9A without data, GET RESPONSE Le 80", text)
        check(all(c[:2] == "00" for c in log), "CLA 00 for every command", text)
    if PRODUCT == "proton":
        check("0020000108241234FFFFFFFFFF" in log, "VERIFY with the format-2 block 24 12 34 FF..", text)
        check(any(c.startswith("8054000180" + "0001FF") for c in log),
              "80 54 00 01 with the host-padded 128-byte block", text)
        check("00C0000080" in log, "GET RESPONSE Le 80 fetches the signature", text)
        class_checks(log)
    if PRODUCT == "snd":
        check("002000010831323334FFFFFFFF" in log, "VERIFY 00 20 00 01 with the PIN as the profile filled it",
              text)
        compute_checks(log, "0001FF")


def compute_checks(log, start="", bits=None):
    """CosmopolIC: 80 DA 01 00 for 1024 bits, 01 01 (255 bytes) and 01 02 (1) for 2048."""
    text = "\n".join(log)
    if (bits or (2048 if FIXTURE == "rsa2048" else 1024)) == 2048:
        check(any(c.startswith("80DA0101FF" + start) and len(c) == 10 + 510 for c in log),
              "80 DA 01 01 with the first 255 bytes", text)
        check(any(c.startswith("80DA010201") and len(c) == 12 for c in log), "80 DA 01 02 with the last byte",
              text)
        check("00C0000000" in log, "GET RESPONSE Le 00 fetches 256 bytes", text)
    else:
        check(any(c.startswith("80DA010080" + start) for c in log), "80 DA 01 00 with the 128-byte block", text)
        check("00C0000080" in log, "GET RESPONSE Le 80", text)


def key_sign_checks():
    """CosmopolIC's "key sign" (4B02, 1024 bits, PIN 02) signs on the second
    slot; its user consent logs the slot out after each signature."""
    sign_id = card_file("4401")[121:141].hex()
    msg = write("msg", b"signed with the signature key\n")
    simctl("log", "--clear")
    rc, out = tool("--slot-index", "1", "--login", "--pin", SIGN_PIN, "--sign", "-m", "SHA1-RSA-PKCS",
                   "--id", sign_id, "-i", msg, "-o", path("sig"))
    check(rc == 0, "pkcs11-tool --slot-index 1 --login --sign with key sign", out)
    rc, out = run("openssl", "dgst", "-sha1", "-verify", SIGN_PUB, "-signature", path("sig"), msg)
    check(rc == 0 and "Verified OK" in out, "openssl verifies it with key 4B02's public key", out)
    log = [c.upper() for c in card_log()]
    text = "\n".join(log)
    check("002000020835363738FFFFFFFF" in log, "VERIFY 00 20 00 02 with PIN 02", text)
    check("00A40000024B02" in log and "00A40000024B01" not in log, "the key 4B02 is selected, never 4B01",
          text)
    compute_checks(log, "0001FF", 1024)
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    session = lib.openSession(lib.getSlotList(tokenPresent=True)[1], PyKCS11.CKF_SERIAL_SESSION)
    session.login(SIGN_PIN)
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                               (PyKCS11.CKA_ID, bytes.fromhex(sign_id))])
    check(len(key) == 1, "PyKCS11 finds key sign after login")
    try:
        session.sign(key[0], b"once", PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
        state = session.getSessionInfo().state
    except (IndexError, PyKCS11.PyKCS11Error) as e:
        state = e
    check(state == PyKCS11.CKS_RO_PUBLIC_SESSION, "after the signature the slot is logged out", str(state))


def read_offset_checks():
    """GPK reads address words, GemXpresso bytes: the certificate's second piece."""
    simctl("log", "--clear")
    tool("--read-object", "--type", "cert", "--id", "45", "-o", path("cert.der"))
    log = [c.upper() for c in card_log()]
    reads = [c for c in log if c.startswith("00B0")]
    want = "00B0003F" if PRODUCT == "gpk" else "00B000FF"
    check(any(c.startswith(want) for c in reads), f"the second READ BINARY of the certificate is {want}..",
          "\n".join(reads))
    want_der = open(os.path.join(SIM, "fixtures", FIXTURE, "cert.der"), "rb").read()
    got = open(path("cert.der"), "rb").read() if os.path.exists(path("cert.der")) else b""
    check(got == want_der, "the certificate read back equals the image's")


def decrypt_checks():
    plain = write("plain", b"a session key 0123456789abcdef")
    rc, out = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", PUB, "-in", plain, "-out", path("ct"))
    check(rc == 0, "openssl pkeyutl -encrypt", out)
    kid = key_id()
    simctl("log", "--clear")
    rc, out = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", kid,
                   "-i", path("ct"), "-o", path("back"))
    got = open(path("back"), "rb").read() if os.path.exists(path("back")) else b""
    check(rc == 0 and got == open(plain, "rb").read(), "pkcs11-tool --decrypt gives the plaintext", out)
    log = [c.upper() for c in card_log()]
    if PRODUCT == "proton":
        check(any(c.startswith("8054000180") for c in log), "80 54 00 01 with the cryptogram", "\n".join(log))
        class_checks(log)
    if PRODUCT == "snd":
        compute_checks(log)
    return log


def retry_checks():
    """After a reset the card's own SELECT answers 6D00 until an application
    is selected: the driver selects it and sends the SELECT once more."""
    simctl("reset")
    simctl("log", "--clear")
    rc, out = tool("-L", "-T", "-O")
    check(rc == 0 and "X.509 cert" in out, "pkcs11-tool -L -T -O after a reset", out)
    log = logged()
    text = "\n".join(f"{c} -> {r}" for c, r in log)
    refused = [i for i, (c, r) in enumerate(log) if c.startswith("80A4") and r == "6D00"]
    check(len(refused) >= 1, "a SELECT was answered 6D00", text)
    if refused:
        i = refused[0]
        rest = log[i + 1:i + 3]
        check(len(rest) == 2 and rest[0][0].startswith("00A40400") and rest[1][0] == log[i][0]
              and rest[1][1] != "6D00", "the application's SELECT, then the same SELECT again, accepted", text)


def locked_checks():
    """Two wrong PINs are wrong (63C2, 63C1), the third locks (63C0)."""
    for n, want in enumerate(("CKR_PIN_INCORRECT", "CKR_PIN_INCORRECT", "CKR_PIN_LOCKED")):
        rc, out = tool("--login", "--pin", "9999", "-O")
        check(rc != 0 and want in out, f"wrong PIN {n + 1}: {want}", out)
    rc, out = tool("--login", "--pin", PIN, "-O")
    check(rc != 0 and "CKR_PIN_LOCKED" in out, "the right PIN is locked out too", out)
    rc, out = tool("-L", "-T")
    check("locked" in out.lower(), "the token says its user PIN is locked", out)


CASES = {"tokens": token_checks, "sign": sign_checks, "decrypt": decrypt_checks,
         "read": read_offset_checks, "retry": retry_checks, "locked": locked_checks,
         "keysign": key_sign_checks}
simctl("insert", IMAGE)
CASES[CASE]()
finish()
