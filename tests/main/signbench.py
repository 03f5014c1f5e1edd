"""Shared pieces of the web-signing checks: a small PKI made by openssl (a
root, an intermediate CA and certificates it issues), the certificate
stores of the bench's user (CA and ROOT as files, the way the stores keep
them), a soft-token key made by pkcs11-tool with its certificate, the card
bench's key and certificate, and the plug-in host's answers decoded the way
a page or a server reads them."""
import base64
import hashlib
import os
import subprocess
import urllib.parse

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
CARD_CERT = os.path.join(SIM, "fixtures", "rsa1024", "cert.der")
CARD_KEY = os.path.join(SIM, "fixtures", "rsa1024", "key.pem")
CARD_PIN = "1234"
CARD_SLOT = 1
SOFT_PIN = "Kp29sLx"
SOFT_SLOT = 100


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, timeout=120, **kwargs)


def ok(*command, **kwargs):
    result = run(*command, **kwargs)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), result.stderr.decode(errors="replace")))
    return result.stdout


class Pki:
    """A root CA, an intermediate CA below it, and end-entity certificates
    the intermediate issues for given public keys."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.root_key, self.root = self.path("root.key"), self.path("root.pem")
        ok("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.root_key, "-out", self.root,
           "-days", "30", "-subj", "/O=Bench PKI/CN=Bench Root", "-addext", "basicConstraints=critical,CA:true",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.ca_key, self.ca = self.path("ca.key"), self.path("ca.pem")
        self.sign_request(self.new_request(self.ca_key, "/O=Bench PKI/CN=Bench Issuing CA"), self.ca,
                          "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n",
                          self.root, self.root_key)

    def path(self, name):
        return os.path.join(self.folder, name)

    def new_request(self, key, subject):
        request = key + ".csr"
        ok("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
           "-subj", subject)
        return request

    def sign_request(self, request, out, extensions, ca, ca_key, inform="PEM", pubkey=None, outform="PEM"):
        self.serial = getattr(self, "serial", 100) + 1
        ext = out + ".ext"
        with open(ext, "w") as f:
            f.write(extensions)
        command = ["openssl", "x509", "-req", "-inform", inform, "-in", request, "-CA", ca, "-CAkey", ca_key,
                   "-set_serial", str(self.serial), "-days", "20", "-extfile", ext, "-outform", outform, "-out", out]
        if pubkey:
            command += ["-force_pubkey", pubkey]
        ok(*command)
        return out

    def issue(self, public_pem, subject, key_usage, name):
        """A certificate of the intermediate for the public key (DER): the
        request's own key is thrown away, the certificate takes the given one."""
        request = self.new_request(self.path(name + ".throwaway"), subject)
        return self.sign_request(request, self.path(name + ".der"),
                                 "basicConstraints=CA:false\nkeyUsage=critical,%s\n" % key_usage, self.ca,
                                 self.ca_key, pubkey=public_pem, outform="DER")

    def der(self, pem):
        return ok("openssl", "x509", "-in", pem, "-outform", "DER")


def store_certificate(home, store, der):
    """A certificate in one of the user's stores, as the store files keep it
    (the store's folder is its name in capitals)."""
    folder = os.path.join(home, ".local", "share", "vrn", "certstores", store.upper())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for part in (os.path.dirname(os.path.dirname(folder)), os.path.dirname(folder), folder):
        os.chmod(part, 0o700)
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    for name, data in ((thumbprint + ".cer", der), (thumbprint + ".props", b"")):
        path = os.path.join(folder, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(data)


def soft_token_key(bench, label, key_id="01"):
    """A 2048-bit key pair on the soft token of slot 100 (the first login
    sets the PIN); its public key as PEM."""
    tool = ["pkcs11-tool", "--module", bench.module, "--slot", str(SOFT_SLOT), "--login", "--pin", SOFT_PIN]
    ok(*tool, "--keypairgen", "--key-type", "rsa:2048", "--id", key_id, "--label", label, env=bench.env())
    der = os.path.join(bench.root, label + ".pub.der")
    ok(*tool, "--read-object", "--type", "pubkey", "--id", key_id, "-o", der, env=bench.env())
    pem = os.path.join(bench.root, label + ".pub.pem")
    ok("openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem)
    return pem


def write_certificate(bench, der_path, label, key_id="01", slot=SOFT_SLOT, pin=SOFT_PIN):
    ok("pkcs11-tool", "--module", bench.module, "--slot", str(slot), "--login", "--pin", pin, "--write-object",
       der_path, "--type", "cert", "--id", key_id, "--label", label, env=bench.env())


def b64(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def url_bytes(text):
    """A URL-encoded property read back as the page's bytes."""
    return urllib.parse.unquote_to_bytes(text)


def openssl_text(*command, data=None):
    result = run("openssl", *command, input=data)
    return result.returncode, result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")


def cms_verify(folder, signature, content=None, binary=True):
    """openssl cms -verify of a DER signature (the signer's chain is not
    judged): (ok, what openssl printed, the content it gave)."""
    path = os.path.join(folder, "signature.der")
    with open(path, "wb") as f:
        f.write(signature)
    out = os.path.join(folder, "verified.bin")
    command = ["cms", "-verify", "-inform", "DER", "-noverify", "-in", path, "-out", out]
    if binary:
        command.append("-binary")
    if content is not None:
        data = os.path.join(folder, "content.bin")
        with open(data, "wb") as f:
            f.write(content)
        command += ["-content", data]
    code, text = openssl_text(*command)
    verified = open(out, "rb").read() if code == 0 and os.path.exists(out) else b""
    return code == 0 and "Verification successful" in text, text, verified


def cms_print(folder, signature):
    path = os.path.join(folder, "printed.der")
    with open(path, "wb") as f:
        f.write(signature)
    return openssl_text("cms", "-cmsout", "-print", "-inform", "DER", "-in", path)[1]


def certificate_subjects(folder, signature):
    """The subjects of the certificates the SignedData carries, in order."""
    path = os.path.join(folder, "carried.der")
    with open(path, "wb") as f:
        f.write(signature)
    text = openssl_text("pkcs7", "-inform", "DER", "-in", path, "-print_certs", "-noout")[1]
    return [line.split("=", 1)[1].strip() for line in text.splitlines() if line.startswith("subject=")]


def linked_host(bench, script, *options, timeout=120):
    """The plug-in host with the library's code in process (vrnxplghost):
    key providers for certificates of MY and an answer for the certificate
    selection."""
    program = os.path.join(bench.build, "tests", "main", "vrnxplghost")
    result = subprocess.run([program, "-", *options], input=script, env=bench.env(), cwd=bench.work,
                            capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout.splitlines(), result.stderr


def value(lines, prefix):
    """The value of the last host line that begins with prefix and '='."""
    found = [line.split("=", 1)[1] for line in lines if line.startswith(prefix + "=")]
    return found[-1] if found else None


def values(lines, prefix):
    """The values of every host line that begins with prefix and '='."""
    return [line.split("=", 1)[1] for line in lines if line.startswith(prefix + "=")]


def unescape(text):
    """A value as the host wrote it ("\\r", "\\n", "\\t", "\\\\", "\\xNN") back to its text."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x" and i + 3 < len(text):
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)
