#!/usr/bin/python3
"""Writing to a PKCS #15 card through the module on the bench.

  check_pkcs15_write.py MODULE IMAGE

Under the harness pkcs11-tool writes a certificate, data objects and a key,
generates a key pair on the card, deletes objects, and a PyKCS11 client
renames objects; signatures are checked with openssl, and every change is
looked for again in a new process. The card's dump is then decoded with the
independent reader (pkcs15_oracle.py): entries, values and free areas (no
area lost, none given twice). Last, the dumped card goes in again and
OpenSC's pkcs15-tool and the module read it, and the token reset of the
PIN empties the certificate and data files and frees its areas."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import pkcs15_oracle  # noqa: E402

HARNESS = os.path.join(ROOT, "tests", "sim", "harness")
CERT = os.path.join(ROOT, "tests", "sim", "fixtures", "rsa2048", "cert.der")
PIN = "1234"
DATA = b"bench data\n"
AREA_FILES = {"3F0050154410": 3072, "3F0050154411": 3072}
KEY_FILES = {"3F0050154B02", "3F0050154B03"}


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def run(args, **kw):
    print("+", " ".join(args), flush=True)
    return subprocess.run(args, check=True, **kw)


def tool(module, *args, login=True, capture=False):
    base = ["pkcs11-tool", "--module", module, "--slot", "1"]
    if login:
        base += ["--login", "--pin", PIN]
    result = run(base + list(args), capture_output=capture, text=capture)
    return result.stdout if capture else None


def expect_in(text, needle, what):
    if needle not in text:
        print(text)
        fail(what)


def signs(module, work, key_id, public_pem):
    msg = os.path.join(work, "msg")
    sig = os.path.join(work, "sig-" + key_id)
    with open(msg, "wb") as f:
        f.write(b"signed on the card\n")
    tool(module, "--sign", "-m", "SHA1-RSA-PKCS", "--id", key_id, "-i", msg, "-o", sig)
    run(["openssl", "dgst", "-sha1", "-verify", public_pem, "-signature", sig, msg])


def client_steps(module, work):
    """PyKCS11: a key without CKA_PRIVATE, refused templates, renames."""
    import PyKCS11
    from PyKCS11.LowLevel import CKA_LABEL, CKA_CLASS, CKA_ID, CKO_DATA, CKO_CERTIFICATE

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

    def refused(template, expected, what):
        try:
            session.createObject(template)
        except PyKCS11.PyKCS11Error as error:
            if error.value != expected:
                fail(f"{what}: {error}")
            return
        fail(f"{what}: accepted")

    cert = open(CERT, "rb").read()
    cert_template = [(CKA_CLASS, CKO_CERTIFICATE), (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                     (PyKCS11.CKA_TOKEN, True), (CKA_ID, b"\x50"), (PyKCS11.CKA_VALUE, cert)]
    refused(cert_template, PyKCS11.CKR_USER_NOT_LOGGED_IN, "a certificate written without login")
    session.login(PIN)

    key = open(os.path.join(work, "k2.txt")).read().split()
    parts = dict(zip(key[0::2], (bytes.fromhex(v) for v in key[1::2])))
    rsa = [(PyKCS11.CKA_MODULUS, parts["n"]), (PyKCS11.CKA_PUBLIC_EXPONENT, parts["e"]),
           (PyKCS11.CKA_PRIVATE_EXPONENT, parts["d"]), (PyKCS11.CKA_PRIME_1, parts["p"]),
           (PyKCS11.CKA_PRIME_2, parts["q"]), (PyKCS11.CKA_EXPONENT_1, parts["dp"]),
           (PyKCS11.CKA_EXPONENT_2, parts["dq"]), (PyKCS11.CKA_COEFFICIENT, parts["qi"])]
    base = [(CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
            (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_SIGN, True)]
    # A component longer than the card's key record holds is refused, not cut.
    oversized = [(t, v if t != PyKCS11.CKA_PRIME_1 else b"\x01" * 258) for t, v in rsa]
    refused(base + [(CKA_ID, b"\x51")] + oversized, PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID,
            "an oversized prime")
    refused(base + [(CKA_ID, b"\x51"), (PyKCS11.CKA_PRIVATE, False), (PyKCS11.CKA_EXTRACTABLE, True)] + rsa,
            PyKCS11.CKR_TEMPLATE_INCONSISTENT, "a public extractable private key")
    # No CKA_PRIVATE: the key is stored private all the same.
    session.createObject(base + [(CKA_ID, b"\x49"), (CKA_LABEL, "Client key")] + rsa)

    def rename(search, label):
        found = session.findObjects(search)
        if len(found) != 1:
            fail(f"{len(found)} objects for {search}")
        session.setAttributeValue(found[0], [(CKA_LABEL, label)])

    rename([(CKA_CLASS, CKO_DATA), (CKA_LABEL, "Written data")], "Renamed data")
    rename([(CKA_CLASS, CKO_CERTIFICATE), (CKA_ID, b"\x46")], "Renamed cert")
    rename([(CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (CKA_ID, b"\x47")], "Renamed gen key")
    # The card's own key is not modifiable.
    try:
        rename([(CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (CKA_ID, b"\x45")], "Renamed user key")
        fail("a key that is not modifiable was renamed")
    except PyKCS11.PyKCS11Error as error:
        if error.value != PyKCS11.CKR_ATTRIBUTE_READ_ONLY:
            fail(f"renaming the card's key: {error}")
    session.logout()
    session.closeSession()


def steps(module, work):
    """Under the harness: the changes, each seen again in a new process."""
    k1 = os.path.join(work, "k1.pem")
    run(["openssl", "genrsa", "-out", k1, "1024"], capture_output=True)
    run(["openssl", "pkey", "-in", k1, "-outform", "DER", "-out", k1 + ".der"])
    run(["openssl", "pkey", "-in", k1, "-pubout", "-out", k1 + ".pub"])
    from Cryptodome.PublicKey import RSA
    k2 = RSA.generate(1024)
    with open(os.path.join(work, "k2.pub"), "wb") as f:
        f.write(k2.publickey().export_key("PEM"))
    with open(os.path.join(work, "k2.txt"), "w") as f:
        f.write(" ".join(rsa_parts(k2)))
    data = os.path.join(work, "data.bin")
    with open(data, "wb") as f:
        f.write(DATA)

    tool(module, "--write-object", CERT, "--type", "cert", "--id", "46", "--label", "Written cert")
    tool(module, "--write-object", data, "--type", "data", "--label", "Written data",
         "--application-label", "Bench")
    tool(module, "--write-object", data, "--type", "data", "--label", "Doomed data")
    tool(module, "--delete-object", "--type", "data", "--label", "Doomed data")
    tool(module, "--keypairgen", "--key-type", "rsa:1024", "--id", "47", "--label", "Generated key")
    pub = os.path.join(work, "pub47.der")
    tool(module, "--read-object", "--type", "pubkey", "--id", "47", "-o", pub)
    run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", pub, "-out", pub + ".pem"])
    signs(module, work, "47", pub + ".pem")
    # Written into a card key file: the card rebuilds the same key.
    tool(module, "--write-object", k1 + ".der", "--type", "privkey", "--id", "48", "--label", "Written key")
    signs(module, work, "48", k1 + ".pub")
    # Its key file goes back to the free list and takes the next key.
    tool(module, "--delete-object", "--type", "privkey", "--id", "48")
    client_steps(module, work)
    signs(module, work, "49", os.path.join(work, "k2.pub"))

    public = tool(module, "-O", login=False, capture=True)
    if "Private Key Object" in public:
        fail("a private key is listed before login")
    listed = tool(module, "-O", capture=True)
    for label in ("Renamed cert", "Renamed data", "Renamed gen key", "Client key", "User key"):
        expect_in(listed, label, f"no '{label}' in a new process")
    for gone in ("Doomed data", "Written key", "Written data", "Written cert"):
        if gone in listed:
            fail(f"'{gone}' is still listed")


def rsa_parts(key):
    """n e d p q dp dq qi of a key as hex."""
    values = {"n": key.n, "e": key.e, "d": key.d, "p": key.p, "q": key.q, "dp": key.d % (key.p - 1),
              "dq": key.d % (key.q - 1), "qi": pow(key.q, -1, key.p)}
    out = []
    for name, value in values.items():
        out += [name, value.to_bytes((value.bit_length() + 7) // 8, "big").hex()]
    return out


def fields(line):
    return dict(word.split("=", 1) for word in line.split()[2:])


def check_dump(dump):
    """The dumped card as the independent reader decodes it."""
    lines = pkcs15_oracle.image(dump)
    files = pkcs15_oracle.image_files(dump)
    entries = [(line.split()[0], fields(line)) for line in lines]
    label = lambda f: bytes.fromhex(f.get("label", "")).decode()  # noqa: E731
    kinds = {}
    for kind, f in entries:
        kinds.setdefault(kind, []).append(f)

    useful = [f for f in kinds.get("usefulcdf", [])]
    if [label(f) for f in useful] != ["Renamed cert"] or useful[0]["id"] != "46":
        fail(f"useful certificates: {useful}")
    if useful[0].get("authId") != "01":
        fail("the written certificate has not the login PIN's authId")
    data = [label(f) for f in kinds.get("dodf", [])]
    if sorted(data) != ["Renamed data", "UpdateCount"]:
        fail(f"data objects: {data}")
    keys = {f["id"]: f for f in kinds.get("prkdf", [])}
    if sorted(keys) != ["45", "47", "49"]:
        fail(f"private keys: {sorted(keys)}")
    # Untouched entries keep every field; a renamed one has its new label.
    if label(keys["45"]) != "User key" or "subject" not in keys["45"]:
        fail("the card's own key entry changed")
    if label(keys["47"]) != "Renamed gen key" or keys["47"]["path"].upper() not in KEY_FILES:
        fail(f"the generated key: {keys['47']}")
    if int(keys["49"]["flags"], 16) & 0x80 == 0:
        fail("a private key created without CKA_PRIVATE is not private on the card")
    if [f["id"] for f in kinds.get("pukdf", [])] != ["47"]:
        fail(f"public keys: {kinds.get('pukdf')}")

    # Every byte of an area file is either an object's or free, never both.
    used = {}
    for kind, f in entries:
        if kind in ("prkdf", "pukdf", "cdf", "usefulcdf", "dodf") and "path" in f:
            path = f["path"].upper()
            if path in AREA_FILES:
                used.setdefault(path, []).append((int(f["pathIndex"]), int(f["pathLength"]), kind))
            elif path in KEY_FILES:
                used.setdefault(path, []).append((0, 0, kind))
    free = {}
    for f in kinds.get("unused", []):
        path = f["path"].upper()
        free.setdefault(path, []).append((int(f.get("pathIndex", 0)), int(f.get("pathLength", 0)), "free"))
    for path, size in AREA_FILES.items():
        ranges = sorted(used.get(path, []) + free.get(path, []))
        position = 0
        for start, length, what in ranges:
            if start != position:
                fail(f"{path}: {'overlap' if start < position else 'lost bytes'} at {position} ({ranges})")
            position = start + length
        if position != size:
            fail(f"{path}: {size - position} bytes lost at the end ({ranges})")
    for path in KEY_FILES:
        if len(used.get(path, [])) + len(free.get(path, [])) != 1:
            fail(f"key file {path}: used {used.get(path)} and free {free.get(path)}")

    value = files["3F0050154410"]
    for f in kinds["dodf"]:
        if label(f) == "Renamed data":
            start, length = int(f["pathIndex"]), int(f["pathLength"])
            if value[start:start + length] != DATA:
                fail("the data object's bytes differ on the card")
    start, length = int(useful[0]["pathIndex"]), int(useful[0]["pathLength"])
    if value[start:start + length] != open(CERT, "rb").read():
        fail("the certificate's bytes differ on the card")


def peers(module, work):
    """Under the harness with the dumped card: OpenSC and the module."""
    conf = os.path.join(work, "opensc.conf")
    with open(conf, "w") as f:
        f.write("app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n")
    env = dict(os.environ, OPENSC_CONF=conf)
    dump = run(["pkcs15-tool", "--reader", "0", "--dump"], capture_output=True, text=True, env=env).stdout
    print(dump)
    for needle in ("X.509 Certificate [Renamed cert]", "Data object 'Renamed data'",
                   "Private RSA Key [Renamed gen key]", "Public RSA Key [Generated key]",
                   "Private RSA Key [Client key]", "Private RSA Key [User key]"):
        expect_in(dump, needle, f"pkcs15-tool does not show {needle}")
    if "Doomed data" in dump or "Written key" in dump:
        fail("pkcs15-tool shows a deleted object")
    pem = run(["pkcs15-tool", "--reader", "0", "--read-certificate", "46"], capture_output=True, text=True,
              env=env).stdout
    der = run(["openssl", "x509", "-outform", "DER"], input=pem.encode(), capture_output=True).stdout
    if der != open(CERT, "rb").read():
        fail("pkcs15-tool reads another certificate")
    listed = tool(module, "-O", capture=True)
    for label in ("Renamed cert", "Renamed data", "Renamed gen key", "Client key"):
        expect_in(listed, label, f"the module does not list '{label}' on the card inserted again")


def reset(module):
    """The token reset of the user PIN (the module's C_ResetToken)."""
    import ctypes
    lib = ctypes.CDLL(module)
    lib.C_Initialize.argtypes = [ctypes.c_void_p]
    lib.C_ResetToken.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_ulong]
    lib.C_Finalize.argtypes = [ctypes.c_void_p]
    if lib.C_Initialize(None) != 0:
        fail("C_Initialize")
    rv = lib.C_ResetToken(1, PIN.encode(), len(PIN))
    lib.C_Finalize(None)
    if rv != 0:
        fail(f"C_ResetToken: 0x{rv:x}")
    listed = tool(module, "-O", capture=True)
    if "Certificate Object" in listed or "Renamed data" in listed:
        fail("certificates or data objects are left after the reset")


def check_reset(dump):
    """After the reset: no certificate or data entry, the PIN's area files
    free and zeroed whole, the keys and their files untouched."""
    lines = pkcs15_oracle.image(dump)
    files = pkcs15_oracle.image_files(dump)
    kinds = [line.split()[0] for line in lines]
    for kind in ("cdf", "usefulcdf", "dodf"):
        if kind in kinds:
            fail(f"{kind} entries after the reset")
    if kinds.count("prkdf") != 3:
        fail("the reset changed the private keys")
    free = sorted((f["path"].upper(), f.get("pathIndex"), f.get("pathLength"))
                  for kind, f in ((line.split()[0], fields(line)) for line in lines) if kind == "unused")
    expected = [("3F0050154410", "0", "3072"), ("3F0050154411", "0", "3072")]
    if [r for r in free if r[0] in AREA_FILES] != expected:
        fail(f"free areas after the reset: {free}")
    if any(files[path] != bytes(size) for path, size in AREA_FILES.items()):
        fail("an area file is not zeroed")


def main():
    if sys.argv[1] == "steps":
        steps(sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "peers":
        peers(sys.argv[2], sys.argv[3])
        reset(sys.argv[2])
        return
    module, image = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        me = os.path.realpath(__file__)
        dump = os.path.join(work, "dump")
        run([HARNESS, "--timeout", "240", "--card", image, "--dump", dump, "--",
             "/usr/bin/python3", me, "steps", module, work])
        check_dump(os.path.join(dump, "card-0.json"))
        after = os.path.join(work, "after")
        run([HARNESS, "--timeout", "120", "--card", os.path.join(dump, "card-0.json"), "--dump", after, "--",
             "/usr/bin/python3", me, "peers", module, work])
        check_reset(os.path.join(after, "card-0.json"))
    print("OK")


if __name__ == "__main__":
    main()
