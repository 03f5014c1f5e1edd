"""Enrollment through the plug-in host, judged by openssl, pkcs11-tool and
PyKCS11: on the soft token (a token made for the page by its label) or,
with --card, on the simulated SetCOS card (run under tests/sim/harness).

"CreateRequest" makes key pairs and PKCS #10 requests that openssl req
-verify accepts, with the key usage asked for, the exponent 65537 and the
key's CKA_ID the SHA-1 of its modulus; a CMC package holds one tagged
request per key and the one-time password (openssl asn1parse); a subject
the codec cannot take answers 6; "WriteCertificate" writes an issued
certificate, a PKCS #7 chain and a PKCS #12 file from openssl (a wrong
import password answers 160); "WriteKey", "DeleteCertificate";
"CreateToken" and "DeleteToken" keep every file inside the tokens folder,
whatever label the page gives.

    check_plg_enroll.py BUILD [--card]
"""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

import signbench as sb
from mainbench import Bench, Checks

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1
SUBJECT = "CN=Enrolled User,O=Bench Org"
# A card with room for a few keys; each part of the check starts with a new one.
WRITABLE_CARD = os.path.join(sb.SIM, "cards", "setcos441-write.json")
OTP = "one-time 4711"

KEYS = """
import json, sys, PyKCS11
from PyKCS11.LowLevel import CKA_ID, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_LABEL, CKA_CLASS, CKA_VERIFY, \\
    CKA_WRAP, CKA_ENCRYPT, CKA_SIGN, CKA_UNWRAP, CKA_DECRYPT, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_VALUE
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(int(sys.argv[2]))
session.login(sys.argv[3])
out = []
names = {CKA_VERIFY: "verify", CKA_WRAP: "wrap", CKA_ENCRYPT: "encrypt", CKA_SIGN: "sign", CKA_UNWRAP: "unwrap",
         CKA_DECRYPT: "decrypt", CKA_SENSITIVE: "sensitive", CKA_EXTRACTABLE: "extractable"}
for kind, cls in (("public", PyKCS11.CKO_PUBLIC_KEY), ("private", PyKCS11.CKO_PRIVATE_KEY),
                  ("certificate", PyKCS11.CKO_CERTIFICATE)):
    for o in session.findObjects([(CKA_CLASS, cls)]):
        row = {"kind": kind}
        for t, n in [(CKA_ID, "id"), (CKA_LABEL, "label")] + ([(CKA_MODULUS, "modulus"),
                     (CKA_PUBLIC_EXPONENT, "exponent")] if kind != "certificate" else [(CKA_VALUE, "value")]):
            try:
                v = session.getAttributeValue(o, [t])[0]
                row[n] = bytes(v).hex() if n != "label" else v
            except PyKCS11.PyKCS11Error:
                row[n] = None
        if kind != "certificate":
            for t, n in names.items():
                try:
                    row[n] = bool(session.getAttributeValue(o, [t])[0])
                except PyKCS11.PyKCS11Error:
                    pass
        out.append(row)
print(json.dumps(out))
"""


def token_objects(bench, slot, pin):
    """The keys and certificates of the slot's token, read with PyKCS11."""
    result = subprocess.run(["/usr/bin/python3", "-c", KEYS, bench.module, str(slot), pin], env=bench.env(),
                            capture_output=True, text=True, timeout=120 * SLOWDOWN)
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    return json.loads(result.stdout)


def der_items(data):
    """Consecutive DER elements (definite lengths) of a byte string."""
    items, offset = [], 0
    while offset < len(data):
        first = data[offset + 1]
        if first < 0x80:
            header, length = 2, first
        else:
            count = first & 0x7F
            header, length = 2 + count, int.from_bytes(data[offset + 2:offset + 2 + count], "big")
        items.append(data[offset:offset + header + length])
        offset += header + length
    return items


def key_usage_bytes(usage):
    """keyUsage as DER writes it: BIT STRING of one byte, unused bits the
    trailing zeros."""
    unused = 0
    while unused < 7 and not usage & (1 << unused):
        unused += 1
    return "0302%02x%02x" % (unused, usage)


class Enroll:
    def __init__(self, build, card):
        self.card = card
        if card:
            self.bench = Bench(build, readers=True)
            self.pin = sb.CARD_PIN
        else:
            self.bench = Bench(build)
            self.pin = sb.SOFT_PIN
        self.pki = sb.Pki(os.path.join(self.bench.root, "pki"))
        self.folder = os.path.join(self.bench.root, "judge")
        os.makedirs(self.folder, exist_ok=True)
        self.slot = sb.CARD_SLOT if card else None

    def fresh_card(self):
        """A new writable card in the reader (the card bench's simctl)."""
        if not self.card:
            return
        # pcscd must see the reader empty before the next card powers up.
        for attempt in range(3):
            if sb.run("simctl", "swap", WRITABLE_CARD, "--gap-ms", "1000").returncode == 0:
                return
        raise RuntimeError("the card bench did not take a new card")

    def key_bits(self, bits):
        """The card's key files hold 1024-bit keys."""
        return "1024" if self.card else bits

    def host(self, script, **kwargs):
        kwargs.setdefault("timeout", 240 * SLOWDOWN)
        return self.bench.plghost(script, **kwargs)

    def tokens_folder(self):
        return os.path.join(self.bench.home, ".config", "vrn", "tokens")

    def where(self):
        """The properties that name the token: the card's slot, or a soft
        token made for the page."""
        if self.card:
            return "set ActiveSlot %d\nset Password %s\n" % (sb.CARD_SLOT, self.pin)
        return "set TokenLabel enroll\nset Password %s\n" % self.pin

    def request(self, lines):
        """The answer of "CreateRequest" and its package as DER."""
        text = sb.value(lines, "get Request") or ""
        return sb.value(lines, "invoke CreateRequest"), base64.b64decode(text) if text else b""

    def soft_slot(self):
        """The slot of the soft token made for the page."""
        for line in self.host("enumall Slot\n")[1]:
            m = re.match(r"^enum Slot \d+=(\d+);[^;]*;enroll$", line)
            if m:
                return int(m.group(1))
        return None


def openssl_request(folder, der, name):
    path = os.path.join(folder, name + ".der")
    with open(path, "wb") as f:
        f.write(der)
    code, text = sb.openssl_text("req", "-inform", "DER", "-in", path, "-verify", "-noout", "-text")
    modulus = sb.openssl_text("req", "-inform", "DER", "-in", path, "-noout", "-modulus")[1]
    parsed = sb.openssl_text("asn1parse", "-inform", "DER", "-in", path)[1]
    return path, code, text, modulus, parsed


def check_pkcs10(check, e):
    keys = [("KeySize1", "2048", "KeyUsage1", 0xC0, "KeyLabel1", "signing key"),
            ("KeySize2", "1024", "KeyUsage2", 0x20, "KeyLabel2", "exchange key"),
            ("KeySize3", "1024", "KeyUsage3", 0x40, "KeyLabel3", "non-repudiation"),
            ("KeySize4", "0", "KeyUsage4", 0, "KeyLabel4", "all usages")]
    if e.card:
        keys = [(k[0], e.key_bits(k[1])) + k[2:] for k in keys[:2]]
    e.fresh_card()
    script = e.where() + "set Subject %s\n" % SUBJECT
    script += "".join("set %s %s\nset %s %d\nset %s %s\n" % k for k in keys)
    script += "invoke CreateRequest\nget Request\nget request\n"
    rc, lines, err = e.host(script)
    result, package = e.request(lines)
    check("CreateRequest answers 0 with a plain Base64 request (the default flags)",
          result == "0" and re.fullmatch(r"[A-Za-z0-9+/=]+", sb.value(lines, "get Request") or "") is not None,
          "\n".join(lines) + err + "\n".join(e.bench.trace_lines("PlgRegUtil")))
    check("\"Request\" read in other letter case yields the empty text", sb.value(lines, "get request") == "")
    requests = der_items(package) if package else []
    check("the package is the %d DER requests one after another" % len(keys), len(requests) == len(keys),
          str(len(requests)))
    slot = e.slot or e.soft_slot()
    objects = token_objects(e.bench, slot, e.pin)
    publics = [o for o in objects if o["kind"] == "public"]
    privates = [o for o in objects if o["kind"] == "private"]
    for i, (der, key) in enumerate(zip(requests, keys)):
        usage = key[3] or 0xFF
        bits = int(key[1]) or 1024
        path, code, text, modulus, parsed = openssl_request(e.folder, der, "request%d" % i)
        check("request %d: openssl req -verify accepts it" % (i + 1),
              code == 0 and "verify OK" in text, text[:600])
        check("request %d: the subject and %d bits" % (i + 1, bits),
              "Subject: CN = Enrolled User, O = Bench Org" in text and "(%d bit)" % bits in text, text[:800])
        check("request %d: the exponent is 65537" % (i + 1), "Exponent: 65537 (0x10001)" in text, text[:900])
        check("request %d: the key usage %02X as %s" % (i + 1, usage, key_usage_bytes(usage)),
              re.search(r"X509v3 Key Usage.*?\n.*?OCTET STRING\s+\[HEX DUMP\]:%s" % key_usage_bytes(usage).upper(),
                        parsed, re.S) is not None or
              ("[HEX DUMP]:" + key_usage_bytes(usage).upper()) in parsed, parsed[-800:])
        n = modulus.split("=", 1)[1].strip().lower()
        public = [o for o in publics if o.get("modulus") and o["modulus"].lstrip("0") == n.lstrip("0")]
        private = [o for o in privates if public and o.get("id") == public[0]["id"]]
        check("request %d: the key pair's CKA_ID is SHA-1 of the modulus, on both keys" % (i + 1),
              len(public) == 1 and len(private) == 1 and
              public[0]["id"] == hashlib.sha1(bytes.fromhex(public[0]["modulus"])).hexdigest(),
              "%s\n%s" % (public, privates))
        if public and private:
            sign, wrap, encrypt = bool(usage & 0xC0), bool(usage & 0x20), bool(usage & 0x10)
            # Every key signs its own request; a card key keeps the usage it
            # was made with, where a soft-token key gives it up afterwards.
            sign = sign or e.card
            check("request %d: verify %s, wrap %s, encrypt %s on the public key; the private key's label %r"
                  % (i + 1, sign, wrap, encrypt, key[5]),
                  (public[0].get("verify"), public[0].get("wrap"), public[0].get("encrypt")) == (sign, wrap, encrypt)
                  and (private[0].get("sign"), private[0].get("unwrap"), private[0].get("decrypt")) ==
                  (sign, wrap, encrypt) and private[0].get("label") == key[5], "%s\n%s" % (public, private))
            if not e.card:
                check("request %d: with the default flags the private key is extractable and not sensitive"
                      % (i + 1), private[0].get("extractable") is True and private[0].get("sensitive") is False,
                      str(private))
    return requests


def check_exportable(check, e):
    if e.card:
        return
    lines = e.host(e.where() + "set Subject CN=Kept\nset KeyId 0x0a0b0c\nset Exportable 0\nset Base64 0\n"
                   "invoke CreateRequest\nget Request\n")[1]
    text = sb.value(lines, "get Request") or ""
    check("Base64 cleared: the request is URL-encoded DER", sb.value(lines, "invoke CreateRequest") == "0" and
          urllib.parse.unquote_to_bytes(text)[:1] == b"\x30" and "%" in text, text[:80])
    objects = token_objects(e.bench, e.soft_slot(), e.pin)
    given = [o for o in objects if o["kind"] == "private" and o.get("id") == "0a0b0c"]
    check("\"Exportable\" 0: sensitive and not extractable; \"KeyId\" names the key",
          len(given) == 1 and given[0].get("sensitive") is True and given[0].get("extractable") is False,
          str(objects))


def check_cmc(check, e):
    e.fresh_card()
    script = e.where() + "set Subject %s\nset RequestType CMC\nset OneTimePassword %s\nset KeySize 1024\n" \
                         "set KeyUsage 128\nset KeySize2 1024\nset KeyUsage2 32\ninvoke CreateRequest\nget Request\n" \
        % (SUBJECT, OTP)
    rc, lines, err = e.host(script)
    result, package = e.request(lines)
    path = os.path.join(e.folder, "cmc.der")
    with open(path, "wb") as f:
        f.write(package)
    parsed = sb.openssl_text("asn1parse", "-inform", "DER", "-in", path, "-i")[1]
    check("CMC: CreateRequest answers 0 with a ContentInfo of signed data around PKIData",
          result == "0" and ":pkcs7-signedData" in parsed and
          # The content type the CMC codec writes, 1.3.6.1.5.5.7.5.2, which openssl names id-regInfo.
          re.search(r"d=4 .*OBJECT\s+:(1\.3\.6\.1\.5\.5\.7\.5\.2|id-regInfo)\n", parsed) is not None,
          parsed[:1500] + err)
    ids = re.findall(r"INTEGER\s+:(0100000[0-9A-F])", parsed)
    check("CMC: one tagged request per key (body parts 01000002, 01000003) and the password's 01000001",
          ids == ["01000002", "01000003", "01000001"] and parsed.count("cont [ 0 ]") >= 4, "%s\n%s" % (ids, parsed))
    check("CMC: the one-time password under 1.2.752.36.4.1.1",
          re.search(r"1\.2\.752\.36\.4\.1\.1\n.*IA5STRING\s+:%s" % re.escape(OTP), parsed) is not None, parsed[-600:])
    # Each tagged request: its body part id, then the request's SEQUENCE.
    rows = parsed.splitlines()
    verified = 0
    for i, row in enumerate(rows[:-1]):
        if not re.search(r"INTEGER\s+:0100000[23]$", row):
            continue
        m = re.match(r"^\s*(\d+):d=\d+\s+hl=(\d+)\s+l=\s*(\d+) cons:\s+SEQUENCE", rows[i + 1])
        if m:
            offset, header, length = int(m.group(1)), int(m.group(2)), int(m.group(3))
            code, text = openssl_request(e.folder, package[offset:offset + header + length], "cmc-request")[1:3]
            verified += code == 0 and "verify OK" in text
    check("CMC: openssl req -verify accepts both requests inside", verified == 2, parsed)

    e.fresh_card()
    lines = e.host(e.where() + "set Subject CN=No Password\nset RequestType CMC\nset KeySize 1024\n"
                   "invoke CreateRequest\nget Request\n")[1]
    check("CMC without a one-time password: the keys are made, then 6",
          sb.value(lines, "invoke CreateRequest") == "6" and
          e.bench.trace_lines("PlgRegUtil - One time password missing") != [], "\n".join(lines))


def check_bad_subject(check, e):
    if e.card:
        return
    e.bench.clear_trace()
    lines = e.host(e.where() + "set Subject NoSuchType=x\nset KeySize 1024\ninvoke CreateRequest\nget Request\n")[1]
    check("a subject the request cannot take: 6, as for every failure of the request, and no request",
          sb.value(lines, "invoke CreateRequest") == "6" and not sb.value(lines, "get Request") and
          e.bench.trace_lines("PlgRegUtil - Failed to set subject") != [],
          "\n".join(lines) + "\n".join(e.bench.trace_lines("PlgRegUtil")))


def issued(e, request_der, name, usage="digitalSignature,nonRepudiation"):
    path = os.path.join(e.folder, name + ".csr")
    with open(path, "wb") as f:
        f.write(request_der)
    return e.pki.sign_request(path, os.path.join(e.folder, name + ".der"),
                              "basicConstraints=CA:false\nkeyUsage=critical,%s\n" % usage, e.pki.ca, e.pki.ca_key,
                              inform="DER", outform="DER")


def certificates(e):
    slot = e.slot or e.soft_slot()
    return [bytes.fromhex(o["value"]) for o in token_objects(e.bench, slot, e.pin) if o["kind"] == "certificate"]


def check_write_certificates(check, e, requests):
    first = issued(e, requests[0], "first")
    second = issued(e, requests[1], "second", "keyEncipherment")
    chain = os.path.join(e.folder, "chain.p7b")
    pem = os.path.join(e.folder, "second.pem")
    sb.ok("openssl", "x509", "-inform", "DER", "-in", second, "-out", pem)
    sb.ok("openssl", "crl2pkcs7", "-nocrl", "-certfile", pem, "-certfile", e.pki.ca, "-certfile", e.pki.root,
          "-outform", "DER", "-out", chain)
    first_der, second_der = open(first, "rb").read(), open(second, "rb").read()
    ca_der = e.pki.der(e.pki.ca)
    select = "" if e.card else "set ActiveSlot %d\n" % e.soft_slot()
    script = select + "set Password %s\nset CertificateLabel Issued\nset Certificate %s\ninvoke WriteCertificate\n" \
        "invoke WriteCertificate\nset Certificate %s\ninvoke WriteCertificate\n" % (
            e.pin, base64.b64encode(first_der).decode(), base64.b64encode(open(chain, "rb").read()).decode())
    rc, lines, err = e.host(select + ("set ActiveSlot %d\n" % sb.CARD_SLOT if e.card else "") + script)
    results = sb.values(lines, "invoke WriteCertificate")
    on_token = certificates(e)
    check("an issued certificate is written; a second time it is refused (19)",
          results[:2] == ["0", "19"] and first_der in on_token, "%s\n%s" % (lines, err))
    check("a PKCS #7 chain writes the end-entity certificate and its CA certificates",
          results[2:] == ["0"] and second_der in on_token and ca_der in on_token, "%s\n%d" % (results, len(on_token)))
    objects = token_objects(e.bench, e.slot or e.soft_slot(), e.pin)
    issued_ids = [o["id"] for o in objects if o["kind"] == "certificate" and bytes.fromhex(o["value"]) == first_der]
    key_ids = [o["id"] for o in objects if o["kind"] == "private"]
    check("the certificate takes the CKA_ID of its key", issued_ids and issued_ids[0] in key_ids, str(objects))

    pem_text = sb.openssl_text("x509", "-inform", "DER", "-in", first, "-outform", "PEM")[1]
    url = urllib.parse.quote_from_bytes(first_der)
    script = select + ("set ActiveSlot %d\n" % sb.CARD_SLOT if e.card else "") + \
        "set Password %s\nset Certificate %s\ninvoke DeleteCertificate\ninvoke DeleteCertificate\n" \
        "set Certificate %s\ninvoke WriteCertificate\nset Certificate x;%s\ninvoke DeleteCertificate\n" % (
            e.pin, pem_text.replace("\n", "\\n"), url, url)
    results = [line for line in e.host(script)[1] if line.startswith("invoke ")]
    check("DeleteCertificate of the PEM text removes it, then fails; the URL-encoded DER is written again "
          "and, after the last ';', deleted", results == ["invoke DeleteCertificate=0", "invoke DeleteCertificate=6",
                                                          "invoke WriteCertificate=0",
                                                          "invoke DeleteCertificate=0"] and
          first_der not in certificates(e), str(results))


def check_pkcs12_and_key(check, e):
    e.fresh_card()
    key = os.path.join(e.folder, "imported.key")
    sb.ok("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%s" % e.key_bits("2048"),
          "-out", key)
    request = os.path.join(e.folder, "imported.csr")
    sb.ok("openssl", "req", "-new", "-key", key, "-subj", "/O=Bench Org/CN=Imported User", "-out", request)
    cert = e.pki.sign_request(request, os.path.join(e.folder, "imported.pem"),
                              "keyUsage=critical,digitalSignature\n", e.pki.ca, e.pki.ca_key)
    p12 = os.path.join(e.folder, "imported.p12")
    sb.ok("openssl", "pkcs12", "-export", "-legacy", "-inkey", key, "-in", cert, "-passout", "pass:Imp0rt!",
          "-out", p12)
    # openssl 3's own default (PBES2 with AES), a form the token does not read.
    modern = os.path.join(e.folder, "modern.p12")
    sb.ok("openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-passout", "pass:Imp0rt!", "-out", modern)
    select = "set ActiveSlot %d\n" % (e.slot or e.soft_slot())
    lines = e.host(select + "set Password %s\nset ImportPassword Imp0rt!\nset Certificate %s\ninvoke WriteCertificate\n"
                   "set Certificate %s\nset ImportPassword wrong\ninvoke WriteCertificate\n"
                   "set ImportPassword Imp0rt!\nset KeyLabel imported\ninvoke WriteCertificate\n"
                   % (e.pin, sb.b64(modern), sb.b64(p12)))[1]
    results = sb.values(lines, "invoke WriteCertificate")
    check("a PKCS #12 file the token cannot read answers 6, not a wrong password's 160", results[:1] == ["6"],
          "\n".join(lines))
    results = results[1:]
    check("a PKCS #12 file with a wrong import password answers 160", results[:1] == ["160"], "\n".join(lines))
    tool = subprocess.run(["pkcs11-tool", "--module", e.bench.module, "--slot", str(e.slot or e.soft_slot()),
                           "--login", "--pin", e.pin, "-O"], env=e.bench.env(), capture_output=True, text=True,
                          timeout=120 * SLOWDOWN).stdout
    modulus = sb.openssl_text("rsa", "-in", key, "-noout", "-modulus")[1].split("=", 1)[1].strip()
    objects = token_objects(e.bench, e.slot or e.soft_slot(), e.pin)
    check("with the right one the key and the certificate are on the token (pkcs11-tool -O)",
          results[1:] == ["0"] and "imported" in tool and
          any(o["kind"] == "private" and (o.get("modulus") or "").lstrip("0") == modulus.lower().lstrip("0")
              for o in objects) and
          sb.ok("openssl", "x509", "-in", cert, "-outform", "DER") in [bytes.fromhex(o["value"]) for o in objects
                                                                       if o["kind"] == "certificate"],
          tool + "\n".join(lines))
    if e.card:
        return
    raw = os.path.join(e.folder, "raw.key")
    sb.ok("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", raw)
    der = sb.ok("openssl", "rsa", "-in", raw, "-traditional", "-outform", "DER")
    n = sb.openssl_text("rsa", "-in", raw, "-noout", "-modulus")[1].split("=", 1)[1].strip().lower()
    lines = e.host(select + "set Password %s\nset KeyLabel written\nset Key %s\ninvoke WriteKey\n"
                   % (e.pin, base64.b64encode(der).decode()))[1]
    objects = token_objects(e.bench, e.soft_slot(), e.pin)
    written = [o for o in objects if o["kind"] == "private" and (o.get("modulus") or "").lstrip("0") == n.lstrip("0")]
    check("WriteKey writes a PKCS #1 key, named by SHA-1 of its modulus",
          sb.value(lines, "invoke WriteKey") == "0" and len(written) == 1 and
          written[0]["id"] == hashlib.sha1(bytes.fromhex(written[0]["modulus"])).hexdigest(), "\n".join(lines))
    trace = "\n".join(e.bench.trace_lines())
    check("the trace shows neither the PIN, the import password nor the key",
          e.pin not in trace and "Imp0rt!" not in trace and base64.b64encode(der).decode()[:40] not in trace)


def listing(folder):
    found = []
    for base, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(base, f), folder) for f in files]
    return sorted(found)


def check_tokens(check, e):
    config = os.path.join(e.bench.home, ".config")
    before = listing(e.bench.root)
    token_file = os.path.join(e.tokens_folder(), "enroll.tkn")
    data = base64.b64encode(open(token_file, "rb").read()).decode()
    script = ("set TokenLabel ../../x\ninvoke CreateToken\nset TokenLabel ../../y\nset TokenData %s\ninvoke CreateToken\n"
              "set TokenLabel ..\ninvoke CreateToken\nset TokenLabel .\nset TokenData \ninvoke CreateToken\n"
              "enumall Slot\n" % data)
    rc, lines, err = e.host(script)
    results = sb.values(lines, "invoke CreateToken")
    added = sorted(set(listing(e.bench.root)) - set(before))
    outside = [p for p in added if not p.startswith(os.path.relpath(e.tokens_folder(), e.bench.root)) and
               not p.endswith("admin.txt") and not p.endswith("vrn.ini") and not p.endswith(".lock")]
    check("labels \"../../x\" and \"../../y\" make tokens inside the tokens folder, \".\" and \"..\" none",
          results[:2] == ["0", "0"] and results[2:] not in (["0", "0"],) and "0" not in results[2:] and
          os.path.exists(os.path.join(e.tokens_folder(), ".._.._x.tkn")) and
          os.path.exists(os.path.join(e.tokens_folder(), ".._.._y.tkn")) and not outside and
          not os.path.exists(os.path.join(config, "x.tkn")) and not os.path.exists(os.path.join(e.bench.home, "y.tkn")),
          "%s\n%s\n%s" % (results, added, err))
    copied = [line.split("=", 1)[1].split(";")[0] for line in lines if line.endswith(";.._.._y")]
    enrolled = [o for o in token_objects(e.bench, e.soft_slot(), e.pin) if o["kind"] != "public"]
    added_objects = [o for o in token_objects(e.bench, int(copied[0]), e.pin) if o["kind"] != "public"] \
        if copied else []
    check("the token added from the page's data holds the enrolled token's keys and certificates",
          sorted(json.dumps(o, sort_keys=True) for o in added_objects) ==
          sorted(json.dumps(o, sort_keys=True) for o in enrolled) and len(enrolled) > 2, "%s\n%s" % (copied, lines))
    slots = [line for line in lines if line.startswith("enum Slot")]
    check("the new tokens are listed as slots", any(line.endswith(";.._.._x") for line in slots) and
          any(line.endswith(";.._.._y") for line in slots), "\n".join(slots))

    script = "set TokenLabel gone\ninvoke CreateToken\nget ActiveSlot\ninvoke DeleteToken\nget ActiveSlot\nenumall Slot\n"
    lines = e.host(script)[1]
    check("CreateToken makes its token the active slot; DeleteToken removes its file and its slot",
          sb.values(lines, "invoke CreateToken") == ["0"] and sb.values(lines, "invoke DeleteToken") == ["0"] and
          not os.path.exists(os.path.join(e.tokens_folder(), "gone.tkn")) and
          not any(line.endswith(";gone") for line in lines) and
          int(sb.values(lines, "get ActiveSlot")[0]) >= 100, "\n".join(lines))

    copy = os.path.join(e.bench.work, "token copy.tkn")
    with open(copy, "wb") as f:
        f.write(open(token_file, "rb").read())
    pem = os.path.join(e.bench.work, "issued.pem")
    sb.ok("openssl", "x509", "-inform", "DER", "-in", os.path.join(e.folder, "first.der"), "-out", pem)
    lines = e.host("set TokenLabel from file\nset FileName %s\ninvoke CreateToken\nget ActiveSlot\n"
                   "set Password %s\nset FileName %s\ninvoke WriteCertificate\n" % (copy, e.pin, pem))[1]
    slot = sb.value(lines, "get ActiveSlot")
    # The certificate goes to the first token with its key: both hold it.
    held = [bytes.fromhex(o["value"]) for n in (e.soft_slot(), int(slot or 0))
            for o in token_objects(e.bench, n, e.pin) if o["kind"] == "certificate"] if slot else []
    check("\"FileName\" names a token file for CreateToken (read and Base64-encoded, it holds zero bytes) and a "
          "PEM certificate for WriteCertificate",
          sb.value(lines, "invoke CreateToken") == "0" and sb.value(lines, "invoke WriteCertificate") == "0" and
          os.path.exists(os.path.join(e.tokens_folder(), "from file.tkn")) and
          open(os.path.join(e.folder, "first.der"), "rb").read() in held, "\n".join(lines))

    lines = e.host("set TokenLabel enroll\nset RenewMode 2\ninvoke CreateToken\n")[1]
    check("RenewMode 2 keeps a copy of the token's file as .001 and makes a new one",
          sb.value(lines, "invoke CreateToken") == "0" and os.path.exists(token_file + ".001") and
          open(token_file + ".001", "rb").read() != open(token_file, "rb").read(), "\n".join(lines))


def main(build, card):
    check = Checks()
    e = Enroll(build, card)
    requests = check_pkcs10(check, e)
    if len(requests) >= 2:
        check_write_certificates(check, e, requests)
    check_exportable(check, e)
    check_cmc(check, e)
    check_bad_subject(check, e)
    check_pkcs12_and_key(check, e)
    if not card:
        check_tokens(check, e)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--card" in sys.argv[2:]))
