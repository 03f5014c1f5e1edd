#!/usr/bin/python3
"""The ePassport driver and the SEIS and ePassport profiles through the built
PKCS #11 module, pkcs11-tool and openssl, inside a harness run
(tests/sim/harness --card IMAGE):

    e2e_passport.py MODULE CASE IMAGE

Cases: read (passport: the data groups listed after the MRZ login only, DG1
and DG2 byte-identical to the image's files, every file command in secure
messaging), badmac (passport: a flipped MAC on the chip's authentication
answer fails the login with CKR_DEVICE_ERROR, one on a secure answer ends
the session: no data either way), seis (the SEIS objects as the profile gives them, a signature
that openssl verifies)."""
import json
import os
import re
import sys

from e2e_common import SIM, check, finish, path, run, simctl, write

MODULE, CASE, IMAGE = sys.argv[1], sys.argv[2], sys.argv[3]
CARD = json.load(open(IMAGE))
MRZ = CARD.get("product_data", {}).get("mrz", "")
GROUPS = ["EF.COM", "EF.SOD", "EF.DG1", "EF.DG2"]
os.environ["HOME"] = path("home")


def tool(*args):
    return run("pkcs11-tool", "--module", MODULE, *args)


def officer(*args):
    return tool("--session-rw", "--login", "--login-type", "so", "--so-pin", MRZ, *args)


def lds_file(fid):
    lds = next(c for c in CARD["mf"]["children"] if c.get("name") == "A0000002471001")
    return bytes.fromhex(next(c for c in lds["children"] if c["fid"] == fid)["data"])


def log():
    return json.loads(simctl("log", "--json"))


def forget_cache():
    """The module keeps card files between runs; the next run reads the card."""
    folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vrn-{os.getuid()}")
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.startswith("~vrn"):
            os.remove(os.path.join(folder, name))


def read_case():
    rc, out = tool("-L", "-T", "-O")
    check(rc == 0 and "serial num         : 111112222233333" in out, "the passport's token and serial", out)
    check("Data object" not in out, "no data group is listed before the login", out)
    rc, out = tool("--read-object", "--type", "data", "--label", "EF.DG1", "-o", path("none.bin"))
    check(rc != 0 and not os.path.exists(path("none.bin")), "DG1 cannot be read without the login", out)
    rc, out = officer("-O")
    labels = re.findall(r"label:\s*'([^']*)'", out)
    check(rc == 0 and labels == GROUPS, "after the MRZ login the four data groups, in order", out)
    check(out.count("flags:           private") == 4, "every data group is private", out)
    simctl("log", "--clear")
    for label, fid in (("EF.DG1", "0101"), ("EF.DG2", "0102")):
        forget_cache()
        rc, out = officer("--read-object", "--type", "data", "--label", label, "-o", path(label))
        got = open(path(label), "rb").read() if os.path.exists(path(label)) else b""
        check(rc == 0 and got == lds_file(fid), f"{label} read through the module equals the image's file",
              f"{out}\n{len(got)} bytes, the image has {len(lds_file(fid))}")
    commands = [e["c"] for e in log()]
    check(len(lds_file("0102")) > 2900, "DG2 is about 3 KB (many secure reads)")
    plain = [c for c in commands if c[2:4] in ("B0", "A4") and c[:2] != "0C" and c[4:6] != "04"]
    check(not plain, "after BAC every SELECT of a file and every READ BINARY is in secure messaging",
          "\n".join(plain))
    check(any(c.startswith("0CB0") for c in commands), "secure READ BINARY commands were sent")
    check(all(len(c) // 2 <= 5 + 3 + 10 + 1 for c in commands if c.startswith("0CB0")),
          "each secure read asks with DO'97 and DO'8E only")


def flip_round(at):
    """One login with the MAC of the at-th GET RESPONSE answer flipped:
    (the login's result, the data objects found, the flipped log entries)."""
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    session = lib.openSession(lib.getSlotList(tokenPresent=True)[0],
                              PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    simctl("log", "--clear")
    simctl("fault", "flip", "--ins", "C0", "--at", str(at))
    try:
        session.login(MRZ, PyKCS11.CKU_SO)
        result = "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        result = PyKCS11.CKR[e.value]
    found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)])
    values = [bytes(session.getAttributeValue(o, [PyKCS11.CKA_VALUE])[0] or b"") for o in found]
    print(json.dumps({"login": result, "values": [v.hex() for v in values],
                      "flipped": [e for e in log() if e.get("fault") == "flip"]}))


def badmac_case():
    # After GET CHALLENGE, the first GET RESPONSE carries the chip's
    # authentication answer, the second the first secure-messaging answer.
    for at, login, what in ((1, "CKR_DEVICE_ERROR", "the authentication answer"),
                            (2, "CKR_OK", "the first secure answer")):
        forget_cache()
        rc, out = run("/usr/bin/python3", "-B", os.path.realpath(__file__), MODULE, f"flip{at}", IMAGE)
        try:
            seen = json.loads(out.strip().splitlines()[-1])
        except (ValueError, IndexError):
            check(False, f"a login with a bad MAC on {what}", out)
            continue
        flipped = seen["flipped"]
        check(len(flipped) == 1 and flipped[0]["c"][2:4] == "C0", f"the fault hit {what}", out)
        if at == 2:
            check("8E08" in (flipped[0]["r"] or "").upper(), "that answer is a secure one", out)
        check(seen["login"] == login, f"a bad MAC on {what}: C_Login answers {login}", out)
        check(not seen["values"], f"a bad MAC on {what}: no data group is read", out)
    # The chip is usable again with a fresh session.
    forget_cache()
    rc, out = officer("--read-object", "--type", "data", "--label", "EF.DG1", "-o", path("dg1.bin"))
    check(rc == 0 and open(path("dg1.bin"), "rb").read() == lds_file("0101"), "a new login reads DG1 again", out)


def seis_case():
    rc, out = tool("-L", "-T", "-O")
    check(rc == 0 and "serial num         : 123456789012345" in out, "the serial number from 3F00 1000", out)
    check(re.search(r"label:\s*Digital Signature\s*\n\s*subject", out) is not None and
          re.search(r"label:\s*Non Repudiation\s*\n\s*subject", out) is not None,
          "the two certificates with their labels", out)
    check("'Card Serial Number'" in out and "'SEIS S1 v1.0'" in out, "the card serial number object", out)
    rc, out = tool("--login", "--pin", "1234", "-O")
    ids = re.findall(r"Private Key Object.*?ID:\s*([0-9a-f]+)", out, re.S)
    check(rc == 0 and ids == ["3f005e155e04", "3f005e155e05"],
          "after login the two private keys, their IDs the paths of their certificates", out)
    data = write("data", b"signed on the SEIS card\n")
    rc, out = tool("--login", "--pin", "1234", "--sign", "-m", "SHA1-RSA-PKCS", "--id", "3F005E155E04",
                   "-i", data, "-o", path("sig"))
    check(rc == 0, "C_Sign with the first key", out)
    pub = os.path.join(SIM, "fixtures", "rsa1024", "pub.pem")
    rc, out = run("openssl", "dgst", "-sha1", "-verify", pub, "-signature", path("sig"), data)
    check(rc == 0 and "Verified OK" in out, "openssl verifies the signature", out)
    pins = [e["c"] for e in log() if e["c"].startswith("00200001")]
    check(pins and pins[-1] == "00200001083132333400000000", "the 4-digit PIN goes padded with zeros to 8",
          "\n".join(pins))


if CASE.startswith("flip"):
    flip_round(int(CASE[4:]))
    sys.exit(0)
{"read": read_case, "badmac": badmac_case, "seis": seis_case}[CASE]()
finish()
