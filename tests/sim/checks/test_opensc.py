"""OpenSC as a second client of the bench's cards, beside our module: for
each image whose card OpenSC knows, pkcs15-tool --dump lists the private
keys and certificates our module lists (IDs and labels), each certificate
OpenSC reads is byte for byte the one ours gives, and OpenSC's SHA1-RSA-PKCS
signature with the card's key is byte-identical to ours, which openssl
verifies with the certificate.

    test_opensc.py MODULE [IMAGE[:list]...]   (run under the harness, no --card)

IMAGE:list compares the objects and certificates only: OpenSC 0.23's
Cryptoflex driver refuses every signature in its own security-environment
step ("Card supports only raw RSA"), before it sends the card anything, and
its GPK driver signs through the card's public-key files (a system record
read first) and its crypto-context commands (80 A6, 80 EA, 80 86), where
our driver and the image keep the key for the private-key commands of
class BA.
"""
import os
import re
import subprocess
import sys
import tempfile

from bench import CARDS, check, finish, simctl

OPENSC = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"
PIN = "1234"


def run(*command):
    return subprocess.run(list(command), capture_output=True, timeout=120)


def use_old_drivers(work):
    """OpenSC leaves its older drivers (GPK, Cryptoflex) out unless asked."""
    conf = os.path.join(work, "opensc.conf")
    with open(conf, "w") as f:
        f.write("app default {\n  card_drivers = old, internal;\n}\n")
    os.environ["OPENSC_CONF"] = conf


def opensc_objects(dump):
    """{(kind, ID): label} of pkcs15-tool --dump's keys and certificates."""
    found, kind, label = {}, None, None
    for line in dump.splitlines():
        m = re.match(r"^(Private RSA Key|X\.509 Certificate) \[(.*)\]$", line)
        if m:
            kind = "key" if m.group(1).startswith("Private") else "cert"
            label = m.group(2)
            continue
        m = re.match(r"^\s+ID\s+: ([0-9a-fA-F]+)$", line)
        if m and kind:
            found[(kind, m.group(1).lower())] = label
            kind = None
    return found


def our_objects(listing):
    """{(kind, ID): label} of pkcs11-tool -O's keys and certificates."""
    found, kind, label = {}, None, None
    for line in listing.splitlines():
        if line.startswith("Private Key Object"):
            kind, label = "key", None
        elif line.startswith("Certificate Object"):
            kind, label = "cert", None
        elif re.match(r"^\S", line):
            kind = None
        m = re.match(r"^\s+label:\s+(.*)$", line)
        if m and kind:
            label = m.group(1).strip()
        m = re.match(r"^\s+ID:\s+([0-9a-fA-F]+)$", line)
        if m and kind:
            found[(kind, m.group(1).lower())] = label
    return found


def compare(module, image, work, first, sign=True):
    name = os.path.basename(image)
    if first:
        simctl("insert", image)
    else:
        simctl("swap", image, "--gap-ms", "500")
    ours = run("pkcs11-tool", "--module", module, "--login", "--pin", PIN, "-O")
    theirs = run("pkcs15-tool", "--dump")
    check(ours.returncode == 0 and theirs.returncode == 0, name + ": both clients list the card")
    mine = our_objects(ours.stdout.decode(errors="replace"))
    other = opensc_objects(theirs.stdout.decode(errors="replace"))
    check(mine and mine == other, name + ": the same keys and certificates, IDs and labels: ours %s, OpenSC's %s"
          % (sorted(mine.items()), sorted(other.items())))

    message = os.path.join(work, "message")
    with open(message, "wb") as f:
        f.write(b"signed by two clients on the card bench\n")
    for kind, key_id in sorted(other):
        if kind != "cert":
            continue
        pem = run("pkcs15-tool", "--read-certificate", key_id)
        converted = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.stdout, capture_output=True)
        mine_der = run("pkcs11-tool", "--module", module, "--read-object", "--type", "cert", "--id", key_id)
        check(pem.returncode == 0 and converted.stdout and converted.stdout == mine_der.stdout,
              "%s: certificate %s byte for byte" % (name, key_id))
        if ("key", key_id) not in other or not sign:
            continue
        signatures = []
        for who, library in (("ours", module), ("OpenSC's", OPENSC)):
            out = os.path.join(work, "sig-" + who)
            signed = run("pkcs11-tool", "--module", library, "--login", "--pin", PIN, "--sign", "-m",
                         "SHA1-RSA-PKCS", "--id", key_id, "-i", message, "-o", out)
            check(signed.returncode == 0, "%s: %s SHA1-RSA-PKCS signature with key %s%s"
                  % (name, who, key_id,
                     "" if signed.returncode == 0 else ": " + signed.stderr.decode(errors="replace").strip()))
            signatures.append(open(out, "rb").read() if signed.returncode == 0 else b"")
        check(signatures[0] and signatures[0] == signatures[1],
              "%s: OpenSC's signature is byte-identical to ours" % name)
        cert = os.path.join(work, "cert.pem")
        with open(cert, "wb") as f:
            f.write(pem.stdout)
        key = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"], capture_output=True)
        pub = os.path.join(work, "pub.pem")
        with open(pub, "wb") as f:
            f.write(key.stdout)
        sig = os.path.join(work, "sig-ours")
        verified = run("openssl", "dgst", "-sha1", "-verify", pub, "-signature", sig, message)
        check(verified.returncode == 0, "%s: openssl verifies it with the certificate" % name)


def main():
    module = sys.argv[1]
    images = sys.argv[2:] or ["setcos441-write.json"]
    work = tempfile.mkdtemp()
    use_old_drivers(work)
    for i, argument in enumerate(images):
        image, _, mode = argument.partition(":")
        compare(module, image if os.path.isabs(image) else os.path.join(CARDS, image), work, i == 0,
                sign=mode != "list")
    finish()


if __name__ == "__main__":
    main()
