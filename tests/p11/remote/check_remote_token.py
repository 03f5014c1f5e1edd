#!/usr/bin/python3
"""The remote token of the built module over the stub library, found in the
install folder: pkcs11-tool lists its slot and objects, signs with
SHA1-RSA-PKCS (verified by openssl; the stub saw the 35-byte DigestInfo) and
decrypts a block openssl enciphered; PyKCS11 decrypts one block twice with
one call of the stub; a library named by a path leaves the token not
present.

usage: check_remote_token.py MODULE STUB_LIBRARY"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from p11check import Checks, machine_root  # noqa: E402


def run(args, env):
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


def log_lines(path, prefix):
    if not os.path.exists(path):
        return []
    with open(path) as file:
        return [line.strip() for line in file if line.startswith(prefix)]


def make_keys(folder):
    config = os.path.join(folder, "openssl.cnf")
    with open(config, "w") as file:
        file.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = x\n"
                   "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
                   "[ee]\nbasicConstraints = CA:FALSE\n"
                   "keyUsage = digitalSignature, keyEncipherment, dataEncipherment\n")
    for n, subject, section in ((1, "/CN=Alice Remote", "ee"), (2, "/CN=Remote CA", "ca")):
        base = os.path.join(folder, str(n))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".pem",
                        "-subj", subject, "-config", config, "-extensions", section, "-days", "30",
                        "-outform", "DER", "-out", base + ".der"], check=True, capture_output=True)
    os.remove(os.path.join(folder, "2.pem"))
    public = os.path.join(folder, "public.pem")
    subprocess.run(["openssl", "pkey", "-in", os.path.join(folder, "1.pem"), "-pubout", "-out", public],
                   check=True, capture_output=True)
    return public


def main():
    module, stub = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp()
    keys, install = os.path.join(work, "keys"), os.path.join(work, "install")
    os.makedirs(keys)
    os.makedirs(install)
    shutil.copy(stub, install)
    name = os.path.basename(stub)
    public = make_keys(keys)
    log = os.path.join(work, "remote.log")
    base = ("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
            "[Install]\nDirectory=%s\n" % install)
    env = machine_root(base + "[Loaded Tokens]\n1=%s;server:7;alice\n" % name)
    os.makedirs(env["HOME"], exist_ok=True)
    env.update(VRN_TEST_REMOTE_DIR=keys, VRN_TEST_REMOTE_LOG=log)
    check = Checks()
    tool = ["pkcs11-tool", "--module", module, "--slot", "500"]

    rc, out = run(["pkcs11-tool", "--module", module, "-L"], env)
    check("slot 500 is the remote token of user alice",
          rc == 0 and "WPKI Slot 500" in out and "token label        : alice" in out
          and "WPKI Token" in out, out)

    rc, out = run(tool + ["-O"], env)
    check("two certificates, one key pair: the CA gives its certificate only",
          rc == 0 and out.count("Certificate Object") == 2 and out.count("Public Key Object") == 1
          and out.count("Private Key Object") == 1, out)

    data, signature = os.path.join(work, "data"), os.path.join(work, "data.sig")
    message = b"remote signature through pkcs11-tool\n"
    with open(data, "wb") as file:
        file.write(message)
    rc, out = run(tool + ["--sign", "-m", "SHA1-RSA-PKCS", "--id", "01", "-i", data, "-o", signature], env)
    check("pkcs11-tool signs with SHA1-RSA-PKCS", rc == 0, out)
    rc, out = run(["openssl", "dgst", "-sha1", "-verify", public, "-signature", signature, data], env)
    check("openssl verifies the signature", rc == 0 and "Verified OK" in out, out)
    digest_info = "3021300906052b0e03021a05000414" + hashlib.sha1(message).hexdigest()
    signs = log_lines(log, "sign ")
    check("the stub signed the 35-byte DigestInfo", signs == ["sign 1 35 " + digest_info], str(signs))

    secret, block, plain = (os.path.join(work, n) for n in ("secret", "secret.enc", "secret.out"))
    with open(secret, "wb") as file:
        file.write(b"a secret of 24 bytes....")
    subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", public, "-in", secret, "-out", block],
                   check=True, capture_output=True)
    rc, out = run(tool + ["--decrypt", "-m", "RSA-PKCS", "--id", "01", "-i", block, "-o", plain], env)
    with open(plain, "rb") if os.path.exists(plain) else open(os.devnull, "rb") as file:
        recovered = file.read()
    check("pkcs11-tool decrypts the block openssl enciphered", rc == 0 and recovered == b"a secret of 24 bytes....",
          out + repr(recovered))

    # One process, one cache: two decryptions of one block, one call.
    for key, value in env.items():
        os.environ[key] = value
    os.environ.pop("XDG_CONFIG_HOME", None)
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(500, PyKCS11.CKF_SERIAL_SESSION)
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (1,))])[0]
    with open(block, "rb") as file:
        encrypted = file.read()
    before = len(log_lines(log, "decrypt "))
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)
    first = bytes(session.decrypt(key, encrypted, mechanism))
    second = bytes(session.decrypt(key, encrypted, mechanism))
    calls = log_lines(log, "decrypt ")[before:]
    check("two decryptions of one block: one call of the stub, both of the secret's length",
          len(calls) == 1 and first == second == b"a secret of 24 bytes....", "%s %r %r" % (calls, first, second))
    session.closeSession()
    lib = None

    env = machine_root(base + "[Loaded Tokens]\n1=%s;server:7;alice\n" % os.path.join(install, name))
    os.makedirs(env["HOME"], exist_ok=True)
    env.update(VRN_TEST_REMOTE_DIR=keys, VRN_TEST_REMOTE_LOG=log)
    inits = len(log_lines(log, "init "))
    rc, out = run(["pkcs11-tool", "--module", module, "-L"], env)
    check("a library named by a path is refused: the slot stays, without a token",
          "WPKI Slot 500" in out and "token label" not in out and len(log_lines(log, "init ")) == inits, out)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
