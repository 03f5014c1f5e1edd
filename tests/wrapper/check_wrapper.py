#!/usr/bin/python3
"""The client wrapper as a program of the suite sees its module: over
SoftHSM2 (signature check off) it answers as pkcs11-tool does and signs
what openssl verifies; over the signed test build (check on) likewise; and
-signlibrary through a SoftHSM2 token writes exactly what openssl makes
over the digest Python computes.
usage: check_wrapper.py <vrnxwrapper> <vrnp11.so> <vrnp11xtest.so> <signlib> <key folder>"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "pin-5f3a9c"
SO_PIN = "so-77310942"
MARKER = b"S" * 8 + b":"
PROGRAM = MODULE = TEST_MODULE = SIGNLIB = KEYS = None
CLASSES = {"Data object": 0, "Certificate Object": 1, "Public Key Object": 2, "Private Key Object": 3}


def run(command, env, **kw):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=120, **kw)


def pkcs11_tool_view(module, env, slots):
    """Slots, tokens and objects as pkcs11-tool prints them (no login)."""
    listing = run(["pkcs11-tool", "--module", module, "-L"], env).stdout
    view = {"slots": [int(h, 16) for h in re.findall(r"^Slot \d+ \(0x([0-9a-f]+)\)", listing, re.M)]}
    tokens = {}
    for block in re.split(r"^Slot ", listing, flags=re.M)[1:]:
        slot = int(re.match(r"\d+ \(0x([0-9a-f]+)\)", block).group(1), 16)
        label = re.search(r"token label\s*: (.*)", block)
        if label:
            tokens[slot] = (label.group(1).strip(), re.search(r"serial num\s*: (.*)", block).group(1).strip())
    view["tokens"] = tokens
    objects = set()
    for slot in slots:
        text = run(["pkcs11-tool", "--module", module, "--slot", str(slot), "-O"], env).stdout
        kind = label = None
        for line in text.splitlines() + ["Data object"]:
            head = [name for name in CLASSES if line.startswith(name)]
            if head:
                if kind is not None:
                    objects.add((slot, kind, label or "", identifier))
                kind, label, identifier = CLASSES[head[0]], None, ""
            elif line.strip().startswith("label:"):
                label = line.split(":", 1)[1].strip()
                if kind == CLASSES["Data object"]:
                    label = label[1:-1]  # quoted for data objects
            elif line.strip().startswith("ID:"):
                identifier = line.split(":", 1)[1].strip()
    view["objects"] = objects
    return view


def wrapper_view(env, unchecked):
    result = run([PROGRAM] + (["--unchecked"] if unchecked else []) + ["list"], env)
    assert result.returncode == 0, result.stdout + result.stderr
    view = {"slots": [], "tokens": {}, "objects": set()}
    for line in result.stdout.splitlines():
        word = line.split(" ")
        if word[0] == "slot":
            view["slots"].append(int(word[1]))
        elif word[0] == "token":
            fields = dict(re.findall(r"(\w+)=(.*?)(?= \w+=|$)", line))
            view["tokens"][int(word[1])] = (fields["label"], fields["serial"])
        elif word[0] == "object":
            fields = dict(re.findall(r"(\w+)=(.*?)(?= \w+=|$)", line))
            view["objects"].add((int(word[1]), int(fields["class"]), fields["label"], fields["id"]))
    return view


class WrapperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="wrapper-")
        root = cls.root
        os.makedirs(os.path.join(root, "tokens"))
        conf = os.path.join(root, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % os.path.join(root, "tokens"))
        env = dict(os.environ, SOFTHSM2_CONF=conf, VRN_ROOT=os.path.join(root, "machine"),
                   HOME=os.path.join(root, "home"))
        env.pop("XDG_CONFIG_HOME", None)
        cls.env = env
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "signer", "--pin", PIN, "--so-pin",
                        SO_PIN], env=env, check=True, capture_output=True)
        key = os.path.join(KEYS, "dev-key-1.pem")
        for kind, extra in (("privkey", []), ("pubkey", ["-pubout"])):
            der = os.path.join(root, kind + ".der")
            subprocess.run(["openssl", "pkey", "-in", key, "-outform", "DER", "-out", der] + extra, check=True)
            subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--login", "--pin", PIN, "--write-object", der,
                            "--type", kind, "--id", "01", "--label", "signer"], env=env, check=True,
                           capture_output=True)
        cls.trace = os.path.join(root, "trace.txt")
        cls.lib = os.path.join(root, "lib")
        os.makedirs(cls.lib)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def use(self, module, extra=""):
        link = os.path.join(self.lib, "vrnp11.so")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(module, link)
        machine = os.path.join(self.root, "machine", "etc", "vrn")
        os.makedirs(machine, exist_ok=True)
        with open(os.path.join(machine, "vrn.ini"), "w") as f:
            f.write("[Install]\nDirectory=%s/\n[Smart Card Reader]\nDetect=0\n"
                    "[Trace]\nFile=%s\n%s" % (self.lib, self.trace, extra))

    def test_over_softhsm_the_wrapper_answers_as_pkcs11_tool(self):
        self.use(SOFTHSM)
        ours = wrapper_view(self.env, unchecked=True)
        theirs = pkcs11_tool_view(SOFTHSM, self.env, list(ours["tokens"]))
        self.assertEqual(ours["slots"], theirs["slots"])
        self.assertEqual(ours["tokens"], theirs["tokens"])
        self.assertEqual(ours["objects"], theirs["objects"])
        self.assertTrue(any(o[2] == "signer" for o in ours["objects"]))
        # Checked, SoftHSM2 is not one of ours and is refused.
        result = run([PROGRAM, "list"], self.env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("initialize 48", result.stdout)

    def test_over_softhsm_a_signature_made_through_the_wrapper_verifies_with_openssl(self):
        self.use(SOFTHSM)
        slot = next(iter(wrapper_view(self.env, unchecked=True)["tokens"]))
        data = os.path.join(self.root, "data.txt")
        with open(data, "wb") as f:
            f.write(b"sign me through the wrapper\n" * 40)
        signature = os.path.join(self.root, "data.sig")
        result = run([PROGRAM, "--unchecked", "sign", str(slot), PIN, "01", data, signature], self.env)
        self.assertEqual(result.returncode, 0, result.stdout)
        public = os.path.join(self.root, "public.pem")
        subprocess.run(["openssl", "pkey", "-in", os.path.join(KEYS, "dev-key-1.pem"), "-pubout", "-out", public],
                       check=True)
        verify = run(["openssl", "dgst", "-sha1", "-verify", public, "-signature", signature, data], self.env)
        self.assertEqual(verify.stdout.strip(), "Verified OK")

    def test_sign_takes_a_token_logged_in_already_as_logged_in(self):
        # C_Login answers CKR_OK on a fresh session, CKR_USER_ALREADY_LOGGED_IN
        # when the token is logged in already (here by this process's kept
        # session; under single sign-on by another process): both sign.
        self.use(SOFTHSM)
        slot = next(iter(wrapper_view(self.env, unchecked=True)["tokens"]))
        data = os.path.join(self.root, "table.txt")
        with open(data, "wb") as f:
            f.write(b"signed after either answer of C_Login\n")
        public = os.path.join(self.root, "table-public.pem")
        subprocess.run(["openssl", "pkey", "-in", os.path.join(KEYS, "dev-key-1.pem"), "-pubout", "-out", public],
                       check=True)
        # Before: the lines that run first and their answers (a new session
        # of a logged-in token is in state 1, CKS_RO_USER_FUNCTIONS).
        cases = (("CKR_OK", [], []),
                 ("CKR_USER_ALREADY_LOGGED_IN", ["login %d %s" % (slot, PIN), "state %d" % slot], ["0 0", "0 1"]))
        for answer, before, answers in cases:
            with self.subTest(answer=answer):
                signature = os.path.join(self.root, "table-%s.sig" % answer)
                script = before + ["sign %d %s 01 %s %s" % (slot, PIN, data, signature), "quit"]
                result = run([PROGRAM, "--unchecked", "repl"], self.env, input="\n".join(script) + "\n")
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0], "initialize 0", result.stdout)
                self.assertEqual(lines[1:1 + len(answers)], answers, "the token was not logged in first")
                self.assertEqual(lines[-1], "0", result.stdout)
                verify = run(["openssl", "dgst", "-sha1", "-verify", public, "-signature", signature, data], self.env)
                self.assertEqual(verify.stdout.strip(), "Verified OK")

    def test_over_the_signed_test_build_the_checked_wrapper_answers_as_pkcs11_tool(self):
        self.use(TEST_MODULE, "[Pkcs11]\nInsertEmptySlots=0\n[Test Tokens]\n1=Alpha,1234,87654321,seed\n")
        ours = wrapper_view(self.env, unchecked=False)
        theirs = pkcs11_tool_view(TEST_MODULE, self.env, list(ours["tokens"]))
        self.assertEqual(ours["slots"], theirs["slots"])
        self.assertEqual(ours["tokens"], theirs["tokens"])
        self.assertEqual(ours["objects"], theirs["objects"])
        self.assertIn(200, ours["tokens"])

    def test_signlibrary_writes_what_openssl_makes_over_the_python_digest(self):
        self.use(SOFTHSM)
        target = os.path.join(self.root, "target.so")
        shutil.copyfile(MODULE, target)
        with open(target, "rb") as f:
            data = bytearray(f.read())
        at = data.find(MARKER) + len(MARKER)
        data[at:at + 128] = b"\0" + b"\xff" * 127  # back to the unsigned slot
        with open(target, "wb") as f:
            f.write(data)
        self.assertNotEqual(run([SIGNLIB, "verify", target], self.env).returncode, 0)
        result = run([PROGRAM, "-signlibrary", target, PIN], self.env)
        self.assertEqual(result.stdout.strip(), "0", result.stderr)
        with open(target, "rb") as f:
            signed = f.read()
        digest = hashlib.sha1(signed[:at] + signed[at + 128:]).digest()
        digest_file = os.path.join(self.root, "digest.bin")
        with open(digest_file, "wb") as f:
            f.write(digest)
        expected = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", os.path.join(KEYS, "dev-key-1.pem"),
                                   "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", digest_file],
                                  check=True, capture_output=True).stdout
        self.assertEqual(signed[at:at + 128], expected)
        self.assertEqual(signed[:at] + signed[at + 128:], bytes(data[:at] + data[at + 128:]))
        self.assertEqual(run([SIGNLIB, "verify", target], self.env).returncode, 0)
        # Without a PIN and no prompt to ask, the key is not found.
        result = run([PROGRAM, "-signlibrary", target], self.env)
        self.assertEqual(result.stdout.strip(), "48")
        # With a PIN prompt the PIN is asked for on the token that holds the key.
        with open(target, "wb") as f:
            f.write(data)
        result = run([PROGRAM, "--prompt", PIN, "-signlibrary", target], self.env)
        self.assertEqual(result.stdout.split("\n")[-2], "0", result.stdout)
        self.assertIn("prompt slot", result.stdout)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), signed)
        with open(self.trace) as f:
            trace = f.read()
        self.assertIn("Signature - Failed to find private key", trace)
        self.assertNotIn(PIN, trace)


if __name__ == "__main__":
    PROGRAM, MODULE, TEST_MODULE, SIGNLIB, KEYS = map(os.path.abspath, sys.argv[1:6])
    del sys.argv[1:6]
    unittest.main(verbosity=2)
