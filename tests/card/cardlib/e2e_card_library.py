#!/usr/bin/python3
"""The test card library on the card bench, through the built module and
real clients (run under tests/sim/harness with cards/cardlib.json):

    e2e_card_library.py MODULE LIBRARY CASE

Cases: sign (identification through the library, pkcs11-tool -L/-T/-O, a
signature that openssl verifies, LastAtr with the library's path, the
library's APDUs in the trace), flipped (one byte of the library flipped: the
signature trace, no call into the library, the plain card instead)."""
import configparser
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "p11"))
import p11check  # noqa: E402
PUB = os.path.join(ROOT, "tests", "sim", "fixtures", "rsa1024", "pub.pem")
MODULE, LIBRARY, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
ATR = "3B0A56524E4C49422D53494D"
WORK = os.environ.get("TMPDIR", "/tmp")
TRACE = os.path.join(WORK, "trace.txt")
CALLS = os.path.join(WORK, "library-calls.txt")
HOME = None
check = p11check.Checks()


def CHECK(condition, what, detail=""):
    check(what, condition, str(detail))


def configure(library):
    global HOME
    env = p11check.machine_root(f"[Trace]\nFile={TRACE}\n[Card Libraries]\n1={library}\n")
    HOME = env["HOME"]
    env["VRN_TEST_CARDLIB_LOG"] = CALLS
    return env


def tool(env, *args):
    r = subprocess.run(["pkcs11-tool", "--module", MODULE, *args], capture_output=True, env=env, timeout=120)
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def read(path):
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


def atr_record():
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(os.path.join(HOME, ".config", "vrn", "vrn.ini"))
    section = next((s for s in parser.sections() if s.lower() == "atr"), None)
    return dict(parser[section]) if section else {}


def sign_case():
    env = configure(LIBRARY)
    rc, out = tool(env, "-L")
    CHECK(rc == 0 and "Card library sim" in out, "pkcs11-tool -L lists the library card's token", out)
    trace = read(TRACE)
    CHECK(f"CardLibrary - Card of '{LIBRARY}': type 12, manufacturer 'Varnel test library', model 'Library card'"
          in trace, "identification traces the library's type, manufacturer and model", trace[-3000:])
    CHECK("Card - Last: 'Library card 1.2.0'" in trace, "Card - Last: 'Library card 1.2.0'")
    record = atr_record()
    CHECK(record.get("lastatr") == f"{ATR}:{LIBRARY}", "[Atr] LastAtr is the ATR, ':' and the library's path",
          record)
    CHECK(record.get("lastcard") == "Library card 1.2.0", "[Atr] LastCard", record)
    # The library's own APDUs, traced like a driver's (SELECT with its data).
    CHECK("   00 a4 08 00 04 50155032" in trace, "the library's SELECT of EF(TokenInfo) is in the trace")

    rc, out = tool(env, "-T")
    CHECK(rc == 0 and "Card library sim" in out and "Library card" in out,
          "pkcs11-tool -T shows the token label and the library's model", out)
    rc, out = tool(env, "-O", "--login", "--pin", "1234")
    CHECK(rc == 0 and "User certificate" in out and "Private Key Object" in out,
          "pkcs11-tool -O --login shows the certificate and the private key", out)

    msg = os.path.join(WORK, "msg")
    with open(msg, "wb") as f:
        f.write(b"signed through an external card library\n")
    sig = os.path.join(WORK, "sig")
    rc, out = tool(env, "--login", "--pin", "1234", "--sign", "-m", "SHA1-RSA-PKCS", "--id", "45", "-i", msg,
                   "-o", sig)
    CHECK(rc == 0, "pkcs11-tool --sign through the library", out)
    r = subprocess.run(["openssl", "dgst", "-sha1", "-verify", PUB, "-signature", sig, msg], capture_output=True,
                       text=True)
    CHECK(r.returncode == 0 and "Verified OK" in r.stdout, "openssl verifies the signature", r.stdout + r.stderr)
    calls = read(CALLS)
    CHECK("\nVerifyPin\n" in calls and "\nSign\n" in calls, "the library got VerifyPin and Sign", calls)
    CHECK("   00 2a 9e 9a" in read(TRACE), "the library's PSO is in the trace")


def flipped_case():
    data = bytearray(open(LIBRARY, "rb").read())
    data[len(data) // 2] ^= 0x01
    flipped = os.path.join(WORK, "flipped.so")
    with open(flipped, "wb") as f:
        f.write(data)
    env = configure(flipped)
    rc, out = tool(env, "-L")
    CHECK(rc == 0, "pkcs11-tool -L still answers", out)
    CHECK("Card library sim" not in out, "no token through the refused library", out)
    trace = read(TRACE)
    CHECK("CardLibrary - Invalid signature on library" in trace, "CardLibrary - Invalid signature on library",
          trace[-3000:])
    CHECK(read(CALLS) == "", "no call into the library, not even its constructor", read(CALLS))
    record = atr_record()
    CHECK(record.get("lastunknownatr") == ATR and "lastatr" not in record,
          "the plain card: LastUnknownAtr is the bare ATR", record)
    CHECK("Card - Last: ''" in trace, "Card - Last: '' (no driver)")


{"sign": sign_case, "flipped": flipped_case}[CASE]()
sys.exit(check.result())
