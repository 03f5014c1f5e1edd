"""File decryption ("-decrypt") through a real process: data enveloped by
openssl to the certificate of a soft-token key is decrypted with the PIN
given on standard input and compared with the plain file; the output goes
beside the file without the extension of its own name (a dot in a folder's
name is no extension), a file without one is overwritten in place, a wrong
PIN or a missing file writes nothing, an option inside a path is no option,
and no trace line shows the PIN.

    check_decrypt.py BUILD
"""
import filecmp
import os
import shutil
import subprocess
import sys

from mainbench import Bench, Checks

PIN = "Zq81wK"


def make_token_certificate(bench):
    """A key pair on the soft token (the first login sets the PIN) and a
    self-signed certificate for it, made by openssl through the token."""
    tool = ["pkcs11-tool", "--module", bench.module, "--slot", "100"]
    env = bench.env()
    subprocess.run(tool + ["--login", "--pin", PIN, "--keypairgen", "--key-type", "rsa:2048", "--id", "01",
                           "--label", "mail"], env=env, check=True, capture_output=True)
    config = os.path.join(bench.root, "openssl.cnf")
    with open(config, "w") as f:
        f.write("openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n[pkcs11]\n"
                "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so\nMODULE_PATH = %s\n" % bench.module)
    der = os.path.join(bench.root, "cert.der")
    subprocess.run(["openssl", "req", "-new", "-x509", "-days", "30", "-engine", "pkcs11", "-keyform", "engine",
                    "-key", "pkcs11:token=mail;object=mail;type=private;pin-value=%s" % PIN,
                    "-subj", "/O=Test Org/CN=Mail User", "-outform", "DER", "-out", der],
                   env=dict(env, OPENSSL_CONF=config), check=True, capture_output=True)
    subprocess.run(tool + ["--login", "--pin", PIN, "--write-object", der, "--type", "cert", "--id", "01",
                           "--label", "mail"], env=env, check=True, capture_output=True)
    pem = os.path.join(bench.root, "cert.pem")
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", der, "-out", pem], check=True)
    return der, pem


def envelop(plain, pem, out):
    subprocess.run(["openssl", "cms", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in", plain, "-out", out,
                    pem], check=True, capture_output=True)


def main(build):
    check = Checks()
    bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/mail.tkn\n")
    der, pem = make_token_certificate(bench)
    host = os.path.join(build, "tests", "main", "vrnxdecrypt")
    plain = os.path.join(bench.root, "plain.bin")
    with open(plain, "wb") as f:
        f.write(os.urandom(3000) + b"the end\n")
    folder = os.path.join(bench.work, "dir.x")
    os.makedirs(folder)
    envelop(plain, pem, os.path.join(folder, "secret.p7m"))

    def decrypt(arguments, pin=PIN + "\n"):
        return subprocess.run([host, der, "100", "-decrypt " + arguments], input=pin, env=bench.env(),
                              cwd=bench.work, capture_output=True, text=True, timeout=120)

    result = decrypt("-f dir.x/secret.p7m -p -")
    target = os.path.join(folder, "secret")
    check("dir.x/secret.p7m decrypts to dir.x/secret, equal to the plain file",
          result.returncode == 0 and os.path.exists(target) and filecmp.cmp(target, plain, shallow=False),
          result.stderr + "\n".join(bench.trace_lines()))
    check("nothing is written as dir", sorted(os.listdir(bench.work)) == ["dir.x"] and
          sorted(os.listdir(folder)) == ["secret", "secret.p7m"], str(os.listdir(bench.work)))

    shutil.copy(os.path.join(folder, "secret.p7m"), target)
    result = decrypt("-f dir.x/secret -p -")
    check("dir.x/secret, without a dot in its name, is overwritten with its plain text",
          filecmp.cmp(target, plain, shallow=False) and not os.path.exists(os.path.join(bench.work, "dir")),
          result.stderr)

    os.makedirs(os.path.join(bench.work, "a-p"))
    envelop(plain, pem, os.path.join(bench.work, "a-p", "x.p7m"))
    result = decrypt("-f a-p/x.p7m -p -")
    check("\"-p\" inside a path is no option", filecmp.cmp(os.path.join(bench.work, "a-p", "x"), plain,
                                                          shallow=False), result.stderr)

    envelop(plain, pem, os.path.join(folder, "other.p7m"))
    decrypt("-f dir.x/other.p7m -p -", pin="0000\n")
    check("a wrong PIN writes nothing", not os.path.exists(os.path.join(folder, "other")))
    decrypt("-f dir.x/missing.p7m -p -")
    check("a missing file writes nothing", not os.path.exists(os.path.join(folder, "missing")))

    # The real host program has no key provider for the certificate.
    result = bench.vrn_command("-decrypt -f dir.x/other.p7m -p -", input=PIN + "\n")
    check("vrn without a key provider for the recipient writes nothing",
          result.returncode == 0 and not os.path.exists(os.path.join(folder, "other")), result.stderr)

    trace = open(bench.trace).read()
    check("the command trace leaves the PIN out",
          "Admin - Command: '-decrypt -f dir.x/secret.p7m -p '" in trace and PIN not in trace and "0000" not in trace,
          trace)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
