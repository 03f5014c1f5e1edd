#!/usr/bin/python3
"""The soft token's info object read and rewritten through the client
wrapper, checked with pkcs11-tool's reading of the value.

usage: check_vsc.py PROGRAM MODULE"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "p11"))
from p11check import Checks, register_soft_tokens  # noqa: E402


def main():
    program, module = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    root = tempfile.mkdtemp()
    lib = os.path.join(root, "lib")
    os.makedirs(lib)
    os.symlink(module, os.path.join(lib, "vrnp11.so"))
    machine = os.path.join(root, "machine", "etc", "vrn")
    os.makedirs(machine)
    path = os.path.join(root, "tokens", "Büro.tkn")
    with open(os.path.join(machine, "vrn.ini"), "w") as f:
        f.write("[Install]\nDirectory=%s/\n[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                "[PCSC]\nEnable=0\n[Soft Tokens]\n1=%s\nPinMinLen=4\nPinMaxLen=12\nPinType=3\n" % (lib, path))
    register_soft_tokens(open(os.path.join(machine, "vrn.ini")).read())
    env = dict(os.environ, VRN_ROOT=os.path.join(root, "machine"), HOME=os.path.join(root, "home"))
    env.pop("XDG_CONFIG_HOME", None)
    os.makedirs(env["HOME"])
    check = Checks()

    def run(*args):
        done = subprocess.run([program] + list(args), env=env, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout

    def value():
        done = subprocess.run(["pkcs11-tool", "--module", module, "--slot", "100", "--read-object", "--type",
                               "data", "--label", "Soft Token Info"], env=env, capture_output=True, timeout=60)
        return done.stdout

    rc, out = run("read", "100")
    check("the new token's entry: its path, the name from the file name, a clear flag",
          rc == 0 and out == "path=%s\nname=Büro\nflag=0\n" % path, out)
    check("the value holds the configured limits and type", value() == b"\x04\x0c\x03" + "Büro".encode(),
          repr(value()))
    rc, out = run("write", "100", "Ö" + "x" * 39, "0")
    stored = value()
    check("a 40-character name is cut to 32 bytes on a character boundary, the policy bytes kept",
          rc == 0 and stored == b"\x04\x0c\x03" + ("Ö" + "x" * 30).encode(), repr(stored))
    rc, out = run("read", "100")
    check("and reads back", rc == 0 and "name=Ö" + "x" * 30 + "\n" in out, out)
    rc, out = run("write", "100", "Name", "1")
    check("setting the log-out bit needs the user's login (policy byte)", rc != 0 and value()[2] == 3,
          repr(value()))
    rc, out = run("read", "101")
    check("a slot without a token gives no entry", rc != 0)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
