"""The simulator's card core in-process, without PC/SC: answers a table of
commands as the SetCOS 4.4.1 image should, and keeps file, key and PIN
management consistent.  Oracles: pycryptodome for RSA/DES and the ATR rules
the SetCOS driver uses."""
import copy
import functools
import json
import operator
import os
import subprocess
import sys

from Cryptodome.Cipher import DES3
from Cryptodome.Hash import SHA1
from Cryptodome.PublicKey import RSA
from Cryptodome.Signature import pkcs1_15

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.dont_write_bytecode = True
from bench import CARDS, FIXTURES_2048, IMAGE_2048 as IMAGE, PIN, check, finish  # noqa: E402
from cardsim.apdu import SW_SEC_STATUS, CardError  # noqa: E402
from cardsim.products import card_from_image, load_image  # noqa: E402

PIN = PIN.replace(" ", "")
SO_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")


def fresh(**changes):
    image = copy.deepcopy(load_image(IMAGE))
    image.update(changes)
    return card_from_image(image)


def run(card, hexcmd):
    r = card.process(bytes.fromhex(hexcmd.replace(" ", "")))
    return r[:-2], int.from_bytes(r[-2:], "big")


def sws(card, cmds):
    got = [run(card, c)[1] for c in cmds]
    if os.environ.get("SIM_VERBOSE"):
        print("   ", " ".join(f"{x:04X}" for x in got))
    return got


def external_auth(card):
    challenge, sw = run(card, "0084000008")
    enc = DES3.new(SO_KEY + SO_KEY[:8], DES3.MODE_ECB).encrypt(challenge)
    return run(card, "0082000108" + enc.hex())[1]


# ----- the image suits the SetCOS driver's identification ---------------------
def match_atr(pattern, text):
    hexd = set("0123456789ABCDEF")
    return all(not (a in hexd and b in hexd) or a == b
               for a, b in zip(pattern.upper(), text.upper()))


atr = load_image(IMAGE)["atr"]
check(match_atr("3B9F9-801FC-0068----050-4649534531C80-------", atr),
      "the ATR matches the SetCOS 4.4 pattern")
b = bytes.fromhex(atr)
i = next(i for i in range(len(b) - 7) if b[i] & 0x0F == 0 and b[i + 1] >> 4 == 6)
check((b[i + 3] >> 4, (b[i + 3] & 0x0F) * 10 + (b[i + 2] >> 4)) == (4, 41),
      "its version bytes say 4.4.1")
check(functools.reduce(operator.xor, b[1:]) == 0, "the ATR's check byte is right")

# ----- command table ---------------------------------------------------------------
card = fresh()
TABLE = [
    ("select MF by FID", "00A40000023F00", 0x611A),
    ("FCI through GET RESPONSE with a short Le", "00C0000010", 0x610A),
    ("the rest of it", "00C000000A", 0x9000),
    ("GET RESPONSE with nothing pending", "00C0000000", 0x6985),
    ("select by path", "00A408000450155032", 0x611A),
    ("GET RESPONSE with too long an Le", "00C0000030", 0x6C1A),
    ("read TokenInfo", "00B0000000", 0x9000),
    ("read past the end with an exact Le", "00B00000FF", 0x6282),
    ("offset beyond the file", "00B0100000", 0x6B00),
    ("select the PKCS #15 AID without FCI", "00A4040C0CA000000063504B43532D3135", 0x9000),
    ("select a missing file", "00A40000021234", 0x6A82),
    ("select by path from the current DF", "00A40900024401", 0x611A),
    ("wrong class", "80A40000023F00", 0x6E00),
    ("unknown instruction", "0050000000", 0x6D00),
    ("read a key file", "00A40000024B01", 0x611A),
    ("... is refused", "00B0000000", 0x6981),
    ("tries left", "0020000100", 0x63C3),
    ("unknown PIN reference", "0020000500", 0x6A88),
    ("PIN of the wrong length", "002000010431323334", 0x6A80),
    ("PSO without a PIN", "002241B60780010281024B01", 0x9000),
    ("", "002A9E9A0430313233", 0x6982),
    ("VERIFY", "0020000108" + PIN, 0x9000),
    ("verified PIN, empty VERIFY", "0020000100", 0x9000),
    ("DigestInfo too long for the block", "002A9E9AF6" + "00" * 246, 0x6700),
    ("GET DATA of the modulus, Le 00: 256 bytes then more", "00CA010100", 0x6102),
    ("GET DATA of the exponent: exact length wanted", "00CA010200", 0x6C05),
    ("", "00CA010205", 0x9000),
    ("LIST FILES of EFs", "00A40800025015", 0x6128),
    ("", "00AA000000", 0x610E),
    ("LIST FILES of DFs (none)", "00AA000100", 0x9000),
    ("VERIFY P1 FF drops the PIN's state", "0020FF01", 0x9000),
    ("", "0020000100", 0x63C3),
]
for what, cmd, want in TABLE:
    got = run(card, cmd)[1]
    check(got == want, f"{what or cmd}: {want:04X}" + ("" if got == want else f" (got {got:04X})"))
run(card, "00AA000000")
data, _ = run(card, "00C0000000")
check(data.hex().upper() == "5031503244014403440443314B01", "LIST FILES names the EFs")

# Direct mode: data comes with the answer when Le was sent.
direct = fresh(t0_case4=False)
data, sw = run(direct, "00A40000023F0000")
check(sw == 0x9000 and data[:2] == b"\x6F\x18", "direct mode: FCI with the SELECT")
check(run(direct, "00A40000023F00")[1] == 0x611A, "direct mode: no Le, 61xx")

# ----- signing with the image's key ------------------------------------------------------
pub = RSA.import_key(open(os.path.join(FIXTURES_2048, "pub.pem")).read())
card = fresh()
h = SHA1.new(b"x")
di = bytes.fromhex("3021300906052b0e03021a05000414") + h.digest()
sws(card, ["00A408000450154B01", "0020000108" + PIN, "002241B60780010281024B01"])
_, sw = run(card, "002A9E9A%02X" % len(di) + di.hex())
sig, sw2 = run(card, "00C0000000")
try:
    pkcs1_15.new(pub).verify(h, sig)
    ok = True
except ValueError:
    ok = False
check(sw == 0x6100 and sw2 == 0x9000 and ok, "SHA-1 DigestInfo signed with card padding")

# ----- file management -----------------------------------------------------------------------
card = fresh()
# size 32, EF, 5000; read always, delete by the officer, update with PIN 1
ef_fcp = "6F18 8102 0020 820101 83025000 8608 0101 224021 020601 8A0101".replace(" ", "")
got = sws(card, ["00A40800025015", "00E00000%02X" % (len(ef_fcp) // 2) + ef_fcp])
check(got[1] == 0x6982, "CREATE FILE needs the officer")
check(external_auth(card) == 0x9000, "EXTERNAL AUTHENTICATE with the officer key")
run(card, "0084000008")
check(run(card, "00820001081122334455667788")[1] == 0x6300,
      "a wrong cryptogram fails")
check(external_auth(card) == 0x9000, "and a right one again")
got = sws(card, ["00E00000%02X" % (len(ef_fcp) // 2) + ef_fcp,
                 "00D6000004DEADBEEF", "0044000000", "00D6000004CAFEF00D",
                 "0020000108" + PIN, "00D6000004CAFEF00D", "00B0000004"])
check(got == [0x9000, 0x9000, 0x9000, 0x6982, 0x9000, 0x9000, 0x9000],
      "create, write before activation, activate, then the PIN guards updates")
check(run(card, "00E00000%02X" % (len(ef_fcp) // 2) + ef_fcp)[1] == 0x6982,
      "creating an existing EF answers 6982")
ef = next(c for c in card.to_image()["mf"]["children"][2]["children"] if c["fid"] == "5000")
check(ef["acl"] == {"read": "always", "update": "pin:01", "delete": "key:01"}
      and ef["data"].startswith("CAFEF00D") and ef["size"] == 32,
      "the created file's rules, size and data in the dump")
check(sws(card, ["00A40800025015", "00E4000002 5000".replace(" ", ""),
                 "00A40000025000"]) == [0x6128, 0x9000, 0x6A82], "DELETE FILE removes it")
too_big = "6F0E8102FFFF820101830250018A0101"
check(run(card, "00E0000010" + too_big)[1] == 0x6A84, "no room: 6A84")

# ----- keys: import, generation, reading back --------------------------------------------------
key = RSA.generate(1024)
def bits_value(x):
    raw = x.to_bytes((x.bit_length() + 7) // 8, "big")
    return x.bit_length().to_bytes(2, "big") + raw


body = (b"\x9A\x00" + (1024).to_bytes(2, "big") + bits_value(key.e)
        + bits_value(key.p) + bits_value(key.q))
key_fcp = "6F18810202008201118302 4B02 8608 8402462A01 8201CA 8A0107".replace(" ", "")
got = sws(card, ["00A40800025015", "00E000001A" + key_fcp, "0020FF01",
                 "00460000%02X" % len(body) + body.hex(), "0020000108" + PIN,
                 "00460000%02X" % len(body) + body.hex()])
check(got == [0x6128, 0x9000, 0x9000, 0x6982, 0x9000, 0x9000],
      "key file created, CREATE KEY needs the PIN, then imports")
mod, sw = run(card, "00CA010100")
check(sw == 0x6C82, "GET DATA asks for the exact modulus length")
mod, sw = run(card, "00CA010182")
check(sw == 0x9000 and int.from_bytes(mod[2:], "big") == key.n
      and int.from_bytes(mod[:2], "big") == 1024, "GET DATA returns the imported modulus")
sws(card, ["002241B60780010281024B02"])
_, sw = run(card, "002A9E9A%02X" % len(di) + di.hex())
sig, _ = run(card, "00C0000080")
try:
    pkcs1_15.new(key.public_key()).verify(h, sig)
    ok = True
except ValueError:
    ok = False
check(ok, "the imported key signs")
gen = "9200" + "0400" + "0011" + "010001"
check(run(card, "0046000009" + gen)[1] == 0x9000, "on-card generation")
e, _ = run(card, "00CA010205")
mod, _ = run(card, "00CA010182")
check(e.hex() == "0011010001" and int.from_bytes(mod[2:], "big") != key.n,
      "a new key pair with the asked exponent")
check(run(card, "0046000009" + "9200" + "0200" + "0011" + "010001")[1] == 0x9000
      and run(card, "00CA010142")[0][:2] == b"\x02\x00", "a 512-bit key pair")
check(run(card, "0046000009" + "9200" + "0208" + "0011" + "010001")[1] == 0x6A80,
      "an odd size is refused")

# ----- PUT DATA, MF deletion, dump and reload -----------------------------------------------------
put_pin = "02" + "3838383800000000" + "3737373737373737" + "25"
check(run(card, "00DA0101%02X" % (len(put_pin) // 2) + put_pin)[1] == 0x9000,
      "PUT DATA of a second PIN")
check(sws(card, ["0020000200", "00200002083838383800000000"]) == [0x63C2, 0x9000],
      "its tries and value")
image = card.to_image()
check(card_from_image(json.loads(json.dumps(image))).to_image() == image,
      "a dump loads back to the same state")
check(sws(card, ["00A4080000", "00E4000000", "00A40000025015"]) == [0x9000, 0x9000, 0x6A82],
      "deleting the MF empties the card")

# ----- record files on the plain ISO card ---------------------------------------------------------
iso = card_from_image({"product": "iso", "atr": "3B0212AB", "t0_case4": False, "mf": {
    "fid": "3F00", "type": "df", "size": 100, "children": [
        {"fid": "1001", "type": "record", "structure": "linear-fixed", "record_size": 4,
         "max_records": 2, "records": ["01020304"], "sfi": 1}]}})
got = sws(iso, ["00B2010C00", "00B2010C02", "00B2020C00", "00E200080405060708",
                "00E200080405060708", "00DC020C03AABBCC", "00DC020C04AABBCCDD",
                "00B2020C04"])
check(got == [0x9000, 0x6C04, 0x6A83, 0x9000, 0x6A84, 0x6700, 0x9000, 0x9000],
      "READ/APPEND/UPDATE RECORD through a short file identifier")
tags = [run(iso, f"00A400{p2:02X}02100100")[0][:1] for p2 in (0x00, 0x04, 0x08)]
check(tags == [b"\x6F", b"\x62", b"\x64"] and run(iso, "00A4000C021001")[1] == 0x9000,
      "SELECT answers FCI, FCP or FMD by P2, nothing for 0C")
fcp = run(iso, "00A4000402100100")[0]
check(fcp[2:6] == b"\x80\x02\x00\x08" and b"\x82\x05\x02\x21\x00\x04\x02" in fcp,
      "the record file's size and descriptor")

# ----- the TBC80: CLA BC, headers through GET RESPONSE, word offsets, the GPK key commands -------------
tbc = card_from_image(load_image(os.path.join(CARDS, "tbc80.json")))
cert = open(os.path.join(HERE, "..", "fixtures", "rsa1024", "cert.der"), "rb").read()
check(run(tbc, "00A40000023F00")[1] == 0x6E00 and run(tbc, "BCA40000023F00")[1] == 0x610C,
      "TBC80: CLA BC; SELECT's header waits for GET RESPONSE")
got = [run(tbc, c) for c in ("BCA40000025015", "BCA40000024331", "BCC000000C")]
check(got[2][1] == 0x9000 and got[2][0][:2] == b"\x62\x0A" and len(got[2][0]) == 12
      and int.from_bytes(got[2][0][2:4], "big") * 4 + 8 == 588,
      "TBC80: the 12-byte header gives the size in words after 8 bytes")
check(run(tbc, "BCB0004080") == (cert[256:384], 0x9000), "TBC80: READ BINARY BC B0 00 40 reads from byte 256")
check(sws(tbc, ["BC2000000831323334FFFFFF00", "BC2000000831323334FFFFFFFF"]) == [0x63C2, 0x9000],
      "TBC80: VERIFY BC 20 00 00")
tbc_key = RSA.import_key(open(os.path.join(HERE, "..", "fixtures", "rsa1024", "key.pem"), "rb").read())
block = (b"\x00\x01" + b"\xFF" * 90 + b"\x00").ljust(128, b"\x5A")
got = [run(tbc, c) for c in ("BAA81C0104", "BAAC000080" + block.hex(), "BAC0000080")]
check(got[0][1] == 0x9000 and len(got[0][0]) == 4 and got[1] == (b"", 0x9000)
      and got[2] == (pow(int.from_bytes(block, "big"), tbc_key.d, tbc_key.n).to_bytes(128, "big"), 0x9000),
      "TBC80: BA A8 1C 01, BA AC 00 00 and BA C0 00 00 compute raw RSA")

# ----- the committed images are what the builder makes ----------------------------------------------
BUILT_IMAGES = [
    ("make-setcos-images.py", ["setcos441", "setcos441-2048", "setcos34", "setcos43", "setcos50"]),
    ("make-driver-images.py", ["gpk", "gemxpresso", "proton", "cosmopolic", "cosmopolic-2048"]),
    ("make-derived-images.py", ["cardos", "cardos-write", "setcos43-write", "tbc80"]),
    ("make-hostile-images.py", ["hostile-odf", "hostile-odf-paths", "hostile-object-paths"]),
    ("make-passport-images.py", ["passport", "seis"]),
    ("make-egate-images.py", ["egate", "egate-1024", "egate-write", "cryptoflex"]),
]
for builder, names in BUILT_IMAGES:
    for name in names:
        made = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "tools", builder), name, "-"],
                              capture_output=True, check=True).stdout
        check(made == open(os.path.join(CARDS, name + ".json"), "rb").read(),
              f"{builder} reproduces cards/{name}.json")

# GPK: GET INFO in the proprietary class 80 gives the chip's record (word
# offsets, personalised); the class reaches no other command.
gpk = card_from_image(load_image(os.path.join(CARDS, "gpk.json")))
data, sw = run(gpk, "80C002A40D")
check(sw == 0x9000 and len(data) == 13 and data[12] & 0x48 == 0x08,
      "GPK GET INFO 02 A4: 13 bytes, word offsets, personalised")
check(run(gpk, "80C002A100")[1] == 0x6A86 and run(gpk, "80A40000023F00")[1] == 0x6E00,
      "GPK: another GET INFO record and another command of class 80 are refused")

# GPK: SELECT answers the file's descriptor (85 10: identifier at 4-5, type,
# record length, size at 8-9, access words: update never, read always),
# a named DF its name after it.
run(gpk, "00A40000023F00")
run(gpk, "00A4010002501500")
data, sw = run(gpk, "00C0000020")
check(sw == 0x9000 and data[:2] == b"\x85\x10" and data[4:7] == b"\x50\x15\x38" and data[18:20] == b"\x84\x0C"
      and data[20:] == bytes.fromhex("A000000063504B43532D3135"), "GPK SELECT of a DF: its descriptor and name")
run(gpk, "00A40200024331")
data, sw = run(gpk, "00C0000012")
cert_size = len(open(os.path.join(HERE, "..", "fixtures", "rsa1024", "cert.der"), "rb").read())
check(sw == 0x9000 and len(data) == 18 and data[4:8] == b"\x43\x31\x01\x00"
      and int.from_bytes(data[8:10], "big") == cert_size and data[10:16] == bytes.fromhex("C00000000000"),
      "GPK SELECT of an EF: identifier, type, size and access words in its descriptor")

# Cryptoflex family: the F0 commands reach the card; LOGOUT ALL forgets the
# PIN presented, so reading a PIN-protected file needs it again.
flex = card_from_image(load_image(os.path.join(CARDS, "cryptoflex.json")))
check(run(flex, "C0200001083132333400000000")[1] == 0x9000, "Cryptoflex: VERIFY of PIN 1")
check(run(flex, "F022070000")[1] == 0x9000 and not flex.verified,
      "Cryptoflex: LOGOUT ALL (class F0) forgets the PIN")
check(run(flex, "F0220100")[1] == 0x6A86, "Cryptoflex: LOGOUT with other parameters is refused")

# Every image's keys need a PIN for their use, and a reset (vpcd's 02, which
# PC/SC's SCARD_RESET_CARD sends) forgets every PIN verified: the card then
# answers 6982 to the signature without a new VERIFY.
for name in sorted(os.listdir(CARDS)):
    card = card_from_image(load_image(os.path.join(CARDS, name)))
    keys = [f for f in card.mf.walk() if "use" in f.acl]
    for f in keys:
        pins = {int(alt.strip()[4:], 16) for alt in f.acl["use"].split("|") if alt.strip().startswith("pin:")}
        card.verified.update(pins)
        opened = card.condition_met(f.acl["use"])
        card.reset()
        try:
            card.check_access(f, "use")
            refused = False
        except CardError as e:
            refused = e.sw == SW_SEC_STATUS
        check(pins and opened and refused,
              f"{name}: key {f.fid:04X} is used after its PIN only, and a reset forgets the PIN")
finish()
