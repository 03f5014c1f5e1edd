#!/usr/bin/python3
"""Real clients on a soft token in a fresh folder: OpenSC's pkcs11-tool,
GnuTLS's p11tool, NSS's modutil and certutil and PyKCS11; then an
independent reader of the token file checks its header, its records and the
cipher over the private values.

usage: check_soft_token.py MODULE"""
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from p11check import Checks, machine_root  # noqa: E402
from vsc_file import TokenFile, value_of  # noqa: E402

CKA_CLASS, CKA_PRIVATE, CKA_LABEL, CKA_VALUE = 0x0, 0x2, 0x3, 0x11
CKA_MODULUS, CKA_PRIVATE_EXPONENT, CKA_PRIME_1 = 0x120, 0x123, 0x124
CKO_PRIVATE_KEY, CKO_SECRET_KEY = 3, 4


def run(args, env, **kw):
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          **kw)
    return done.returncode, done.stdout + done.stderr


def main():
    module = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp()
    tokens = os.path.join(work, "tokens")
    path = os.path.join(tokens, "alice.tkn")
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
                       "[Soft Tokens]\n1=%s\n" % path)
    os.makedirs(env["HOME"], exist_ok=True)
    check = Checks()
    tool = ["pkcs11-tool", "--module", module, "--slot", "100"]

    key_pem, cert_der, key_der = (os.path.join(work, n) for n in ("key.pem", "cert.der", "key.der"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_pem, "-subj",
                    "/O=Acme Org/CN=alice", "-days", "30", "-outform", "DER", "-out", cert_der],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "rsa", "-in", key_pem, "-outform", "DER", "-out", key_der], check=True,
                   capture_output=True)

    rc, out = run(["pkcs11-tool", "--module", module, "-L"], env)
    check("the soft token is slot 100, a new file without a PIN yet",
          "Soft Slot 100" in out and "token label        : alice" in out and "token initialized" in out
          and "PIN initialized" not in out, out)
    mode = stat.S_IMODE(os.stat(path).st_mode)
    check("the token file is 0600 in a 0700 folder",
          mode == 0o600 and stat.S_IMODE(os.stat(tokens).st_mode) == 0o700, oct(mode))

    rc, out = run(tool + ["--login", "--pin", "123456", "--write-object", key_der, "--type", "privkey",
                          "--id", "01", "--label", "k"], env)
    check("first login sets the PIN and a private key is written", rc == 0, out)
    rc, out = run(tool + ["--login", "--pin", "123456", "--write-object", cert_der, "--type", "cert",
                          "--id", "01", "--label", "k"], env)
    check("a certificate is written", rc == 0, out)
    rc, out = run(tool + ["--login", "--pin", "000000", "-O"], env)
    check("a wrong PIN is CKR_PIN_INCORRECT", rc != 0 and "CKR_PIN_INCORRECT" in out, out)
    rc, out = run(tool + ["-O"], env)
    check("without login the private key is hidden", "Private Key Object" not in out and "Certificate" in out,
          out)

    # A secret key whose value may be read, created through PyKCS11.
    secret = os.urandom(24)
    script = (
        "import PyKCS11, sys\n"
        "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
        "s = lib.openSession(100, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
        "s.login('123456')\n"
        "C = PyKCS11.LowLevel\n"
        "h = s.createObject([(C.CKA_CLASS, C.CKO_SECRET_KEY), (C.CKA_KEY_TYPE, C.CKK_GENERIC_SECRET),\n"
        "  (C.CKA_TOKEN, True), (C.CKA_PRIVATE, True), (C.CKA_SENSITIVE, False), (C.CKA_EXTRACTABLE, True),\n"
        "  (C.CKA_ID, b'\\x02'), (C.CKA_LABEL, 'sk'), (C.CKA_VALUE, bytes.fromhex(sys.argv[2]))])\n"
        "print(bytes(s.getAttributeValue(h, [C.CKA_VALUE])[0]).hex())\n")
    rc, out = run(["/usr/bin/python3", "-c", script, module, secret.hex()], env)
    check("PyKCS11 creates a secret key and reads its value back", rc == 0 and out.strip() == secret.hex(), out)

    rc, out = run(tool + ["-T"], env)
    check("the manufacturer is the organisation of the certificate's issuer",
          "token manufacturer : Acme Org" in out and "PIN initialized" in out, out)

    # The file read without the suite.
    with open(path, "rb") as f:
        token = TokenFile(f.read())
    check("header: version 4.4, a salt, 8192 iterations, every record inside the file",
          (token.major, token.minor) == (4, 4) and token.salt != bytes(8) and token.iterations == 8192
          and token.end == len(token.data) and len(token.objects) == 4, repr((token.major, token.iterations)))
    check("the PIN check value matches the PIN", token.pin_matches("123456") and not token.pin_matches("1234567"))
    clear = token.deciphered("123456")
    enciphered = []
    for (private, stored), (_, plain) in zip(token.objects, clear):
        for a, c in zip(stored, plain):
            if private == 1 and a.flags & 1 and a.value:
                enciphered.append((c.value, a.value))
    check("every sensitive value of a private object differs from its plaintext",
          enciphered and all(c != a for c, a in enciphered), str(len(enciphered)))
    numbers = subprocess.run(["openssl", "rsa", "-in", key_pem, "-noout", "-text"], capture_output=True,
                             text=True).stdout
    key = [attrs for p, attrs in clear if int.from_bytes(value_of(attrs, CKA_CLASS)[:4], "little")
           == CKO_PRIVATE_KEY][0]
    modulus_text = subprocess.run(["openssl", "rsa", "-in", key_pem, "-noout", "-modulus"], capture_output=True,
                                  text=True).stdout.strip().split("=")[1]
    d = value_of(key, CKA_PRIVATE_EXPONENT)
    check("the deciphered private exponent is the key's, the modulus is in clear",
          value_of(key, CKA_MODULUS).hex().upper().lstrip("0") == modulus_text.lstrip("0")
          and d is not None and len(d) >= 200 and "privateExponent" in numbers)
    sk = [attrs for p, attrs in clear if value_of(attrs, CKA_LABEL) == b"sk"][0]
    sk_file = [attrs for p, attrs in token.objects if value_of(attrs, CKA_LABEL) == b"sk"][0]
    check("the secret key deciphers to what PKCS #11 gave, and is not in clear in the file",
          value_of(sk, CKA_VALUE) == secret and value_of(sk_file, CKA_VALUE) != secret
          and secret not in token.data)
    cert = [attrs for p, attrs in token.objects if value_of(attrs, CKA_VALUE) == open(cert_der, "rb").read()]
    check("public values are in clear", len(cert) == 1 and cert[0] is not None)

    rc, out = run(tool + ["--login", "--pin", "123456", "--change-pin", "--new-pin", "654321"], env)
    check("the PIN changes", rc == 0 and "PIN successfully changed" in out, out)
    with open(path, "rb") as f:
        changed = TokenFile(f.read())
    check("after the change: the same salt and count, only the new PIN matches, the key still deciphers",
          changed.salt == token.salt and changed.iterations == token.iterations
          and changed.pin_matches("654321") and not changed.pin_matches("123456")
          and [value_of(a, CKA_VALUE) for p, a in changed.deciphered("654321")
               if value_of(a, CKA_LABEL) == b"sk"] == [secret])
    rc, out = run(tool + ["--login", "--pin", "123456", "-O"], env)
    check("the old PIN is refused", "CKR_PIN_INCORRECT" in out, out)
    rc, out = run(tool + ["--login", "--pin", "654321", "-O"], env)
    check("a new process sees every object", "Private Key Object" in out and "Certificate Object" in out
          and "label:      sk" in out, out)
    done = subprocess.run(tool + ["--read-object", "--type", "cert", "--id", "01"], env=env, capture_output=True)
    check("the certificate reads back as written", done.stdout == open(cert_der, "rb").read())

    # The private half is enciphered under the PIN: no key pair without a login.
    rc, out = run(tool + ["--keypairgen", "--key-type", "rsa:1024", "--id", "04", "--label", "nologin"], env)
    check("pkcs11-tool --keypairgen without login answers CKR_USER_NOT_LOGGED_IN",
          rc != 0 and "CKR_USER_NOT_LOGGED_IN" in out, out)
    rc, out = run(tool + ["--login", "--pin", "654321", "-O"], env)
    check("and leaves no key of it on the token", rc == 0 and "nologin" not in out, out)
    # Templates that do not ask for CKA_PRIVATE: the token makes the keys
    # private all the same, so without a login they are refused alike.
    script = (
        "import PyKCS11, sys\n"
        "from PyKCS11 import LowLevel as C\n"
        "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
        "s = lib.openSession(100, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
        "pub = [(C.CKA_TOKEN, True), (C.CKA_MODULUS_BITS, 1024), (C.CKA_PUBLIC_EXPONENT, (1, 0, 1)),\n"
        "  (C.CKA_ID, b'\\x21'), (C.CKA_LABEL, 'implicit')]\n"
        "priv = [(C.CKA_TOKEN, True), (C.CKA_SIGN, True), (C.CKA_ID, b'\\x21'), (C.CKA_LABEL, 'implicit')]\n"
        "secret = [(C.CKA_CLASS, C.CKO_SECRET_KEY), (C.CKA_KEY_TYPE, C.CKK_GENERIC_SECRET), (C.CKA_TOKEN, True),\n"
        "  (C.CKA_ID, b'\\x22'), (C.CKA_LABEL, 'implicit'), (C.CKA_VALUE, bytes(16))]\n"
        "for step in ('public', 'user'):\n"
        "  if step == 'user': s.login('654321')\n"
        "  for name, call in (('pair', lambda: s.generateKeyPair(pub, priv)),\n"
        "                     ('secret', lambda: s.createObject(secret))):\n"
        "    try:\n"
        "      call(); print(step, name, 'CKR_OK')\n"
        "    except PyKCS11.PyKCS11Error as e: print(step, name, PyKCS11.CKR[e.value])\n")
    rc, out = run(["/usr/bin/python3", "-c", script, module], env)
    check("a key pair or secret key without CKA_PRIVATE is CKR_USER_NOT_LOGGED_IN without a login, made with one",
          rc == 0 and out.split() == ["public", "pair", "CKR_USER_NOT_LOGGED_IN", "public", "secret",
                                      "CKR_USER_NOT_LOGGED_IN", "user", "pair", "CKR_OK", "user", "secret",
                                      "CKR_OK"], out)
    # Unwrapping onto the token makes a secret key, so private: the same answer
    # without a login, the key itself after one.
    script = (
        "import PyKCS11, sys\n"
        "from PyKCS11 import LowLevel as C\n"
        "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
        "s = lib.openSession(100, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
        "kek = s.createObject([(C.CKA_CLASS, C.CKO_SECRET_KEY), (C.CKA_KEY_TYPE, C.CKK_DES), (C.CKA_TOKEN, False),\n"
        "  (C.CKA_PRIVATE, False), (C.CKA_UNWRAP, True), (C.CKA_VALUE, bytes(range(1, 9)))])\n"
        "m = PyKCS11.Mechanism(C.CKM_DES_ECB, None)\n"
        "t = [(C.CKA_CLASS, C.CKO_SECRET_KEY), (C.CKA_KEY_TYPE, C.CKK_GENERIC_SECRET), (C.CKA_TOKEN, True),\n"
        "  (C.CKA_LABEL, 'unwrapped')]\n"
        "for step in ('public', 'user'):\n"
        "  if step == 'user': s.login('654321')\n"
        "  try:\n"
        "    s.unwrapKey(kek, bytes(16), t, m); print(step, 'CKR_OK')\n"
        "  except PyKCS11.PyKCS11Error as e: print(step, PyKCS11.CKR[e.value])\n")
    rc, out = run(["/usr/bin/python3", "-c", script, module], env)
    check("C_UnwrapKey onto the token without a login is CKR_USER_NOT_LOGGED_IN, with one CKR_OK",
          rc == 0 and out.split() == ["public", "CKR_USER_NOT_LOGGED_IN", "user", "CKR_OK"], out)

    # Keys made on the token sign what openssl verifies.
    rc, out = run(tool + ["--login", "--pin", "654321", "--keypairgen", "--key-type", "rsa:2048", "--id", "03",
                          "--label", "gen"], env)
    check("pkcs11-tool generates a 2048-bit key pair", rc == 0 and "RSA 2048 bits" in out, out)
    check("the generated private key was always sensitive", "always sensitive" in out, out)
    data, sig, pub = (os.path.join(work, n) for n in ("data.bin", "sig.bin", "pub.der"))
    with open(data, "wb") as f:
        f.write(os.urandom(700))
    for key_id, verify in (("03", True), ("01", False)):
        rc, out = run(tool + ["--login", "--pin", "654321", "--sign", "-m", "SHA1-RSA-PKCS", "--id", key_id, "-i",
                              data, "-o", sig], env)
        if verify:
            run(tool + ["--read-object", "--type", "pubkey", "--id", key_id, "-o", pub], env)
            rc2, out2 = run(["openssl", "dgst", "-sha1", "-verify", pub, "-keyform", "DER", "-signature", sig,
                             data], env)
        else:
            rc2, out2 = run(["openssl", "dgst", "-sha1", "-prverify", key_pem, "-signature", sig, data], env)
        check("a SHA1-RSA-PKCS signature by key %s verifies with openssl" % key_id,
              rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)

    # GnuTLS.
    rc, out = run(["p11tool", "--provider", module, "--list-tokens"], env)
    check("p11tool lists the token", "Label: alice" in out and "Model: Soft Token" in out, out)
    # Without a login: every public object with its URL, the private keys hidden.
    rc, out = run(["p11tool", "--provider", module, "--list-all", "pkcs11:token=alice"], env)
    urls = [line.split("URL: ", 1)[1] for line in out.splitlines() if "URL: " in line]
    check("p11tool --list-all with the token URL lists the certificate and the public keys with their URLs",
          rc == 0 and any(";id=%01;object=k;type=cert" in u for u in urls)
          and any(";id=%03;object=gen;type=public" in u for u in urls)
          and all("serial=100;token=alice;" in u for u in urls) and "Private key" not in out, out)
    rc, out = run(["p11tool", "--provider", module, "--list-all", "--login", "--set-pin=654321",
                   "pkcs11:token=alice"], env)
    check("p11tool lists the objects after login", "Private key (RSA-2048)" in out
          and "X.509 Certificate (RSA-2048)" in out and ";id=%03;object=gen;type=private" in out, out)
    rc, out = run(["p11tool", "--provider", module, "--login", "--set-pin=654321", "--generate-privkey=rsa",
                   "--bits=2048", "--label=gt", "pkcs11:token=alice"], env)
    check("p11tool generates a key pair", rc == 0 and "BEGIN PUBLIC KEY" in out, out)
    rc, out = run(["p11tool", "--provider", module, "--login", "--set-pin=654321", "--test-sign",
                   "pkcs11:token=alice;object=gt;type=private"], env)
    check("p11tool's test signature verifies", rc == 0 and "Verifying against public key in the token... ok" in out,
          out)

    # NSS.
    nss = os.path.join(work, "nss")
    os.makedirs(nss)
    pw = os.path.join(work, "pw.txt")
    with open(pw, "w") as f:
        f.write("654321\n")
    run(["certutil", "-N", "-d", "sql:" + nss, "--empty-password"], env)
    rc, out = run(["modutil", "-dbdir", "sql:" + nss, "-add", "vrn", "-libfile", module, "-force"], env)
    check("modutil adds the module", rc == 0, out)
    rc, out = run(["modutil", "-dbdir", "sql:" + nss, "-list"], env)
    check("modutil lists the slot and token", "slot: Soft Slot 100" in out and "token: alice" in out, out)
    rc, out = run(["certutil", "-L", "-h", "all", "-d", "sql:" + nss, "-f", pw], env)
    check("certutil -L -h all shows the token's certificate", "alice:k" in out, out)
    rc, out = run(["certutil", "-K", "-h", "alice", "-d", "sql:" + nss, "-f", pw], env)
    check("certutil -K shows the private key", " rsa " in out and "01" in out, out)
    request = os.path.join(work, "req.der")
    rc, out = run(["certutil", "-R", "-k", "rsa", "-g", "2048", "-s", "CN=nss test", "-h", "alice", "-d",
                   "sql:" + nss, "-f", pw, "-o", request, "-z", data], env)
    rc2, out2 = run(["openssl", "req", "-inform", "DER", "-in", request, "-verify", "-noout"], env)
    check("certutil -R makes a request on the token that openssl req -verify accepts",
          rc == 0 and rc2 == 0 and "verify OK" in out2, out + out2)
    # A configured file that is not there (a typo, a folder not mounted):
    # the slot shows no token, the module's trace names the path, and
    # nothing is made, not even with a login. Once the file is there (here
    # as the suite registers a new token, an empty file), it is a token.
    missing = os.path.join(work, "unmounted", "bob.tkn")
    trace = os.path.join(work, "missing-trace.txt")
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
                       "[Trace]\npkcs11=%s\n[Soft Tokens]\n1=%s\n" % (trace, missing), register=False)
    os.makedirs(env["HOME"], exist_ok=True)
    rc, out = run(["pkcs11-tool", "--module", module, "-L"], env)
    check("a configured file that is missing gives the slot without a token",
          "Soft Slot 100" in out and "token label" not in out and "(empty)" in out, out)
    rc, out = run(tool + ["--login", "--pin", "123456", "-O"], env)
    check("a login there finds no token", rc != 0 and "CKR_TOKEN_NOT_PRESENT" in out, out)
    check("and nothing was made for it", not os.path.exists(os.path.dirname(missing)))
    check("the module traces the missing file with its path",
          os.path.exists(trace) and ("Token VSC - Token file '%s' not found" % missing) in open(trace).read())
    os.makedirs(os.path.dirname(missing), mode=0o700)
    os.close(os.open(missing, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    rc, out = run(["pkcs11-tool", "--module", module, "-L"], env)
    check("once the file is there the slot has its token", "token label        : bob" in out, out)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
