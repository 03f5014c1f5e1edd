"""The file-operation wizard end to end: the administration program (with
the scripted dialog hook) started with -sign, -verify, -encrypt or
-decrypt on a file, the real main library (uiscript/vrn.so, whose PIN
dialog the script answers) over the soft token, or with --card over the
simulated card (run under tests/sim/harness). Every page is answered with
Enter and saved as a picture; the output is judged by openssl: a signature
verifies with openssl cms -verify (format 1: openssl smime -verify), a
file encrypted by openssl cms -encrypt decrypts to the same bytes, and our
encryption decrypts with openssl cms -decrypt; openssl smime -sign output
and coreutils' base64 -w0 of a signature verify as input.

    check_fileop.py BUILD [--card]
"""
import hashlib
import os
import shutil
import subprocess
import sys
import time

import signbench as sb
from mainbench import Bench, Checks

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1
CSP_NAME = "Varnel - CSP"
PAGES = {"intro": 230, "input": 226, "certificate-sign": 229, "certificate-crypt": 224, "output": 226,
         "output-valid": 227}


class Wizard:
    def __init__(self, build, card):
        self.build = build
        self.card = card
        if card:
            # The card's own certificate is a CA's, which the wizard does not
            # offer: a certificate of the bench's PKI for the card's key is
            # written beside it.
            self.bench = Bench(build, readers=True)
            self.pki = sb.Pki(os.path.join(self.bench.root, "pki"))
            self.key = sb.CARD_KEY
            self.pin = sb.CARD_PIN
            self.slot = sb.CARD_SLOT
            public = os.path.join(self.bench.root, "card.pub.pem")
            sb.ok("openssl", "rsa", "-in", self.key, "-pubout", "-out", public)
            objects = self.bench.pkcs11_tool("--slot", str(self.slot), "--login", "--pin", self.pin, "-O").stdout
            ids = [line.split(":", 1)[1].strip() for line in objects.splitlines() if line.strip().startswith("ID:")]
            self.cert = self.pki.issue(public, "/O=Bench Org/CN=Card File Signer",
                                       "digitalSignature,nonRepudiation,keyEncipherment", "card")
            sb.write_certificate(self.bench, self.cert, "card", key_id=ids[0] if ids else "45", slot=self.slot,
                                 pin=self.pin)
        else:
            self.bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/signer.tkn\n")
            self.pki = sb.Pki(os.path.join(self.bench.root, "pki"))
            # openssl's key, written to the token, so that openssl decrypts too.
            self.key = os.path.join(self.bench.root, "signer.key")
            sb.ok("openssl", "genrsa", "-out", self.key, "2048")
            public = os.path.join(self.bench.root, "signer.pub.pem")
            sb.ok("openssl", "rsa", "-in", self.key, "-pubout", "-out", public)
            private = os.path.join(self.bench.root, "signer.key.der")
            sb.ok("openssl", "rsa", "-in", self.key, "-outform", "DER", "-out", private)
            public_der = os.path.join(self.bench.root, "signer.pub.der")
            sb.ok("openssl", "rsa", "-in", self.key, "-pubout", "-outform", "DER", "-out", public_der)
            for path, kind in ((private, "privkey"), (public_der, "pubkey")):
                sb.ok("pkcs11-tool", "--module", self.bench.module, "--slot", str(sb.SOFT_SLOT), "--login", "--pin",
                      sb.SOFT_PIN, "--write-object", path, "--type", kind, "--id", "01", "--label", "signer",
                      env=self.bench.env())
            self.cert = self.pki.issue(public, "/O=Bench Org/CN=File Signer",
                                       "digitalSignature,nonRepudiation,keyEncipherment", "signer")
            sb.write_certificate(self.bench, self.cert, "signer")
            self.pin = sb.SOFT_PIN
            self.slot = sb.SOFT_SLOT
        sb.store_certificate(self.bench.home, "CA", self.pki.der(self.pki.ca))
        sb.store_certificate(self.bench.home, "ROOT", self.pki.der(self.pki.root))
        self.chain = (self.pki.root, self.pki.ca)
        self.pem = os.path.join(self.bench.root, "recipient.pem")
        sb.ok("openssl", "x509", "-inform", "DER", "-in", self.cert, "-out", self.pem)
        self.folder = os.path.join(self.bench.root, "files")
        os.makedirs(self.folder, exist_ok=True)
        self.artifacts = os.path.join(self.bench.root, "artifacts")
        # The program beside the scripted main library, which it loads from
        # its own folder; the library finds the module in the install folder.
        programs = os.path.join(self.bench.root, "programs")
        os.makedirs(programs)
        self.program = os.path.join(programs, "vrnxadm")
        shutil.copy(os.path.join(build, "tests", "admin", "vrnxadm_fileop_host"), self.program)
        os.symlink(os.path.join(build, "tests", "plugin", "uiscript", "vrn.so"), os.path.join(programs, "vrn.so"))
        os.symlink(os.path.join(build, "p11", "vrnp11.so"), os.path.join(programs, "vrnp11.so"))
        # The provider opens its PIN dialog through the main library beside it.
        self.provider = os.path.join(programs, "vrncsp.so")
        shutil.copy(os.path.join(build, "csp", "vrncsp.so"), self.provider)
        self.tag = "card" if card else "soft"
        self.format(None)

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self, operation, source, name):
        """The wizard on the file, each page answered with Enter."""
        script = "; ".join(["dialog %d: png fileop-%s-%s-%s, key enter" % (number, self.tag, name, page)
                            for page, number in (("intro", 230), ("input", 226), ("certificate", 229),
                                                 ("certificate", 224), ("output", 227))] +
                           ["dialog 203: set 446 %s, png fileop-%s-%s-pin, click 1" % (self.pin, self.tag, name),
                            "box *: png fileop-%s-%s-box, answer 1" % (self.tag, name)])
        env = self.bench.env(QT_QPA_PLATFORM="offscreen", VRN_TEST_UI_SCRIPT=script,
                             VRN_TEST_ARTIFACTS=self.artifacts)
        box = os.path.join(self.artifacts, "fileop-%s-%s-box.png" % (self.tag, name))
        process = subprocess.Popen([self.program, "-" + operation, source], env=env, cwd=self.bench.work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # An error box leaves the wizard on its page: it ends there.
        deadline = time.time() + 120 * SLOWDOWN
        while process.poll() is None and time.time() < deadline and not os.path.exists(box):
            time.sleep(0.1)
        if process.poll() is None:
            process.kill()
        said = process.communicate()[1]
        if os.path.exists(box):
            said += "\na message box came up"
        return said + "\n" + "\n".join(line for line in self.bench.trace_lines()
                                        if " - " in line and ("FileOp" in line or "Failed" in line))[-3000:]

    def format(self, value):
        """The user file: the output format, the texts in English, and the
        trace file, which the program hands to the main library."""
        user = self.bench.user_file()
        os.makedirs(os.path.dirname(user), exist_ok=True)
        with open(user, "w") as f:
            f.write("[Language]\nCurrent=English (United States)\n[Trace]\nFile=%s\n" % self.bench.trace)
            if value is not None:
                f.write("[Encryption]\nFormat=%d\n" % value)

    def verify_chain(self):
        if self.chain is None:
            return ["-noverify"]
        # The issuing CA and the root both as trusted: openssl cms builds no
        # chain through -certfile.
        chain = os.path.join(self.bench.root, "chain.pem")
        with open(chain, "wb") as f:
            for pem in self.chain:
                f.write(open(pem, "rb").read())
        return ["-CAfile", chain]

    def register_provider(self):
        """The suite's CryptoAPI provider in the machine registry, and the
        token's certificate in MY naming it, as the taskbar would put it."""
        hive = os.path.join(self.bench.machine, "etc", "vrn", "registry-HKLM.reg")
        with open(hive, "w") as f:
            f.write('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\%s]\n'
                    '"Image Path"="%s"\n"Type"=dword:00000001\n\n'
                    % (CSP_NAME, self.provider))
        der = open(self.cert, "rb").read()
        sb.store_certificate(self.bench.home, "MY", der)
        thumbprint = hashlib.sha1(der).hexdigest().upper()
        props = os.path.join(self.bench.home, ".local", "share", "vrn", "certstores", "MY", thumbprint + ".props")
        with open(props, "w") as f:
            f.write("KeyProvider=%s\nContainer=%s (%d)\nKeySpec=1\n" % (CSP_NAME, thumbprint, self.slot))


def check_sign(check, w):
    data = ("Signed by the wizard: " + "x" * 500 + "\n").encode()
    source = w.path("report.pdf")
    with open(source, "wb") as f:
        f.write(data)
    w.format(None)
    said = w.run("sign", source, "sign")
    out = source + ".p7s"
    content = w.path("content.bin")
    code, text = sb.openssl_text("cms", "-verify", "-binary", "-inform", "DER", "-in", out, *w.verify_chain(),
                                 "-out", content) if os.path.exists(out) else (1, "no output")
    check("sign, format 0: report.pdf.p7s verifies with openssl cms -verify and holds the content",
          code == 0 and open(content, "rb").read() == data, said + text)

    # Format 1: the S/MIME text the main library returns, unchanged.
    w.format(1)
    source = w.path("mail.txt")
    with open(source, "wb") as f:
        f.write(b"Signed as S/MIME.\n")
    said = w.run("sign", source, "sign-mime")
    out = source + ".p7s"
    code, text = sb.openssl_text("smime", "-verify", "-in", out, *w.verify_chain(), "-out", content) \
        if os.path.exists(out) else (1, "no output")
    check("sign, format 1: the S/MIME file verifies with openssl smime -verify",
          code == 0 and open(out, "rb").read().startswith(b"MIME-Version:") and
          open(content, "rb").read().replace(b"\r\n", b"\n") == b"Signed as S/MIME.\n", said + text)
    w.format(None)


def check_verify(check, w):
    plain = w.path("plain.txt")
    data = b"Verified by the wizard.\n" * 20
    with open(plain, "wb") as f:
        f.write(data)
    key = w.pki.path("openssl.key")
    request = w.pki.new_request(key, "/O=Bench Org/CN=Openssl Signer")
    cert = w.pki.path("openssl.pem")
    w.pki.sign_request(request, cert, "keyUsage=digitalSignature,nonRepudiation\n", w.pki.ca, w.pki.ca_key)
    der = w.path("signed.p7s")
    sb.ok("openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha1", "-signer", cert, "-inkey", key,
          "-in", plain, "-outform", "DER", "-out", der)
    b64 = w.path("signed-b64.p7s")
    with open(b64, "wb") as f:
        f.write(sb.ok("base64", "-w0", der))
    mime = w.path("signed-mime.p7m")
    sb.ok("openssl", "smime", "-sign", "-binary", "-nodetach", "-md", "sha1", "-signer", cert, "-inkey", key,
          "-in", plain, "-out", mime)
    for what, source, out in (("DER", der, w.path("signed")), ("base64 -w0", b64, w.path("signed-b64")),
                              ("openssl smime -sign", mime, w.path("signed-mime"))):
        said = w.run("verify", source, "verify-" + what.split()[0])
        check("verify of openssl's signature as %s: the content written beside it" % what,
              os.path.exists(out) and open(out, "rb").read() == data, said)


def check_encrypt(check, w):
    data = os.urandom(1500)
    source = w.path("secret.bin")
    with open(source, "wb") as f:
        f.write(data)
    w.format(None)
    said = w.run("encrypt", source, "encrypt")
    out = source + ".p7m"
    decrypted = w.path("decrypted.bin")
    code, text = sb.openssl_text("cms", "-decrypt", "-binary", "-inform", "DER", "-in", out, "-inkey", w.key,
                                 "-recip", w.pem, "-out", decrypted) if os.path.exists(out) else (1, "no output")
    check("encrypt: openssl cms -decrypt gives the bytes back",
          code == 0 and open(decrypted, "rb").read() == data, said + text)


def check_decrypt(check, w):
    data = ("Entschlüsselt vom Assistenten: " + "y" * 400).encode()
    plain = w.path("letter.txt")
    with open(plain, "wb") as f:
        f.write(data)
    message = w.path("letter.txt.p7m")
    sb.ok("openssl", "cms", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in", plain, "-out", message, w.pem)
    os.remove(plain)
    w.register_provider()
    said = w.run("decrypt", message, "decrypt")
    check("decrypt of openssl cms -encrypt -des3 output: letter.txt holds the bytes again",
          os.path.exists(plain) and open(plain, "rb").read() == data, said)


def main(build, card):
    check = Checks()
    w = Wizard(build, card)
    check_sign(check, w)
    check_verify(check, w)
    check_encrypt(check, w)
    check_decrypt(check, w)
    # The pictures for people, once the run is judged.
    shown = os.path.join(build, "test-artifacts")
    os.makedirs(shown, exist_ok=True)
    if os.path.isdir(w.artifacts):
        for name in os.listdir(w.artifacts):
            own = os.path.join(shown, "%s.%d.new" % (name, os.getpid()))
            shutil.copy(os.path.join(w.artifacts, name), own)
            os.replace(own, os.path.join(shown, name))
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--card" in sys.argv[2:]))
