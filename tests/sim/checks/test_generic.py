"""The SetCOS 3.4, 4.3 and 5.0 images in-process, without PC/SC: class byte,
SELECT answers, CardOS-style CREATE FILE and LOCK, key bodies written with
UPDATE BINARY, the RSA command 8C, on-card generation, key reading and the
officer's EXTERNAL AUTHENTICATE.  Oracles: pycryptodome and the version
rule of the SetCOS driver."""
import copy
import os
import sys

from Cryptodome.Cipher import DES3
from Cryptodome.Hash import SHA1
from Cryptodome.PublicKey import RSA
from Cryptodome.Signature import pkcs1_15

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.dont_write_bytecode = True
from bench import CARDS, FIXTURES, PIN, check, finish  # noqa: E402
from cardsim.products import card_from_image, load_image  # noqa: E402

PIN = PIN.replace(" ", "")
SO_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
PUB = RSA.import_key(open(os.path.join(FIXTURES, "pub.pem")).read())
# (image, CLA, version from the ATR, SELECT size offset)
GENERATIONS = [("setcos34", 0xA0, (3, 40), 2), ("setcos43", 0x80, (4, 31), 4),
               ("setcos50", 0x00, (5, 1), 4)]


def fresh(name, **changes):
    image = copy.deepcopy(load_image(os.path.join(CARDS, name + ".json")))
    image.update(changes)
    return card_from_image(image)


def run(card, hexcmd):
    r = card.process(bytes.fromhex(hexcmd.replace(" ", "")))
    return r[:-2], int.from_bytes(r[-2:], "big")


def version(atr):
    """The driver's rule: first i with low nibble 0 and next high nibble 6."""
    for i in range(len(atr) - 7):
        if atr[i] & 0x0F == 0 and atr[i + 1] >> 4 == 6:
            major = atr[i + 3] >> 4
            minor = (atr[i + 3] & 0x0F) * 10 + (atr[i + 2] >> 4 if major >= 4 else 0)
            return major, minor
    return 0, 0


def normalised(x, shift):
    raw = x.to_bytes((x.bit_length() + 7) // 8, "big")
    s = 8 - raw[0].bit_length() if shift else 0
    return bytes([s]) + ((x << s) & ((1 << 8 * len(raw)) - 1)).to_bytes(len(raw), "big")


def component(x, shift=True):
    v = normalised(x, shift)
    return bytes([0x80, len(v)]) + v


def key_body(key, long_form):
    """The generic key file body of a CRT key (with its length prefix)."""
    p, q = key.p, key.q
    dp, dq, coef = key.d % (p - 1), key.d % (q - 1), pow(q, -1, p)
    comps = (component(q) + component(p, False) + component(coef, False)
             + component(dq) + component(dp))
    if long_form:
        body = b"\x05\x91" + key.n.bit_length().to_bytes(2, "big") + b"\x00\x06" + comps \
            + component(key.e)
    else:
        body = b"\x02\x81\x05" + comps
    return len(body).to_bytes(2, "big") + body


def fcp(text):
    body = bytes.fromhex(text.replace(" ", ""))
    return "6F%02X" % len(body) + body.hex()


def cla(c, cmd):
    return f"{c:02X}" + cmd[2:]


def verifies(pub, h, sig):
    try:
        pkcs1_15.new(pub).verify(h, sig)
        return True
    except ValueError:
        return False


h = SHA1.new(b"generic")
di = bytes.fromhex("3021300906052b0e03021a05000414") + h.digest()

for name, c, want_version, size_at in GENERATIONS:
    card = fresh(name)
    atr = card.atr
    check(version(atr) == want_version, f"{name}: the ATR gives version {want_version}")

    def cmd(text, card=card, c=c):
        return run(card, cla(c, text.replace(" ", "")))

    # A class of another generation (SetCOS 4.3 takes the ISO class too).
    check(run(card, "00A40000023F00" if c == 0xA0 else "A0A40000023F00")[1] == 0x6E00,
          f"{name}: another class byte is refused")
    if c == 0x80:
        sw = run(card, "00A40000023F00")[1]
        check(sw == 0x9000 or sw >> 8 == 0x61, f"{name}: the ISO class reaches the card")
    _, sw = cmd("00A408000450155032")
    fci, sw2 = cmd("00C00000%02X" % (sw & 0xFF))
    size = len(next(f for f in load_image(os.path.join(CARDS, name + ".json"))["mf"]
                    ["children"][2]["children"] if f["fid"] == "5032")["data"]) // 2
    check(sw & 0xFF00 == 0x6100 and sw2 == 0x9000
          and int.from_bytes(fci[size_at:size_at + 2], "big") == size,
          f"{name}: SELECT gives the file size at bytes {size_at}-{size_at + 1}")

    # Signing with card padding through MSE + PSO.
    got = [cmd(x)[1] for x in ("00A408000450154B01", "0020000108" + PIN,
                                "002241B60780010281024B01")]
    _, sw = cmd("002A9E9A%02X" % len(di) + di.hex())
    sig, _ = cmd("00C0000000")
    check(got[1:] == [0x9000, 0x9000] and sw == 0x6180 and verifies(PUB, h, sig),
          f"{name}: MSE + PSO signature verifies")

    # Raw RSA: 8C 00 00 on 3.4 and 4.3, MSE + PSO DECIPHER on 5.0.
    block = b"\x00\x01" + b"\xFF" * (128 - 3 - len(di)) + b"\x00" + di
    if name != "setcos50":
        _, sw = cmd("008C000082" + "81" + "00" + block.hex())
        out, sw2 = cmd("00C0000000")
        check(sw == 0x6182 and out[:2] == b"\x81\x00" and verifies(PUB, h, out[2:]),
              f"{name}: the RSA command answers 2 prefix bytes and the raw result")
        check(cmd("008C000082" + "80" + "00" + block.hex())[1] == 0x6A80,
              f"{name}: a wrong length byte is refused")
        check(cmd("002A80860400010203")[1] == 0x6A81, f"{name}: no PSO DECIPHER")
    else:
        cmd("002241B80780010081024B01")
        _, sw = cmd("002A808681" + "00" + block.hex())
        out, _ = cmd("00C0000000")
        check(sw == 0x6180 and verifies(PUB, h, out), f"{name}: PSO DECIPHER is raw RSA")
        check(cmd("008C000082" + "81" + "00" + block.hex())[1] == 0x6A81,
              f"{name}: no RSA command")

    # Officer: EXTERNAL AUTHENTICATE 82 00 00 with 00 and 8 bytes.
    ch, _ = cmd("0084000008")
    enc = DES3.new(SO_KEY + SO_KEY[:8], DES3.MODE_ECB).encrypt(ch)
    cmd("0084000008")
    check(cmd("0082000009" + "00" + enc.hex())[1] == 0x6300, f"{name}: a stale cryptogram fails")
    ch, _ = cmd("0084000008")
    enc = DES3.new(SO_KEY + SO_KEY[:8], DES3.MODE_ECB).encrypt(ch)
    check(cmd("0082000108" + enc.hex())[1] == 0x6A86, f"{name}: the 4.4 form is refused")
    ch, _ = cmd("0084000008")
    enc = DES3.new(SO_KEY + SO_KEY[:8], DES3.MODE_ECB).encrypt(ch)
    check(cmd("0082000009" + "00" + enc.hex())[1] == 0x9000, f"{name}: the officer authenticates")

    # CardOS-style CREATE FILE of an EF, content, LOCK to PIN 1.
    ef = fcp("8102 0060 820101 83025001 8503010000 8606 00 00 10 40 F0 F0")
    got = [cmd(x)[1] for x in ("00A40800025015", "00E00000%02X" % (len(ef) // 2) + ef,
                                "00D6000004CAFEF00D", "0076031002 5001".replace(" ", ""),
                                "0020FF01", "00D6000004DEADBEEF", "00B0000004")]
    check(got[1:] == [0x9000, 0x9000, 0x9000, 0x9000, 0x6982, 0x9000],
          f"{name}: create, write, LOCK, then the update needs PIN 1")
    check(cmd("00E00000%02X" % (len(ef) // 2) + ef)[1] == 0x6982,
          f"{name}: an existing EF answers 6982")
    df = fcp("8102 0400 820138 83025100 8503030000 8606 00 00 40 40 F0 F0 8404 41424344")
    got = [cmd(x)[1] for x in ("00A40800025015", "00E00000%02X" % (len(df) // 2) + df,
                                "00A40800025015", "00E00000%02X" % (len(df) // 2) + df)]
    check(got[1::2] == [0x9000, 0x6981], f"{name}: a DF, then 6981 for it again")
    # Key file: CREATE FILE, body from offset 2, then the length prefix.
    new = RSA.generate(1024)
    body = key_body(new, name == "setcos43")
    kf = fcp("8102 0200 820108 83024B02 8503010000 8606 10 00 00 40 F0 F0")
    cmd("00A40800025015")
    cmd("0020000108" + PIN)
    got = [cmd("00E00000%02X" % (len(kf) // 2) + kf)[1]]
    rest = body[2:]
    for off in range(0, len(rest), 128):
        piece = rest[off:off + 128]
        got.append(cmd("00D6%04X%02X" % (2 + off, len(piece)) + piece.hex())[1])
    got.append(cmd("002241B60780010281024B02")[1])
    _, sw_early = cmd("002A9E9A%02X" % len(di) + di.hex())
    got.append(cmd("00D6000002" + body[:2].hex())[1])
    _, sw = cmd("002A9E9A%02X" % len(di) + di.hex())
    sig, _ = cmd("00C0000000")
    check(set(got) == {0x9000} and sw_early == 0x6985 and sw == 0x6180
          and verifies(new.public_key(), h, sig),
          f"{name}: a key body written with its length last signs")
    wrong = bytearray(body)
    wrong[-5] ^= 1
    got = [cmd("00D6%04X%02X" % (2 + off, len(wrong[2 + off:2 + off + 128]))
               + bytes(wrong[2 + off:2 + off + 128]).hex())[1]
           for off in range(0, len(wrong) - 2, 128)]
    check(0x6A80 in got, f"{name}: a body with a wrong component is refused")

    # Generation and key reading (4.3 only generates).
    gen = "0591" + "0400" + "0006" + "04" + "00" + "010001"
    _, sw = cmd("008C03000B" + gen)
    if name == "setcos43":
        comps = []
        for which in (1, 2):
            _, sw1 = cmd(f"008C01{which:02X}")
            data, _ = cmd("00C00000%02X" % (sw1 & 0xFF))
            comps.append(int.from_bytes(data[2:], "big") >> data[1])
        check(sw == 0x9000 and comps[0].bit_length() == 1024 and comps[1] == 65537,
              f"{name}: GENERATE KEY, then 8C 01 reads modulus and exponent")
    else:
        check(sw == 0x6A81, f"{name}: no on-card generation")

    # LIST FILES and DELETE FILE.
    cmd("00A40800025015")
    _, sw = cmd("00AA000100")
    dfs, _ = cmd("00C00000%02X" % (sw & 0xFF))
    check(dfs == b"\x51\x00", f"{name}: LIST FILES names the new DF")
    check([cmd(x)[1] for x in ("00E40000025100", "00AA000100")] == [0x9000, 0x9000],
          f"{name}: DELETE FILE removes it")

# The officer key in file 0080 (bytes 3 to 18) wins over the image's key.
card = fresh("setcos43")
key2 = bytes(range(1, 17))
sec = fcp("8102 0020 820109 83020080 8503010000 8606 00 00 00 40 F0 F0")
ch, _ = run(card, "8084000008")
run(card, "8082000009" + "00" + DES3.new(SO_KEY + SO_KEY[:8], DES3.MODE_ECB).encrypt(ch).hex())
content = bytes(3) + key2 + bytes(13)
got = [run(card, x)[1] for x in ("80A40000023F00", "80E00000%02X" % (len(sec) // 2) + sec,
                                  "80D6000020" + content.hex(), "80760240020080")]
ch, _ = run(card, "8084000008")
sw = run(card, "8082000009" + "00" + DES3.new(key2 + key2[:8], DES3.MODE_ECB).encrypt(ch).hex())[1]
check(got[1:] == [0x9000] * 3 and sw == 0x9000, "the officer key file 0080 holds the new key")
check(run(card, "80B0000001")[1] == 0x6981, "the security file is not readable")

# SELECT answering 6Cxx once: the data waits for GET RESPONSE.
card = fresh("setcos50", select_6c=True)
_, sw = run(card, "00A40000023F00")
data, sw2 = run(card, "00C00000%02X" % (sw & 0xFF))
check(sw & 0xFF00 == 0x6C00 and sw2 == 0x9000 and data[:1] == b"\x6F"
      and run(card, "00A40000023F00")[1] & 0xFF00 == 0x6100,
      "a 6Cxx SELECT once, GET RESPONSE with that Le fetches the FCI")
finish()
