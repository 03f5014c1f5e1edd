"""Web signing through the plug-in host, judged by openssl and Python: on
the soft token (a key made by pkcs11-tool, its certificate issued by a
small PKI whose CA certificates are in the user's CA and ROOT stores) or,
with --card, on the simulated SetCOS card (run under tests/sim/harness).

"Sign" with each encoding verifies with openssl cms -verify, attached and
detached, with SHA-1, the signing time and the CA certificates asked for;
S/MIME with openssl smime -verify; the post body with urllib.parse.parse_qs;
"Verify" of openssl's signature, "Encrypt" for openssl cms -decrypt and
"Decrypt" of openssl cms -encrypt output; the certificate selection through
a hook of the test; the version check, consumed data, the "Certificate"
record given back whole; pages that may not use their PIN or fetch from
other origins; dumps beside the trace only of what leaves for the page,
verified and decrypted content in the trace by its length only.

    check_plg_signer.py BUILD [--card]
"""
import base64
import email
import os
import re
import subprocess
import sys
import urllib.parse

import signbench as sb
from mainbench import Bench, Checks

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1
TEXT = "Grüße aus Köln: 100% & mehr"
DES3 = "1.2.840.113549.3.7"


class Signer:
    """The bench with the signing key and its certificate on the token."""

    def __init__(self, build, card):
        self.card = card
        if card:
            self.bench = Bench(build, readers=True)
            self.cert = sb.CARD_CERT
            self.key = sb.CARD_KEY
            self.pin = sb.CARD_PIN
            self.slot = sb.CARD_SLOT
            self.chain = []
        else:
            self.bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/signer.tkn\n")
            self.pki = sb.Pki(os.path.join(self.bench.root, "pki"))
            public = sb.soft_token_key(self.bench, "signer")
            self.cert = self.pki.issue(public, "/O=Bench Org/CN=Web Signer",
                                       "digitalSignature,nonRepudiation,keyEncipherment", "signer")
            sb.write_certificate(self.bench, self.cert, "signer")
            sb.store_certificate(self.bench.home, "CA", self.pki.der(self.pki.ca))
            sb.store_certificate(self.bench.home, "ROOT", self.pki.der(self.pki.root))
            self.key = None
            self.pin = sb.SOFT_PIN
            self.slot = sb.SOFT_SLOT
            self.chain = ["O = Bench PKI, CN = Bench Issuing CA", "O = Bench PKI, CN = Bench Root"]
        self.der = open(self.cert, "rb").read()
        self.subject = sb.openssl_text("x509", "-inform", "DER", "-in", self.cert, "-noout", "-subject",
                                       "-nameopt", "oneline")[1].split("=", 1)[1].strip()
        self.folder = os.path.join(self.bench.root, "judge")
        os.makedirs(self.folder, exist_ok=True)

    def host(self, script, linked=None, **kwargs):
        """vrn.so in the plug-in host, or with linked options the library's
        code in process."""
        kwargs.setdefault("timeout", 180 * SLOWDOWN)
        if linked is not None:
            return sb.linked_host(self.bench, script, *linked, **kwargs)
        return self.bench.plghost(script, **kwargs)

    def sign_script(self, properties, data_line=None):
        lines = ["set Certificate %s" % sb.b64(self.cert), "set Password %s" % self.pin]
        lines += ["set %s %s" % pair for pair in properties]
        lines.append(data_line or "set DataToBeSigned %s" % urllib.parse.quote_plus(TEXT))
        lines += ["invoke Sign", "get Signature"]
        return "\n".join(lines) + "\n"


def signature_bytes(text, flags):
    """The DER a page gets out of the "Signature" text for the flags."""
    data = text.encode()
    if flags.get("URLEncode", "1") == "1":
        data = urllib.parse.unquote_to_bytes(text)
    if flags.get("Base64") == "1":
        data = base64.b64decode(data)
    return data


def check_sign_forms(check, s):
    """Each encoding of the result, attached and detached, with the CA
    certificates the flags ask for, judged by openssl."""
    data = TEXT.encode()
    cases = [
        ("default flags: URL-encoded DER, attached, the signer alone", {}, False, []),
        ("Base64 set and URLEncode cleared: plain Base64", {"Base64": "1", "URLEncode": "0"}, False, []),
        ("detached with IncludeCaCert: the issuing CA", {"Detached": "yes", "IncludeCaCert": "TRUE"}, True,
         s.chain[:1]),
        ("IncludeRootCaCert: the chain up to the root", {"IncludeRootCaCert": "1"}, False, s.chain),
        ("both CA flags and Base64 with URLEncode", {"IncludeRootCaCert": "1", "IncludeCaCert": "1",
                                                    "Base64": "1"}, False, s.chain),
    ]
    for what, flags, detached, chain in cases:
        rc, lines, err = s.host(s.sign_script(sorted(flags.items())))
        result = sb.value(lines, "invoke Sign")
        text = sb.value(lines, "get Signature") or ""
        if flags.get("Base64") == "1" and flags.get("URLEncode") == "0":
            check("%s: the text is Base64 only" % what, re.fullmatch(r"[A-Za-z0-9+/=]+", text) is not None, text[:80])
        else:
            check("%s: the text is URL-encoded" % what, re.fullmatch(r"[A-Za-z0-9_%]+", text) is not None, text[:80])
        der = signature_bytes(text, flags)
        verified, said, content = sb.cms_verify(s.folder, der, data if detached else None)
        check("%s: Sign answers 0 and openssl cms -verify accepts it" % what, result == "0" and verified,
              "%s\n%s\n%s" % (lines[:3], said, err))
        if not detached:
            check("%s: the content is the URL-decoded UTF-8 text" % what, content == data, repr(content[:60]))
        printed = sb.cms_print(s.folder, der)
        check("%s: SHA-1 and the signing time" % what,
              "algorithm: sha1 (1.3.14.3.2.26)" in printed and "signingTime" in printed, printed[:2000])
        check("%s: %s" % (what, "no content" if detached else "the content inside"),
              ("eContent: <ABSENT>" in printed) == detached, printed[:1500])
        carried = sb.certificate_subjects(s.folder, der)
        check("%s: the certificates carried" % what, sorted(carried) == sorted([s.subject] + chain),
              "%s\n%s" % (carried, chain))


def smime_verify(folder, text, name="smime.txt"):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(text)
    return sb.openssl_text("smime", "-verify", "-noverify", "-in", path)


def check_mime(check, s):
    data = "Signed as S/MIME."
    lines = s.host(s.sign_script([("MIME", "1"), ("URLEncode", "0")],
                                 "set DataToBeSigned %s" % urllib.parse.quote(data)))[1]
    text = sb.unescape(sb.value(lines, "get Signature") or "")
    code, said = smime_verify(s.folder, text.encode())
    check("MIME alone: an S/MIME message that openssl smime -verify accepts, with the content",
          code == 0 and "Verification successful" in said and data in said, text[:400] + said)
    message = email.message_from_string(text.replace("\r\n", "\n"))
    check("MIME: opaque signed data with the file name smime.p7m",
          message.get_content_type() == "application/x-pkcs7-mime" and message.get_filename() == "smime.p7m",
          text[:300])

    lines = s.host(s.sign_script([("MIME", "1"), ("Base64", "1"), ("URLEncode", "1"), ("FileName", "web.p7m")],
                                 "set DataToBeSigned %s" % urllib.parse.quote(data)))[1]
    text = sb.value(lines, "get Signature") or ""
    mime = base64.b64decode(urllib.parse.unquote_to_bytes(text))
    code, said = smime_verify(s.folder, mime, "smime2.txt")
    check("MIME, Base64 and URLEncode: the S/MIME text Base64-encoded, then URL-encoded",
          code == 0 and "Verification successful" in said and b'filename="web.p7m"' in mime, said)

    lines = s.host(s.sign_script([("MIME", "1"), ("URLEncode", "0"), ("Detached", "1")],
                                 "set DataToBeSigned %s" % urllib.parse.quote(data)))[1]
    part = sb.unescape(sb.value(lines, "get Signature") or "").split("\r\n", 1)[-1]
    signed = ('MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol="application/x-pkcs7-signature"; '
              'micalg=sha1; boundary="----B"\r\n\r\n------B\r\n%s\r\n------B\r\n%s\r\n------B--\r\n' % (data, part))
    code, said = smime_verify(s.folder, signed.encode(), "smime3.txt")
    check("MIME and Detached: the signature part of a multipart/signed that openssl smime -verify accepts",
          code == 0 and "Verification successful" in said and 'filename="smime.p7s"' in part and
          "application/x-pkcs7-signature" in part, signed[:600] + said)


def check_data_sources(check, s):
    binary = os.urandom(2500) + b"\x00end"
    armoured = "-----BEGIN DATA-----\n%s\n-----END DATA-----\n" % "\n".join(
        re.findall(".{1,64}", base64.b64encode(binary).decode()))
    source = os.path.join(s.bench.root, "fetched.bin")
    with open(source, "wb") as f:
        f.write(binary)
    cases = [
        ("\"Data\" in Base64 with PEM armour lines", "set Data %s" % armoured.replace("\n", "\\n"), binary),
        ("\"DataURL\" fetched through the host", "fetch https://data.example/d.bin @%s\nset DataURL "
         "https://data.example/d.bin" % source, binary),
        ("\"SRC\" the same", "fetch https://data.example/e.bin @%s\nset SRC https://data.example/e.bin" % source,
         binary),
        ("\"Data\" as a MIME part", "set Data MIME-Version: 1.0\\r\\nContent-Type: text/plain;\\r\\n"
         "Content-Transfer-Encoding: base64\\r\\n\\r\\n%s\\r\\n" % base64.b64encode(b"mime body").decode(),
         b"mime body"),
    ]
    for what, line, data in cases:
        lines = s.host(s.sign_script([], line))[1]
        der = urllib.parse.unquote_to_bytes(sb.value(lines, "get Signature") or "")
        verified, said, content = sb.cms_verify(s.folder, der)
        check("%s is what is signed" % what, sb.value(lines, "invoke Sign") == "0" and verified and content == data,
              "%s\n%s" % ("\n".join(lines)[:800], said))

    script = s.sign_script([]) + "invoke Sign\nget Signature\n"
    lines = s.host(script)[1]
    results = [line for line in lines if line.startswith("invoke Sign=")]
    check("a second Sign without new data ends with 5 and leaves no signature",
          results == ["invoke Sign=0", "invoke Sign=5"] and lines[-1] == "get Signature=", "\n".join(lines)[-400:])

    lines = s.host(s.sign_script([]) + "clear\nget Signature\ninvoke Reset\nget Signature\n")[1]
    kept = sb.values(lines, "get Signature")
    check("clear and Reset forget the page's settings but keep the last signature",
          len(kept) == 3 and kept[0] != "" and kept[0] == kept[1] == kept[2], "\n".join(lines)[-300:])

    record = "100;100;01;name;issuer;subject;" + sb.b64(s.cert)
    lines = s.host(s.sign_script([]).replace("set Certificate %s" % sb.b64(s.cert), "set Certificate " + record))[1]
    check("a \"Certificate\" with text and ';' in front uses what follows the last ';'",
          sb.value(lines, "invoke Sign") == "0", "\n".join(lines)[:500])
    lines = s.host("set Password %s\nset DataToBeSigned x\nset Certificate bm90IGEgY2VydA==\ninvoke Sign\n" % s.pin)[1]
    check("a \"Certificate\" that does not decode leaves none: the selection (no dialog here) gives none, 2",
          sb.value(lines, "invoke Sign") == "2", "\n".join(lines))


def check_version(check, s):
    cases = [("99999999", "4"), ("00000000", "0"), ("9999999", "0"), ("999999999", "0"), ("", "0")]
    script = "".join("set ExpectedVersion %s\n" % expected + s.sign_script([]) for expected, _ in cases)
    lines = s.host(script)[1]
    results = [line.split("=", 1)[1] for line in lines if line.startswith("invoke Sign=")]
    check("an expected version of eight nines blocks signing with 4; other lengths never block",
          results == [want for _, want in cases], "%s\n%s" % (results, "\n".join(s.bench.trace_lines("PlgSigner"))))
    lines = s.host("get SignerVersion\nget Version\n")[1]
    check("\"SignerVersion\" is 0100 and \"Version\" the library's eight digits",
          sb.value(lines, "get SignerVersion") == "0100" and re.fullmatch(r"\d{8}", sb.value(lines, "get Version") or ""),
          "\n".join(lines))


def check_post(check, s):
    posts = os.path.join(s.bench.root, "posts")
    os.makedirs(posts, exist_ok=True)
    script = s.sign_script([("PostURL", "https://bank.example/sign"), ("DataReturnName", "Daten"),
                            ("VersionReturnName", "Ver")])
    script += "clear\n" + s.sign_script([("PostURL", "https://bank.example/again"), ("SignReturnName", "Sig"),
                             ("WindowName", "result"), ("Base64", "1"), ("URLEncode", "0")])
    script += "clear\nset PostURL https://bank.example/none\nset DataToBeSigned x\nset SignReturnName \n" \
              "set Certificate %s\nset Password %s\ninvoke Sign\n" % (sb.b64(s.cert), s.pin)
    program = [s.bench.plghost_program, s.bench.library, "-", "--posts", posts]
    result = subprocess.run(program, input=script, env=s.bench.env(), cwd=s.bench.work, capture_output=True,
                            text=True, timeout=180 * SLOWDOWN)
    lines = result.stdout.splitlines()
    calls = [line for line in lines if line.startswith("post-callback ")]
    check("two posts, to the post address and window (\"_self\" by default)",
          len(calls) == 2 and calls[0].startswith("post-callback 1 https://bank.example/sign _self ") and
          calls[1].startswith("post-callback 1 https://bank.example/again result "), "\n".join(lines)[:1500])
    body = open(os.path.join(posts, "post-1.bin"), "rb").read()
    form = urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True, encoding="latin-1")
    signature = form.get("SignedData", [""])[0].encode("latin-1")
    verified, said, content = sb.cms_verify(s.folder, signature)
    version = sb.value(lines, "get Version")
    check("the body parses as a form: SignedData first, the signature verifies",
          body.startswith(b"SignedData=") and verified and content == TEXT.encode(), said + repr(body[:200]))
    check("the data field holds the signed text as UTF-8",
          urllib.parse.parse_qs(body.decode("utf-8"))["Daten"] == [TEXT], repr(body[-200:]))
    check("the version field holds the library's eight digits",
          re.fullmatch(r"\d{8}", form.get("Ver", [""])[0]) is not None, repr(body[-60:]))
    second = open(os.path.join(posts, "post-2.bin"), "rb").read()
    check("the return name is the page's; no data or version field unless named",
          second.startswith(b"Sig=") and b"&" not in second, repr(second[:80]))
    check("a post without a return name answers 5 and posts nothing",
          [line for line in lines if line.startswith("invoke Sign=")][-1] == "invoke Sign=5", "\n".join(lines)[-300:])
    lines = s.host("object 2 nocallbacks\n" + s.sign_script([("PostURL", "https://bank.example/sign")]))[1]
    check("a host without a post callback: Sign answers 1 (posting failed), the signature is kept",
          sb.value(lines, "invoke Sign") == "1" and len(sb.value(lines, "get Signature") or "") > 100,
          "\n".join(lines)[:400])


def check_verify(check, s, signer_key, signer_cert):
    data = os.urandom(700)
    plain = os.path.join(s.folder, "plain.bin")
    with open(plain, "wb") as f:
        f.write(data)
    signed = os.path.join(s.folder, "openssl.p7")
    sb.ok("openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha1", "-signer", signer_cert, "-inkey",
          signer_key, "-in", plain, "-outform", "DER", "-out", signed)
    detached = os.path.join(s.folder, "openssl-detached.p7")
    sb.ok("openssl", "cms", "-sign", "-binary", "-md", "sha1", "-signer", signer_cert, "-inkey", signer_key,
          "-in", plain, "-outform", "DER", "-out", detached)
    trace = os.path.join(s.bench.root, "verify-trace", "plugin.txt")
    os.makedirs(os.path.dirname(trace), mode=0o700, exist_ok=True)
    lines = s.host("set Trace %s\nset Data %s\ninvoke Verify\nget Data\nget Subject\nget Issuer\nget KeyUsage\n"
                   "get Certificate\nset Detached 1\ninvoke Verify\nget Data\nget Subject\nset Detached 0\n"
                   "set Data %s\ninvoke Verify\nget Subject\n"
                   % (trace, sb.b64(signed), sb.b64(signed)[:-40] + "AAAA" + sb.b64(signed)[-36:]))[1]
    results = [line.split("=", 1)[1] for line in lines if line.startswith("invoke Verify=")]
    check("Verify of openssl's signature answers 0 and gives its content URL-encoded",
          results[:1] == ["0"] and urllib.parse.unquote_to_bytes(sb.values(lines, "get Data")[0]) == data,
          "\n".join(lines)[:600])
    content = sb.values(lines, "get Data")[0]
    traced = open(trace, errors="replace").read() if os.path.exists(trace) else ""
    check("the trace gives the verified content by its length only",
          content and content[:40] not in traced and
          "Plg - Get property 'Data' (%d characters)" % len(content) in traced,
          "\n".join(l for l in traced.splitlines() if "'Data'" in l)[:600])
    subjects = [line for line in lines if line.startswith("get Subject=")]
    check("\"Subject\" and \"Issuer\" describe the signer",
          subjects[0].endswith("2.5.4.3=Openssl Signer") and
          (sb.value(lines, "get Issuer") or "").endswith("2.5.4.3=Bench Issuing CA"), "\n".join(lines)[:800])
    der = sb.ok("openssl", "x509", "-in", signer_cert, "-outform", "DER")
    lines64 = s.host("set Data %s\nset Base64 1\ninvoke Verify\nget Certificate\n" % sb.b64(signed))[1]
    check("with Base64 set \"Certificate\" is the signer's DER in Base64",
          base64.b64decode(sb.value(lines64, "get Certificate") or "") ==
          sb.ok("openssl", "x509", "-in", signer_cert, "-outform", "DER"), "\n".join(lines64))
    check("\"Certificate\" is the signer's DER, URL-encoded",
          urllib.parse.unquote_to_bytes([l for l in lines if l.startswith("get Certificate=")][0].split("=", 1)[1])
          == der, "")
    check("a detached signature is not verified: 6, no data and no signer",
          results[1:2] == ["6"] and [l for l in lines if l.startswith("get Data=")][1] == "get Data=" and
          subjects[1] == "get Subject=", "\n".join(lines))
    check("a signature that does not verify answers its failure and has no signer",
          results[2:] not in (["0"], []) and subjects[2] == "get Subject=", "\n".join(lines))


def check_key_usage(check, s, pki_folder):
    """The "KeyUsage" result over certificates with none, one and two bytes of
    key usage."""
    pki = sb.Pki(pki_folder)
    public = os.path.join(pki_folder, "ku.pub.pem")
    sb.ok("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
          os.path.join(pki_folder, "ku.key"))
    sb.ok("openssl", "pkey", "-in", os.path.join(pki_folder, "ku.key"), "-pubout", "-out", public)
    cases = [("digitalSignature,nonRepudiation", "192"), ("keyEncipherment", "32"),
             ("digitalSignature,keyAgreement,decipherOnly", str(0x80 + 256 * 0x88)),
             ("keyCertSign,cRLSign", "6")]
    for usage, want in cases:
        der = pki.issue(public, "/CN=Usage", usage, "ku-%d" % cases.index((usage, want)))
        lines = s.host("set Certificate %s\nget KeyUsage\n" % sb.b64(der))[1]
        check("\"KeyUsage\" of %s is %s" % (usage, want), sb.value(lines, "get KeyUsage") == want, "\n".join(lines))
    lines = s.host("set Certificate %s\nget KeyUsage\nset Certificate x\nget KeyUsage\nget Subject\n"
                   % base64.b64encode(pki.der(pki.root)).decode())[1]
    answers = [line for line in lines if line.startswith("get ")]
    check("a certificate's key usage read, then none without a certificate",
          answers == ["get KeyUsage=6", "get KeyUsage=", "get Subject="], "\n".join(lines))


def check_encrypt(check, s, recipient_cert, recipient_key):
    data = os.urandom(1500)
    der = sb.ok("openssl", "x509", "-in", recipient_cert, "-outform", "DER") if recipient_cert.endswith(".pem") \
        else open(recipient_cert, "rb").read()
    lines = s.host("set Certificate %s\nset Data %s\nset Algorithm %s\ninvoke Encrypt\nget Data\n"
                   "set Algorithm \ninvoke Encrypt\nclear\nset Algorithm %s\nset Data %s\ninvoke Encrypt\n"
                   % (base64.b64encode(der).decode(), base64.b64encode(data).decode(), DES3, DES3,
                      base64.b64encode(data).decode()))[1]
    results = [line.split("=", 1)[1] for line in lines if line.startswith("invoke Encrypt=")]
    message = os.path.join(s.folder, "enveloped.der")
    with open(message, "wb") as f:
        f.write(urllib.parse.unquote_to_bytes(sb.value(lines, "get Data") or ""))
    out = os.path.join(s.folder, "decrypted.bin")
    code, said = sb.openssl_text("cms", "-decrypt", "-inform", "DER", "-in", message, "-inkey", recipient_key,
                                 "-out", out)
    check("Encrypt's \"Data\" decrypts with openssl cms -decrypt to the data",
          results[:1] == ["0"] and code == 0 and open(out, "rb").read() == data, said + "\n".join(lines)[:300])
    check("no algorithm, then no certificate: 6", results[1:] == ["6", "6"], str(results))


def check_decrypt(check, s):
    data = ("Entschlüsselt: " + "x" * 300).encode()
    plain = os.path.join(s.folder, "secret.txt")
    with open(plain, "wb") as f:
        f.write(data)
    pem = os.path.join(s.folder, "recipient.pem")
    sb.ok("openssl", "x509", "-inform", "DER", "-in", s.cert, "-out", pem)
    message = os.path.join(s.folder, "secret.p7m")
    sb.ok("openssl", "cms", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in", plain, "-out", message, pem)
    trace = os.path.join(s.bench.root, "trace", "plugin.txt")
    os.makedirs(os.path.dirname(trace), mode=0o700, exist_ok=True)
    script = "set Trace %s\nset Data %s\nset Password %s\ninvoke Decrypt\nget Data\n" % (trace, sb.b64(message),
                                                                                        s.pin)
    rc, lines, err = s.host(script, linked=("--my", s.cert, str(s.slot)))
    check("Decrypt of openssl cms -encrypt -des3 output gives the data",
          sb.value(lines, "invoke Decrypt") == "0" and
          urllib.parse.unquote_to_bytes(sb.value(lines, "get Data") or "") == data, "\n".join(lines) + err)
    folder = os.path.dirname(trace)
    dumped = b"".join(open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder) if n != "plugin.txt")
    check("the decrypted content is not dumped beside the trace",
          data not in dumped and urllib.parse.quote_from_bytes(data).encode() not in dumped, str(os.listdir(folder)))
    content = sb.value(lines, "get Data") or ""
    traced = open(trace, errors="replace").read()
    check("the trace gives the decrypted content by its length only",
          content and content[:40] not in traced and "Plg - Get property 'Data' (%d characters)" % len(content) in traced,
          "\n".join(l for l in traced.splitlines() if "'Data'" in l)[:600])
    lines = s.host("set Data %s\nset Password %s\ninvoke Decrypt\ninvoke Decrypt\nclear\ninvoke Decrypt\n"
                   % (sb.b64(message), s.pin))[1]
    results = [line.split("=", 1)[1] for line in lines if line.startswith("invoke Decrypt=")]
    check("without a key provider for the recipient Decrypt fails; after clear, no data: 6",
          len(results) == 3 and results[0] not in ("0", "6") and results[2] == "6", str(results))


def check_selection(check, s):
    base = "set Password %s\nset Issuers CN=Bench*\nset Subjects O=Bench Org\nset DataToBeSigned abc\n" % s.pin
    cases = [
        ("the selection offers non-repudiation certificates", "", [], "usage=0x40 store=0"),
        ("with Authentication digital-signature ones", "set Authentication 1\n", [], "usage=0x80 store=0"),
        ("with AllowExternalCert the store too", "set AllowExternalCert yes\nparent 77\n", [],
         "parent=77 issuers=CN=Bench* subjects=O=Bench Org usage=0x40 store=1"),
    ]
    for what, extra, _, wanted in cases:
        rc, lines, err = s.host(base + extra + "invoke Sign\nget Signature\n", linked=("--select-cert", s.cert))
        asked = [line for line in lines if line.startswith("select-cert ")]
        der = urllib.parse.unquote_to_bytes(sb.value(lines, "get Signature") or "")
        check("%s (%s) and the chosen certificate signs" % (what, wanted),
              len(asked) == 1 and wanted in asked[0] and sb.value(lines, "invoke Sign") == "0" and
              sb.cms_verify(s.folder, der)[0], "\n".join(lines) + err)
    rc, lines, err = s.host(base + "invoke Sign\n", linked=("--select-cert", "none"))
    check("nothing chosen: 2", sb.value(lines, "invoke Sign") == "2", "\n".join(lines) + err)
    lines = s.host(base + "clear\nset DataToBeSigned abc\ninvoke Sign\n", linked=("--select-cert", "none"))[1]
    check("after clear the selection has no parent window and no filters",
          any(line == "select-cert parent=0 issuers= subjects= usage=0x40 store=0" for line in lines),
          "\n".join(lines))


def check_pages(check, s):
    s.bench.write_machine(open(s.bench.machine_file()).read() + "[AllowedServers]\nhttps://trusted.example=1\n")
    source = os.path.join(s.bench.root, "page.bin")
    with open(source, "wb") as f:
        f.write(b"page data")
    fetches = "".join("fetch %s @%s\n" % (url, source) for url in (
        "https://shop.example/data.bin", "https://other.example/data.bin", "https://shop.example:8443/d",
        "https://trusted.example/d", "https://shop.example@other.example/d", "/relative/d", "//other.example/d",
        "file:///etc/passwd"))
    cases = [
        ("https://shop.example/page", "https://shop.example/data.bin", True),
        ("https://shop.example/page", "HTTPS://SHOP.example:443/data.bin", True),
        ("https://shop.example/page", "https://other.example/data.bin", False),
        ("https://shop.example/page", "https://shop.example:8443/d", False),
        ("https://shop.example/page", "https://trusted.example/d", True),
        ("https://shop.example/page", "https://shop.example@other.example/d", False),
        ("https://shop.example/page", "/relative/d", True),
        ("https://shop.example/page", "//other.example/d", False),
        ("https://shop.example/page", "file:///etc/passwd", False),
        ("https://trusted.example/page", "https://other.example/data.bin", True),
        ("", "file:///etc/passwd", True),
    ]
    for page, url, fetched in cases:
        script = fetches + ("set Server %s\n" % page if page else "") + "set DataURL %s\n" % url
        lines = s.host(script)[1]
        called = [line for line in lines if line.startswith("fetch-callback")]
        check("page %s: %s is %s" % (page or "(none)", url, "fetched" if fetched else "not fetched"),
              bool(called) == fetched, "\n".join(lines))
    script = "set Server https://shop.example/page\n" + s.sign_script([])
    lines = s.host(script)[1]
    check("a page the allowed servers do not list signs only with a PIN typed in the dialog: its own is not "
          "used (no dialog here: CKR_CANCEL)",
          sb.value(lines, "invoke Sign") == str(0x1) and s.bench.trace_lines("DlgEnterPin") != [], "\n".join(lines))
    script = "set Server https://trusted.example/page\n" + s.sign_script([])
    check("a listed page's PIN is used", sb.value(s.host(script)[1], "invoke Sign") == "0")


def check_dumps(check, s):
    trace = os.path.join(s.bench.root, "dumps", "plugin.txt")
    os.makedirs(os.path.dirname(trace), mode=0o700, exist_ok=True)
    lines = s.host("set Trace %s\n" % trace + s.sign_script([]))[1]
    folder = os.path.dirname(trace)
    raw = open(os.path.join(folder, "data.bin"), "rb").read() if os.path.exists(os.path.join(folder, "data.bin")) else b""
    text = open(os.path.join(folder, "data.txt")).read() if os.path.exists(os.path.join(folder, "data.txt")) else ""
    check("a signature is dumped beside the trace as data.bin and data.txt",
          raw == urllib.parse.unquote_to_bytes(sb.value(lines, "get Signature") or "x") and
          text == sb.value(lines, "get Signature"), str(os.listdir(folder)))
    check("the trace shows no PIN", s.pin not in open(trace).read())


def check_records(check, s):
    lines = s.host("enumall Certificate\nset Other 1\nenumall Certificate\n")[1]
    records = [line.split("=", 1)[1] for line in lines if line.startswith("enum Certificate ")]
    mine = [r for r in records if r.endswith(sb.b64(s.cert))]
    fields = mine[0].split(";") if mine else []
    tool = subprocess.run(["pkcs11-tool", "--module", s.bench.module, "--slot", str(s.slot), "-O", "--type", "cert"],
                          env=s.bench.env(), capture_output=True, text=True, timeout=60).stdout
    ids = re.findall(r"ID:\s+([0-9a-f]+)", tool)
    base = s.slot - (s.slot - 1) % 3 if s.slot < 100 else s.slot
    check("the certificate's record: base slot, slot, the key's CKA_ID, display name, issuer and subject",
          len(fields) == 7 and fields[0] == str(base) and fields[1] == str(s.slot) and
          fields[2].lower() in ids and ";" not in "".join(fields[3:6]), "%s\n%s" % (records, tool))
    check("with \"Other\" no token certificates (and no store without AllowExternalCert)",
          len(records) == len(mine) and len(mine) == 1, str(records))
    if s.card:
        return
    key = s.pki.path("stores.key")
    sb.ok("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key)
    public = s.pki.path("stores.pub.pem")
    sb.ok("openssl", "pkey", "-in", key, "-pubout", "-out", public)
    stored = {}
    for store, name in (("MY", "Store Only"), ("AddressBook", "Address Book Contact")):
        der = open(s.pki.issue(public, "/O=Bench Org/CN=%s" % name, "digitalSignature,nonRepudiation",
                               "store-" + store), "rb").read()
        sb.store_certificate(s.bench.home, store, der)
        stored[name] = base64.b64encode(der).decode()
    cases = [("", ["Web Signer"]), ("set AllowExternalCert 1\n", ["Web Signer", "Store Only"]),
             ("set Other 1\nset AllowExternalCert 1\n", ["Address Book Contact"]), ("set Other 1\n", [])]
    for flags, names in cases:
        lines = s.host(flags + "enumall Certificate\n")[1]
        records = [line.split("=", 1)[1].split(";") for line in lines if line.startswith("enum Certificate ")]
        listed = sorted(r[3].split(",")[0] for r in records)
        stores = [r for r in records if r[3].split(",")[0] in stored]
        check("enumeration with %r lists %s" % (flags.replace("\n", "; "), names or "nothing"),
              listed == sorted(names) and all(r[:3] == ["0", "0", ""] and r[6] == stored[r[3].split(",")[0]]
                                              for r in stores), "%s" % records)


def main(build, card):
    check = Checks()
    s = Signer(build, card)
    check_sign_forms(check, s)
    check_mime(check, s)
    check_data_sources(check, s)
    check_post(check, s)
    check_decrypt(check, s)
    check_selection(check, s)
    check_records(check, s)
    if card:
        check_encrypt(check, s, s.cert, s.key)
    else:
        check_version(check, s)
        check_pages(check, s)
        check_dumps(check, s)
        pki = s.pki
        signer_key = pki.path("openssl-signer.key")
        request = pki.new_request(signer_key, "/O=Bench Org/CN=Openssl Signer")
        signer_cert = pki.sign_request(request, pki.path("openssl-signer.pem"),
                                       "keyUsage=critical,digitalSignature,keyEncipherment\n", pki.ca, pki.ca_key)
        check_verify(check, s, signer_key, signer_cert)
        check_encrypt(check, s, signer_cert, signer_key)
        check_key_usage(check, s, os.path.join(s.bench.root, "pki-usage"))
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--card" in sys.argv[2:]))
