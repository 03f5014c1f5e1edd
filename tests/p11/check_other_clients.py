"""GnuTLS's p11tool and NSS's modutil load the module, list its slots and
tokens and finish: on the shipped module and on the test build with a test
token. The module's placeholders (the padded empty slots, a soft token
whose file is missing) hold no token: p11tool, pkcs11-tool -T and p11-kit
(its module file in a user's own configuration) list only real tokens."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from p11check import Checks, machine_root, nobody_reaches

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
BLANK_URI = "pkcs11:model=;manufacturer=;serial=;token="


def run(env, *arguments):
    try:
        result = subprocess.run(list(arguments), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return -1, "timed out"
    return result.returncode, result.stdout + result.stderr


def environment(config):
    env = machine_root(config)
    os.makedirs(env["HOME"], exist_ok=True)
    return env


def nss_database(env):
    folder = tempfile.mkdtemp()
    rc, out = run(env, "certutil", "-N", "-d", "sql:" + folder, "--empty-password")
    return "sql:" + folder, rc == 0, out


def p11_kit_tokens(listing, name):
    """The token lines of one module in p11-kit list-modules."""
    tokens, inside = [], False
    for line in listing.splitlines():
        if not line.startswith(" "):
            inside = line.startswith(name + ":")
        elif inside and line.strip().startswith("token:"):
            tokens.append(line.split(":", 1)[1].strip())
    return tokens


def check_p11_kit(check, module):
    """p11-kit reads a user's module files only in programs that run neither
    as root nor setuid: list-modules runs as nobody, with a home of its own
    where vrn.module names the module and the suite's user file holds a
    soft token and a soft token whose file is missing."""
    if shutil.which("p11-kit") is None or shutil.which("setpriv") is None:
        print("skipped: p11-kit list-modules (p11-kit or setpriv missing)")
        return
    if os.geteuid() != 0 or not nobody_reaches(module):
        print("skipped: p11-kit list-modules as nobody (not root, or nobody cannot read %s)" % module)
        return
    home = tempfile.mkdtemp()
    os.chmod(home, 0o755)
    tokens = os.path.join(home, ".config", "vrn", "tokens")
    os.makedirs(tokens)
    os.makedirs(os.path.join(home, ".config", "pkcs11", "modules"))
    with open(os.path.join(home, ".config", "pkcs11", "modules", "vrn.module"), "w") as f:
        f.write("module: %s\n" % module)
    with open(os.path.join(home, ".config", "vrn", "vrn.ini"), "w") as f:
        f.write("[Smart Card Reader]\nDetect=0\n[Soft Tokens]\n1=%s/mine.tkn\n2=%s/missing.tkn\n" % (tokens, tokens))
    open(os.path.join(tokens, "mine.tkn"), "w").close()
    for folder, _, files in os.walk(home):
        os.chown(folder, 65534, 65534)
        for name in files:
            os.chown(os.path.join(folder, name), 65534, 65534)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "VRN_ROOT": os.path.join(home, "machine")}
    rc, out = run(env, *NOBODY, "p11-kit", "list-modules")
    found = p11_kit_tokens(out, "vrn")
    check("p11-kit list-modules lists the module from the user's module file", rc == 0 and "\nvrn: " in "\n" + out, out)
    check("p11-kit lists the soft token and nothing for the empty slots or the missing file",
          len(found) == 1 and found[0] != "", "%s\n%s" % (found, out))
    rc, out = run(env, *NOBODY, "p11tool", "--list-tokens")
    check("p11tool through p11-kit shows no blank token URI", rc == 0 and BLANK_URI not in out, out)
    shutil.rmtree(home, ignore_errors=True)


def main(module, test_module):
    check = Checks()
    plain = environment("[Smart Card Reader]\nDetect=0\n")
    tokens = environment("[Pkcs11]\nInsertEmptySlots=1\n[Smart Card Reader]\nDetect=0\n"
                         "[Test Tokens]\n1=Alpha,1234,87654321,seed\n")

    rc, out = run(plain, "p11tool", "--provider", module, "--list-tokens")
    check("p11tool lists no token in the empty slots", rc == 0 and "Token 0:" not in out and BLANK_URI not in out,
          out)
    rc, out = run(plain, "pkcs11-tool", "--module", module, "-L")
    check("pkcs11-tool -L still lists the six empty slots, each without a token",
          rc == 0 and out.count("Empty Slot") == 6 and out.count("(empty)") == 6, out)
    rc, out = run(plain, "pkcs11-tool", "--module", module, "-T")
    check("pkcs11-tool -T lists no slot with a token", "No slots." in out and "Empty Slot" not in out, out)
    check_p11_kit(check, module)

    rc, out = run(tokens, "p11tool", "--provider", test_module, "--list-tokens")
    check("p11tool lists the test token", rc == 0 and re.search(r"Label: Alpha\n", out) is not None and
          "Requires login" in out and "serial=200;token=Alpha" in out, out)
    rc, out = run(tokens, "p11tool", "--provider", test_module, "--list-all", "pkcs11:token=Alpha")
    check("p11tool without login sees the public object only",
          rc == 0 and "Label: Public Data" in out and "Private Data" not in out, out)
    rc, out = run(tokens, "p11tool", "--provider", test_module, "--login", "--set-pin=1234", "--list-all",
                  "pkcs11:token=Alpha")
    check("p11tool after login sees both", rc == 0 and "Label: Private Data" in out, out)

    for what, env, library, expected in (("shipped module", plain, module, r"slots: 6 slots attached"),
                                         ("test build", tokens, test_module, r"slots: 2 slots attached")):
        database, made, out = nss_database(env)
        check("NSS database for the %s" % what, made, out)
        rc, out = run(env, "modutil", "-dbdir", database, "-add", "vrn", "-libfile", library, "-force")
        check("modutil adds the %s" % what, rc == 0 and 'Module "vrn" added' in out, out)
        rc, out = run(env, "modutil", "-dbdir", database, "-list")
        check("modutil lists the %s loaded with its slots" % what,
              rc == 0 and re.search(expected, out) is not None and "status: loaded" in out and
              "library-version=4.4" in out, out)
        if library == test_module:
            # modutil ends with an error for a slot without a token, as for a
            # reader without a card: the empty slot is one.
            rc, out = run(env, "modutil", "-dbdir", database, "-list", "vrn")
            check("modutil shows the test token", re.search(r"Token Name: Alpha\s", out) is not None and
                  "PKCS #11 Version 2.11" in out and "Login required" in out, out)
            check("modutil shows the empty slot without a token",
                  re.search(r"Slot: Empty Slot\n(.*\n)*?\s*Status: DISABLED \(token not present\)", out) is not None,
                  out)

    return check.result()


if __name__ == "__main__":
    # p11-kit loads only modules named by a full path.
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
