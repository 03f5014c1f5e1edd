"""A PKCS #12 file imported onto a soft token of the built module with
PyKCS11 through the import template, then read back and used for a
signature by pkcs11-tool, checked by openssl against the file's
certificate; the password never reaches the trace.

usage: check_pkcs12_import.py MODULE"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import PyKCS11

from p11check import Checks, answer as code, machine_root

SLOT = 100
PIN = "1234"
PASSWORD = "Import-Secret-7"
LONG_PASSWORD = "Forty characters of a long pass phrase!!"
CKO_X_PKCS12 = 0xFFFF0001
CKA_X_PASSWORD = 0xFFFF0005


def run(*argv, data=None):
    return subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def make_files(folder):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    pfx = os.path.join(folder, "file.p12")
    run("openssl", "genrsa", "-out", key, "2048")
    run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=Import Check/O=Varnel Tests", "-days", "30",
        "-out", cert)
    run("openssl", "pkcs12", "-export", "-legacy", "-in", cert, "-inkey", key, "-passout", "pass:" + PASSWORD,
        "-out", pfx)
    return key, cert, pfx


def import_template(pfx_bytes, password, label="Imported Key"):
    return [(PyKCS11.CKA_CLASS, CKO_X_PKCS12), (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),
            (PyKCS11.CKA_LABEL, label), (CKA_X_PASSWORD, password.encode()), (PyKCS11.CKA_VALUE, pfx_bytes)]


def main(module):
    folder = tempfile.mkdtemp()
    try:
        return check_import(module, folder)
    finally:
        shutil.rmtree(folder)


def check_import(module, folder):
    trace = os.path.join(folder, "trace.txt")
    token_file = os.path.join(folder, "tokens", "import.tkn")
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                       "[Soft Tokens]\n1=%s\n[Trace]\npkcs11=%s\n" % (token_file, trace))
    for name in ("VRN_ROOT", "HOME"):
        os.environ[name] = env[name]
    os.environ.pop("XDG_CONFIG_HOME", None)
    check = Checks()
    key, cert, pfx = make_files(folder)
    with open(pfx, "rb") as f:
        pfx_bytes = f.read()

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    check("soft slot", SLOT in lib.getSlotList())
    session = lib.openSession(SLOT, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    check("import before login",
          code(lambda: session.createObject(import_template(pfx_bytes, PASSWORD))) == PyKCS11.CKR_USER_NOT_LOGGED_IN)
    session.login(PIN)
    check("wrong password",
          code(lambda: session.createObject(import_template(pfx_bytes, "wrong"))) == PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID)
    modern = os.path.join(folder, "modern.p12")
    run("openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-passout", "pass:" + PASSWORD, "-out", modern)
    with open(modern, "rb") as f:
        modern_bytes = f.read()
    check("openssl 3's default form (PBES2, AES) is unsupported, not a wrong password",
          code(lambda: session.createObject(import_template(modern_bytes, PASSWORD))) == PyKCS11.CKR_FUNCTION_FAILED)
    before = len(session.findObjects())
    session.createObject(import_template(pfx_bytes, PASSWORD))
    objects = session.findObjects()
    check("three objects", len(objects) == before + 3, "%d -> %d" % (before, len(objects)))
    session.createObject(import_template(pfx_bytes, PASSWORD))
    check("second import adds nothing", len(session.findObjects()) == len(objects))

    # OpenSSL keeps every character of a long password; so does the import.
    long_key, long_cert, long_pfx = (os.path.join(folder, n) for n in ("long.pem", "long-cert.pem", "long.p12"))
    run("openssl", "genrsa", "-out", long_key, "1024")
    run("openssl", "req", "-x509", "-new", "-key", long_key, "-subj", "/CN=Long Password", "-days", "30",
        "-out", long_cert)
    run("openssl", "pkcs12", "-export", "-legacy", "-in", long_cert, "-inkey", long_key, "-passout",
        "pass:" + LONG_PASSWORD, "-out", long_pfx)
    with open(long_pfx, "rb") as f:
        long_bytes = f.read()
    check("a 40-character password cut to 32 characters is the wrong password",
          code(lambda: session.createObject(import_template(long_bytes, LONG_PASSWORD[:32])))
          == PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID)
    session.createObject(import_template(long_bytes, LONG_PASSWORD, "Long Password"))
    check("openssl's file with a 40-character password imports its three objects",
          len(session.findObjects()) == len(objects) + 3)
    objects = session.findObjects()

    modulus = run("openssl", "rsa", "-in", key, "-noout", "-modulus").decode().strip().split("=", 1)[1]
    key_id = hashlib.sha1(bytes.fromhex(modulus)).digest()
    by_id = session.findObjects([(PyKCS11.CKA_ID, key_id)])
    classes = sorted(session.getAttributeValue(h, [PyKCS11.CKA_CLASS])[0] for h in by_id)
    check("key pair and certificate share the modulus digest as CKA_ID",
          classes == sorted([PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKO_CERTIFICATE]), str(classes))
    private = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, key_id)])
    check("private key is private",
          private and session.getAttributeValue(private[0], [PyKCS11.CKA_PRIVATE])[0] is True)
    session.logout()
    session.closeSession()
    del lib

    der = run("openssl", "x509", "-in", cert, "-outform", "der")
    token_cert = run("pkcs11-tool", "--module", module, "--slot", str(SLOT), "--read-object", "--type", "cert",
                     "--id", key_id.hex())
    check("pkcs11-tool reads the certificate openssl wrote", token_cert == der)
    listed = run("pkcs11-tool", "--module", module, "--slot", str(SLOT), "--login", "--pin", PIN,
                 "--list-objects").decode()
    check("pkcs11-tool lists the private key after login", "Private Key Object" in listed, listed)

    data = os.path.join(folder, "data.txt")
    signature = os.path.join(folder, "data.sig")
    with open(data, "wb") as f:
        f.write(b"signed by an imported key\n" * 7)
    run("pkcs11-tool", "--module", module, "--slot", str(SLOT), "--login", "--pin", PIN, "--sign", "-m",
        "SHA1-RSA-PKCS", "--id", key_id.hex(), "-i", data, "-o", signature)
    public = os.path.join(folder, "public.pem")
    with open(public, "wb") as f:
        f.write(run("openssl", "x509", "-in", cert, "-noout", "-pubkey"))
    verified = subprocess.run(["openssl", "dgst", "-sha1", "-verify", public, "-signature", signature, data],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check("openssl verifies the signature with the file's certificate", verified.returncode == 0,
          verified.stdout.decode())

    with open(trace, "rb") as f:
        text = f.read()
    check("trace written", b"C_CreateObject" in text)
    check("the import template is traced", b"0xffff0005" in text)
    for secret in (PASSWORD, LONG_PASSWORD):
        check("the password never reaches the trace",
              secret.encode() not in text and secret.encode().hex().encode() not in text.lower())
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
