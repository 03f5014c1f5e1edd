"""The write paths of a writable image through our module and pkcs11-tool,
under the harness with the card in reader 0: a key pair generated on the
card (the public key read back is the key the card now holds, and its
SHA1-RSA-PKCS signature verifies with openssl), a certificate written and
read back byte for byte, OpenSC's pkcs15-tool reading the same keys and
certificates from what our module wrote (the certificate byte for byte),
and both deleted again, leaving the card's own objects; a second key generated then takes the first one's file (on the
Cryptoflex family, whose keys are records of the key files 0012 / 1012 that
the driver never deletes, the next record).

    test_write.py MODULE IMAGE
"""
import json
import os
import subprocess
import sys
import tempfile

from bench import SIM, check as bench_check, finish, simctl

sys.path.insert(0, SIM)
from cardsim.egate import key_from_files, records  # noqa: E402
from test_opensc import OPENSC, opensc_objects, our_objects, use_old_drivers  # noqa: E402

MODULE, IMAGE = sys.argv[1], sys.argv[2]
PIN, NEW_ID = "1234", "46"
work = tempfile.mkdtemp()


def check(condition, what, detail=""):
    bench_check(condition, what)
    if not condition and detail:
        print("     " + detail.strip().replace("\n", "\n     "), flush=True)


def tool(*arguments, login=True):
    command = ["pkcs11-tool", "--module", MODULE] + (["--login", "--pin", PIN] if login else []) + list(arguments)
    result = subprocess.run(command, capture_output=True, timeout=120)
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


def openssl(*arguments, data=None):
    result = subprocess.run(["openssl", *arguments], input=data, capture_output=True)
    return result.returncode, result.stdout.decode(errors="replace")


def objects():
    """(kind, ID) of what the module lists after login."""
    rc, out = tool("-O")
    found, kind = set(), None
    for line in out.splitlines():
        for prefix, name in (("Private Key Object", "key"), ("Public Key Object", "pub"),
                             ("Certificate Object", "cert"), ("Data object", "data")):
            if line.startswith(prefix):
                kind = name
        if line.strip().startswith("ID:") and kind:
            found.add((kind, line.split(":", 1)[1].strip().lower()))
    return found


def card_keys():
    """{slot: modulus in hex} of the keys in the card's dump: key files by
    identifier, records of the key files 0012 / 1012 as 0012#number."""
    held = {}

    def walk(df):
        files = {f["fid"]: f for f in df.get("children", [])}
        for f in files.values():
            if f["type"] == "df":
                walk(f)
            elif f["type"] == "key" and f.get("pem"):
                rc, text = openssl("rsa", "-noout", "-modulus", data=f["pem"].encode())
                held[f["fid"]] = text.strip().split("=")[-1].upper()
        if "0012" in files and "1012" in files:
            priv, pub = (bytes.fromhex(files[fid]["data"]) for fid in ("0012", "1012"))
            for _, _, number in records(priv):
                key = key_from_files(priv, pub, number - 1)
                if key is not None:
                    held["0012#%d" % (number - 1)] = "%X" % key.n
    walk(json.loads(simctl("dump"))["mf"])
    return held


def path(name):
    return os.path.join(work, name)


name = os.path.basename(IMAGE)
before = objects()
keys_before = card_keys()
check(before, name + ": the module lists the card's objects: %s" % sorted(before))

rc, out = tool("--keypairgen", "--key-type", "rsa:1024", "--id", NEW_ID, "--label", "generated")
check(rc == 0, name + ": a key pair generated on the card", out)
rc, out = tool("--read-object", "--type", "pubkey", "--id", NEW_ID, "-o", path("pub.der"), login=False)
rc2, text = openssl("rsa", "-pubin", "-inform", "DER", "-in", path("pub.der"), "-noout", "-modulus")
modulus = text.strip().split("=")[-1].upper()
new = {fid: m for fid, m in card_keys().items() if fid not in keys_before}
check(rc == 0 and rc2 == 0 and list(new.values()) == [modulus],
      name + ": the public key read back is the card's new key", out + repr(new))

message = path("message")
with open(message, "wb") as f:
    f.write(b"signed by a key made on the card\n")
rc, out = tool("--sign", "-m", "SHA1-RSA-PKCS", "--id", NEW_ID, "-i", message, "-o", path("sig"))
rc2, out2 = openssl("dgst", "-sha1", "-verify", path("pub.der"), "-keyform", "DER", "-signature", path("sig"),
                    message)
check(rc == 0 and rc2 == 0 and "Verified OK" in out2, name + ": the new key's signature verifies", out + out2)

rc, _ = openssl("req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", path("c.key"), "-subj",
                "/CN=Written on the card", "-days", "30", "-outform", "DER", "-out", path("c.der"))
rc, out = tool("--write-object", path("c.der"), "--type", "cert", "--id", NEW_ID, "--label", "written")
check(rc == 0, name + ": a certificate written", out)
rc, out = tool("--read-object", "--type", "cert", "--id", NEW_ID, "-o", path("back.der"), login=False)
check(rc == 0 and open(path("back.der"), "rb").read() == open(path("c.der"), "rb").read(),
      name + ": the certificate read back byte for byte", out)
check(("cert", NEW_ID) in objects() and ("key", NEW_ID) in objects(), name + ": the new objects are listed")

# OpenSC reads what our module wrote.
use_old_drivers(work)
rc, out = tool("-O")
theirs = subprocess.run(["pkcs15-tool", "--dump"], capture_output=True, timeout=120)
mine, other = our_objects(out), opensc_objects(theirs.stdout.decode(errors="replace"))
check(("key", NEW_ID) in mine and ("cert", NEW_ID) in mine and mine == other,
      name + ": OpenSC lists the keys and certificates ours lists, the written ones too",
      "ours %s, OpenSC's %s" % (sorted(mine.items()), sorted(other.items())))
pem = subprocess.run(["pkcs15-tool", "--read-certificate", NEW_ID], capture_output=True, timeout=120)
der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.stdout, capture_output=True).stdout
check(der == open(path("c.der"), "rb").read(), name + ": OpenSC reads the written certificate byte for byte")
# OpenSC's Cryptoflex driver signs nothing (test_opensc.py says why), and
# its CardOS driver needs a key reference in the key's entry, which the
# module writes only for the Cryptoflex family's key numbers (a CardOS key
# is addressed by its key file).
if json.load(open(IMAGE))["product"] not in ("egate", "cryptoflex", "cardos"):
    result = subprocess.run(["pkcs11-tool", "--module", OPENSC, "--login", "--pin", PIN, "--sign", "-m",
                             "SHA1-RSA-PKCS", "--id", NEW_ID, "-i", message, "-o", path("sig-opensc")],
                            capture_output=True, timeout=120)
    check(result.returncode == 0 and open(path("sig-opensc"), "rb").read() == open(path("sig"), "rb").read(),
          name + ": OpenSC's signature with the generated key is byte-identical to ours",
          result.stderr.decode(errors="replace"))

for kind in ("cert", "privkey", "pubkey"):
    rc, out = tool("--delete-object", "--type", kind, "--id", NEW_ID)
    check(rc == 0 or (kind == "pubkey" and "not found" in out.lower()), name + ": the %s deleted" % kind, out)
after = objects()
check(after == before, name + ": the card's own objects are left: %s" % sorted(after))
# The deleted key's file is kept for the next key, as the profile records
# free space: a second key generated takes it instead of a new file. Key
# records stay where they are: the next key takes the next record.
files_after_first = set(keys_before) | set(new)
rc, out = tool("--keypairgen", "--key-type", "rsa:1024", "--id", "47", "--label", "again")
held = card_keys()
if all("#" in slot for slot in new):
    check(rc == 0 and len(held) == len(files_after_first) + 1 and held[list(new)[0]] == modulus,
          name + ": a second key generated takes the next key record", out + repr(held))
else:
    check(rc == 0 and set(held) == files_after_first and held[list(new)[0]] != modulus,
          name + ": a second key generated reuses the deleted key's file", out + repr(held))
for kind in ("privkey", "pubkey"):
    tool("--delete-object", "--type", kind, "--id", "47")
check(objects() == before, name + ": deleted too, the card's own objects are left")
finish()
