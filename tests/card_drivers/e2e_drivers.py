"""The GPK, GemXpresso, Proton and CosmopolIC drivers through the built
PKCS #11 module, pkcs11-tool and openssl, inside a harness run
(tests/sim/harness):

    e2e_drivers.py MODULE CASE IMAGE

Cases: tokens (pkcs11-tool -L -T -O before and after login), sign
(SHA1-RSA-PKCS verified by openssl, and the product's commands in the
card's log), decrypt (openssl pkeyutl -encrypt, then the card)."""
import json
import os
import re
import sys

from e2e_common import SIM, card_log, check, finish, path, run, simctl, write

MODULE, CASE, IMAGE = sys.argv[1], sys.argv[2], sys.argv[3]
CARD = json.load(open(IMAGE))
PRODUCT = CARD["product"]
FIXTURE = "rsa2048" if "2048" in IMAGE else "rsa1024"
PUB = os.path.join(SIM, "fixtures", FIXTURE, "pub.pem")
PIN = "1234"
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
        check("key aut + enc" in out and "key sign" in out,
              "the driver's own directory names both keys", out)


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
    if PRODUCT == "gemxpresso":
        check("002A90A0259023" + SHA1_PREFIX in "".join(log),
              "PSO 90 A0 with 37 bytes: 90 23 and the DigestInfo", text)
        check("002241B606800103840101" in log, "MSE 00 22 41 B6 with 80 01 03 84 01 01", text)
        check("002A9E9A" in log and "00C0000080" in log, "PSO 9E 9A without data, GET RESPONSE Le 80", text)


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
    return [c.upper() for c in card_log()]


CASES = {"tokens": token_checks, "sign": sign_checks, "decrypt": decrypt_checks,
         "read": read_offset_checks}
simctl("insert", IMAGE)
CASES[CASE]()
finish()
