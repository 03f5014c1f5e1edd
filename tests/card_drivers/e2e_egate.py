"""Cards of the Cryptoflex family (eGate, Cryptoflex), the TBC80 and the
CardOS card through the built PKCS #11 module and real clients, inside a
harness run (tests/sim/harness):

    e2e_egate.py MODULE CASE IMAGE

Cases: token (pkcs11-tool -L -T -O), sign (SHA1-RSA-PKCS checked by openssl,
with the card's commands in its log), decrypt (openssl pkeyutl -encrypt
output), pin (a wrong PIN), identify (the [ATR] entry that names a card a
Cryptoflex), fallback (a card that refuses the first sign forms), words
(TBC80 reads at word offsets), keygen (a key pair generated on the card)."""
import json
import os
import shutil
import sys

from e2e_common import SIM, card_log, check, finish, path, run, simctl, write

MODULE, CASE, IMAGE = sys.argv[1], sys.argv[2], sys.argv[3]
CARD = json.load(open(IMAGE))
PIN, KEY_ID = "1234", "45"

# Per image: label, maker, model, modulus bytes, and what the card's log of
# one signature must hold (command prefixes, in order).
EXPECT = {
    "egate": ("Simulated eGate", "Axalto", "Axalto eGate", 256,
              ["C0A40000023F00", "C0A40000025015", "C0A40000020012", "C020000108",
               "1088000080", "0088000080", "C0C0000000"]),
    "egate-1024": ("Simulated eGate 1024", "Axalto", "Axalto eGate", 128,
                   ["C0A40000020012", "C020000108", "C088000080", "C0C0000080"]),
    "cryptoflex": ("Simulated Cryptoflex", "Axalto", "Cryptoflex", 128,
                   ["C0A40000020012", "C020000108", "C088000080", "C0C0000080"]),
    "cardos": ("Simulated CardOS", "Siemens", "CardOS", 128,
               ["00A408000450154B0100", "0020000108", "0022 41B6 03830100".replace(" ", ""),
                "002A9E9A80"]),
    "cardos-write": ("Simulated CardOS writable", "Siemens", "CardOS", 128,
                     ["00A408000450154B0100", "0020000108", "002241B603830100", "002A9E9A80"]),
    "tbc80": ("Simulated TBC80", "Bull", "TBC80", 128,
              ["BCA4000002", "BCC000000C", "BC20000008", "BAA81C0104", "BAAC000080",
               "BAC0000080"]),
}
LABEL, MAKER, MODEL, K, SIGN_LOG = EXPECT[CARD["name"]]
SERIAL = next(f for f in CARD["mf"]["children"] if f["fid"] == "0002")["data"][:12]
PUB = os.path.join(SIM, "fixtures", "rsa2048" if K == 256 else "rsa1024", "pub.pem")


def tool(*args):
    return run("pkcs11-tool", "--module", MODULE, *args)


def in_order(log, prefixes):
    """Whether the log holds commands beginning with each prefix, in order."""
    i = 0
    for command in log:
        if i < len(prefixes) and command.startswith(prefixes[i]):
            i += 1
    return i == len(prefixes)


def token_checks():
    rc, out = tool("-L", "-T")
    check(rc == 0, "pkcs11-tool -L -T", out)
    for word in ("token label        : " + LABEL, "token manufacturer : " + MAKER,
                 "token model        : " + MODEL, "serial num         : " + SERIAL):
        check(word in out, "-T shows " + repr(word), out)
    rc, out = tool("-O")
    check(rc == 0 and "Certificate Object" in out and "ID:         " + KEY_ID in out,
          "pkcs11-tool -O lists the certificate", out)
    check("RSA %d bits" % (8 * K) in out, "-O lists a %d-bit public key" % (8 * K), out)
    rc, out = tool("--login", "--pin", PIN, "-O")
    check(rc == 0 and "Private Key Object; RSA" in out, "after login -O lists the private key", out)


def sign_checks():
    msg = write("msg", b"signed through vrnp11 on the card bench\n")
    simctl("log", "--clear")
    rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID,
                   "-i", msg, "-o", path("sig"))
    check(rc == 0, "pkcs11-tool --sign -m SHA1-RSA-PKCS", out)
    rc, out = run("openssl", "dgst", "-sha1", "-verify", PUB, "-signature", path("sig"), msg)
    check(rc == 0 and "Verified OK" in out, "openssl dgst -sha1 -verify: Verified OK", out)
    log = card_log()
    check(in_order(log, SIGN_LOG), "the card got " + " .. ".join(SIGN_LOG), "\n".join(log))


def decrypt_checks():
    plain = write("plain", b"a session key 0123456789abcdef")
    rc, out = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", PUB, "-in", plain,
                  "-out", path("ct"))
    check(rc == 0, "openssl pkeyutl -encrypt", out)
    rc, out = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", KEY_ID,
                   "-i", path("ct"), "-o", path("back"))
    got = open(path("back"), "rb").read() if os.path.exists(path("back")) else b""
    check(rc == 0 and got == open(plain, "rb").read(), "pkcs11-tool --decrypt gives the plaintext", out)


def pin_checks():
    rc, out = tool("--login", "--pin", "9999", "-O")
    check(rc != 0 and "CKR_PIN_INCORRECT" in out, "a wrong PIN: CKR_PIN_INCORRECT", out)
    tries = json.loads(simctl("dump"))["pins"][0]["tries"]
    check(tries == 2, "the card counted one wrong try", str(tries))
    rc, out = tool("--login", "--pin", PIN, "-O")
    check(rc == 0 and "Private Key Object" in out, "the right PIN logs in again", out)


def identify_checks():
    """Cryptoflex ATRs match the eGate pattern too: only an [ATR] entry whose
    name begins with "Cryptoflex" gives the Cryptoflex driver."""
    config = os.environ.pop("configvrn")
    rc, out = tool("-L")
    check(rc == 0 and "token model        : Axalto eGate" in out,
          "without an [ATR] entry the eGate driver takes the card", out)
    os.environ["configvrn"] = config
    rc, out = tool("-L")
    check(rc == 0 and "token model        : Cryptoflex" in out,
          "[ATR] Cryptoflex test=<ATR> gives the Cryptoflex driver", out)
    msg = write("msg", b"signed by the Cryptoflex driver\n")
    simctl("log", "--clear")
    rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID,
                   "-i", msg, "-o", path("sig"))
    rc2, out2 = run("openssl", "dgst", "-sha1", "-verify", PUB, "-signature", path("sig"), msg)
    check(rc == 0 and rc2 == 0 and "Verified OK" in out2, "the Cryptoflex driver's signature verifies",
          out + out2)
    check(in_order(card_log(), ["C0880000", "C0C00000"]), "INTERNAL AUTHENTICATE with P2 00",
          "\n".join(card_log()))


def fallback_checks():
    """A card that refuses the whole block, then also its payload: the
    signature still verifies, made by the next form."""
    for refused, last in ((1, "002A9E9A23"), (2, "002A808681")):
        simctl("clear-faults")
        # Each fault waits for the next command 2A no earlier fault took.
        for _ in range(refused):
            simctl("fault", "sw", "--sw", "6A80", "--ins", "2A", "--at", "1")
        msg = write("msg", b"signed after %d refused form(s)\n" % refused)
        simctl("log", "--clear")
        rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", KEY_ID,
                       "-i", msg, "-o", path("sig"))
        rc2, out2 = run("openssl", "dgst", "-sha1", "-verify", PUB, "-signature", path("sig"), msg)
        check(rc == 0 and rc2 == 0 and "Verified OK" in out2,
              "%d refused form(s): the signature verifies" % refused, out + out2)
        check(in_order(card_log(), ["002A9E9A80", last]), "then " + last, "\n".join(card_log()))


def words_checks():
    """The TBC80 counts READ BINARY offsets in words: the certificate's
    third piece (byte 504) is asked for at word 126."""
    simctl("log", "--clear")
    rc, out = tool("--read-object", "--type", "cert", "--id", KEY_ID, "-o", path("cert.der"))
    check(rc == 0, "pkcs11-tool --read-object --type cert", out)
    cert = os.path.join(os.path.dirname(PUB), "cert.der")
    got = open(path("cert.der"), "rb").read() if os.path.exists(path("cert.der")) else b""
    check(got == open(cert, "rb").read(), "the certificate read is the image's", out)
    log = card_log()
    check(in_order(log, ["BCB00000FC", "BCB0003FFC", "BCB0007E"]), "READ BINARY at words 0, 63 and 126",
          "\n".join(log))
    # On a reader of 128 bytes the piece at byte 256 is word 64 (the card's
    # files read afresh, without the run's file cache).
    shutil.rmtree(os.path.join(os.environ["TMPDIR"], "vrn-%d" % os.getuid()), ignore_errors=True)
    os.environ["configvrn"] = write("vrn.ini", b"[Smart Card Reader]\nMaxTransfer=128\n")
    simctl("log", "--clear")
    rc, out = tool("--read-object", "--type", "cert", "--id", KEY_ID, "-o", path("cert128.der"))
    got = open(path("cert128.der"), "rb").read() if os.path.exists(path("cert128.der")) else b""
    check(rc == 0 and got == open(cert, "rb").read(), "the same certificate in pieces of 128 bytes", out)
    log = card_log()
    check(in_order(log, ["BCB0000080", "BCB0002080", "BCB0004080"]), "READ BINARY at words 0, 32 and 64",
          "\n".join(log))


def keygen_checks():
    """A key pair generated on the card (GENERATE KEY, then GET DATA of its
    modulus and exponent): the public key read back is the key the card
    holds, and the new key's signature verifies with it."""
    simctl("log", "--clear")
    rc, out = tool("--login", "--pin", PIN, "--keypairgen", "--key-type", "rsa:1024", "--id", "47",
                   "--label", "generated")
    check(rc == 0, "pkcs11-tool --keypairgen --key-type rsa:1024", out)
    check(in_order(card_log(), ["00E00000", "008C0300", "00CA0101", "00CA0102"]),
          "CREATE FILE, GENERATE KEY, GET DATA of modulus and exponent", "\n".join(card_log()))
    rc, out = tool("--read-object", "--type", "pubkey", "--id", "47", "-o", path("pub.der"))
    check(rc == 0, "pkcs11-tool --read-object --type pubkey", out)
    rc, text = run("openssl", "rsa", "-pubin", "-inform", "DER", "-in", path("pub.der"), "-noout", "-modulus")
    modulus = text.strip().split("=")[-1].upper()
    held = {}
    app = next(f for f in json.loads(simctl("dump"))["mf"]["children"] if f["fid"] == "5015")
    for f in app["children"]:
        if f["type"] == "key" and f.get("pem"):
            rc2, key = run("openssl", "rsa", "-noout", "-modulus", inp=f["pem"].encode())
            held[f["fid"]] = key.strip().split("=")[-1].upper()
    new = [fid for fid in held if fid != "4B01"]
    check(rc == 0 and len(new) == 1 and held[new[0]] == modulus, "the public key read is the card's new key",
          text + "\n" + repr(held))
    msg = write("msg", b"signed by a key made on the card\n")
    rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA1-RSA-PKCS", "--id", "47", "-i", msg,
                   "-o", path("sig"))
    rc2, out2 = run("openssl", "dgst", "-sha1", "-verify", path("pub.der"), "-keyform", "DER",
                    "-signature", path("sig"), msg)
    check(rc == 0 and rc2 == 0 and "Verified OK" in out2, "the new key's signature verifies", out + out2)


# A Cryptoflex is known by its [ATR] entry only.
if CARD["product"] == "cryptoflex":
    os.environ["configvrn"] = write("vrn.ini", ("[ATR]\nCryptoflex test=%s\n" % CARD["atr"]).encode())


CASES = {"token": token_checks, "sign": sign_checks, "decrypt": decrypt_checks, "pin": pin_checks,
         "identify": identify_checks, "fallback": fallback_checks, "words": words_checks,
         "keygen": keygen_checks}
CASES[CASE]()
finish()
