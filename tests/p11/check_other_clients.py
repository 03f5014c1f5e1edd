"""GnuTLS's p11tool and NSS's modutil load the module, list its slots and
tokens and finish: on the shipped module and on the test build with a test
token."""
import os
import re
import subprocess
import sys
import tempfile

from p11check import Checks, machine_root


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


def main(module, test_module):
    check = Checks()
    plain = environment("[Smart Card Reader]\nDetect=0\n")
    tokens = environment("[Pkcs11]\nInsertEmptySlots=1\n[Smart Card Reader]\nDetect=0\n"
                         "[Test Tokens]\n1=Alpha,1234,87654321,seed\n")

    rc, out = run(plain, "p11tool", "--provider", module, "--list-tokens")
    check("p11tool lists the empty slots' tokens", rc == 0 and "Token 0:" in out, out)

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
            rc, out = run(env, "modutil", "-dbdir", database, "-list", "vrn")
            check("modutil shows the test token", rc == 0 and re.search(r"Token Name: Alpha\s", out) is not None and
                  "PKCS #11 Version 2.11" in out and "Login required" in out, out)

    return check.result()


if __name__ == "__main__":
    # p11-kit loads only modules named by a full path.
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
