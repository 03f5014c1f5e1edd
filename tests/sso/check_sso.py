#!/usr/bin/python3
"""Single sign-on between real processes over SoftHSM2: programs of the
suite (copies of the wrapper program under a private prefix, so each run
has its own shared-memory names) answer through the server as they do
directly, a login in one process serves another, no PIN stays in the
block, a killed server is noticed at once and replaced, and objects of
another user are refused.
usage: check_sso.py <vrnxwrapper> <key folder>"""
import mmap
import os
import pwd
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "pin-93e1c7"
SO_PIN = "so-55012377"
PROGRAM = KEYS = None


def run(command, env, **kw):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=120, **kw)


class Repl:
    """A program of the suite in its interactive mode."""

    def __init__(self, program, env, prefix_command=()):
        self.process = subprocess.Popen(list(prefix_command) + [program, "--unchecked", "repl"], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.first = self.process.stdout.readline().strip()

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.close()
                self.process.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass


class SsoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="sso-")
        # A prefix of our own: no x, no p11/plg/csp, not "np".
        cls.prefix = "s%06d" % random.randrange(10 ** 6)
        os.chmod(cls.root, 0o755)
        root = cls.root
        os.makedirs(os.path.join(root, "tokens"))
        conf = os.path.join(root, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % os.path.join(root, "tokens"))
        cls.env = dict(os.environ, SOFTHSM2_CONF=conf, VRN_ROOT=os.path.join(root, "machine"),
                       HOME=os.path.join(root, "home"))
        cls.env.pop("XDG_CONFIG_HOME", None)
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "signer", "--pin", PIN, "--so-pin",
                        SO_PIN], env=cls.env, check=True, capture_output=True)
        key = os.path.join(KEYS, "dev-key-1.pem")
        for kind, extra in (("privkey", []), ("pubkey", ["-pubout"])):
            der = os.path.join(root, kind + ".der")
            subprocess.run(["openssl", "pkey", "-in", key, "-outform", "DER", "-out", der] + extra, check=True)
            subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--login", "--pin", PIN, "--write-object", der,
                            "--type", kind, "--id", "01", "--label", "signer"], env=cls.env, check=True,
                           capture_output=True)
        bin_folder = os.path.join(root, "bin")
        os.makedirs(bin_folder)
        cls.server = os.path.join(bin_folder, cls.prefix + "xserver")
        cls.client = os.path.join(bin_folder, cls.prefix + "xclient")
        for copy in (cls.server, cls.client):
            shutil.copy2(PROGRAM, copy)
        # The single-sign-on module's presence beside the programs switches
        # the channel on.
        open(os.path.join(bin_folder, cls.prefix + "xsso.so"), "w").close()
        lib = os.path.join(root, "lib")
        os.makedirs(lib)
        os.symlink(SOFTHSM, os.path.join(lib, cls.prefix + "p11.so"))
        cls.trace = os.path.join(root, "trace.txt")
        cls.configure(1)
        slots = run([cls.client, "--unchecked", "repl"], cls.env, input="slots\n").stdout.splitlines()[1].split()
        cls.slot = None
        for slot in slots[1:]:
            out = run([cls.client, "--unchecked", "repl"], cls.env, input="tokeninfo %s\n" % slot).stdout
            if "label=signer" in out:
                cls.slot = slot
        assert cls.slot is not None

    @classmethod
    def configure(cls, single_sign_on):
        machine = os.path.join(cls.root, "machine", "etc", cls.prefix)
        os.makedirs(machine, exist_ok=True)
        with open(os.path.join(machine, cls.prefix + ".ini"), "w") as f:
            f.write("[Install]\nDirectory=%s/lib/\n[Smart Card Reader]\nDetect=0\n[Trace]\nFile=%s\n"
                    "[CSP]\nSingleSignOn=%d\nSingleSignOnServer=%sxserver\n"
                    % (cls.root, cls.trace, single_sign_on, cls.prefix))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)
        for name in os.listdir("/dev/shm"):
            if name.startswith(cls.prefix + "-"):
                os.unlink(os.path.join("/dev/shm", name))

    def setUp(self):
        self.configure(1)
        self.repls = []

    def tearDown(self):
        for repl in self.repls:
            repl.close()

    def start(self, program, prefix_command=()):
        repl = Repl(program, self.env, prefix_command)
        self.repls.append(repl)
        self.assertEqual(repl.first, "initialize 0")
        return repl

    def shm(self, word):
        return "/dev/shm/%s-%d-%s" % (self.prefix, os.geteuid(), word)

    def test_a_client_answers_through_the_server_as_the_module_does_directly(self):
        self.configure(0)
        direct_list = run([self.client, "--unchecked", "list"], self.env).stdout
        direct = self.start(self.client)
        self.assertEqual(direct.ask("role"), "direct")
        direct_info = direct.ask("tokeninfo " + self.slot)
        direct_probe = direct.ask("probe %s %s 01" % (self.slot, PIN))
        direct.close()
        self.configure(1)
        server = self.start(self.server)
        self.assertEqual(server.ask("role"), "server")
        client = self.start(self.client)
        self.assertEqual(client.ask("role"), "client")
        self.assertEqual(client.ask("tokeninfo " + self.slot), direct_info)
        # Size queries, too small buffers and a sensitive value answer alike.
        probe = "probe %s %s 01" % (self.slot, PIN)
        self.assertEqual(client.ask(probe), direct_probe)
        for part in ("found=1 ", "attributes=11 ", "label=6:signer ", "exponent=ffffffffffffffff ",
                     "modulus=128/ffffffffffffffff ", "init=0 ", "query=0:128 ", "small=150:128"):
            self.assertIn(part, direct_probe)
        self.assertIn("label=signer", direct_info)
        self.assertEqual(run([self.client, "--unchecked", "list"], self.env).stdout, direct_list)
        self.assertIn("label=signer", direct_list)
        # A second candidate finds the server and becomes a client.
        self.assertEqual(self.start(self.server).ask("role"), "client")

        data = os.path.join(self.root, "data.txt")
        with open(data, "wb") as f:
            f.write(b"signed over single sign-on\n" * 30)
        signatures = {}
        for mode, single_sign_on in (("sso", 1), ("direct", 0)):
            self.configure(single_sign_on)
            signature = os.path.join(self.root, mode + ".sig")
            result = run([self.client, "--unchecked", "sign", self.slot, PIN, "01", data, signature], self.env)
            self.assertEqual(result.returncode, 0, mode)
            with open(signature, "rb") as f:
                signatures[mode] = f.read()
        self.assertEqual(signatures["sso"], signatures["direct"])
        public = os.path.join(self.root, "public.pem")
        subprocess.run(["openssl", "pkey", "-in", os.path.join(KEYS, "dev-key-1.pem"), "-pubout", "-out", public],
                       check=True)
        verify = run(["openssl", "dgst", "-sha1", "-verify", public, "-signature",
                      os.path.join(self.root, "sso.sig"), data], self.env)
        self.assertEqual(verify.stdout.strip(), "Verified OK")
        with open(self.trace) as f:
            trace = f.read()
        self.assertIn("Wrapper Pkcs11 - Loaded SingleSignOn server (/%s-%d-FileMap)" % (self.prefix, os.geteuid()),
                      trace)
        self.assertIn("Wrapper Pkcs11 - SingleSignOn server loaded", trace)
        self.assertNotIn(PIN, trace)

    def test_a_login_in_one_process_serves_another_and_leaves_no_pin_in_the_block(self):
        server = self.start(self.server)
        self.assertEqual(server.ask("role"), "server")
        first = self.start(self.client)
        second = self.start(self.client)
        # CKS_RO_PUBLIC_SESSION before, CKS_RO_USER_FUNCTIONS after the login.
        self.assertEqual(second.ask("state " + self.slot), "0 0")
        self.assertEqual(first.ask("login %s %s" % (self.slot, PIN)), "0 0")
        self.assertEqual(second.ask("state " + self.slot), "0 1")
        with open(self.shm("FileMap"), "rb") as f:
            block = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            self.assertEqual(len(block), 65536)
            self.assertEqual(block.find(PIN.encode()), -1)
            block.close()
        for word in ("FileMap", "Ctl"):
            st = os.stat(self.shm(word))
            self.assertEqual(st.st_mode & 0o7777, 0o600, word)
            self.assertEqual(st.st_uid, os.geteuid(), word)

    def test_a_killed_server_is_noticed_at_once_and_a_new_candidate_serves(self):
        server = self.start(self.server)
        self.assertEqual(server.ask("role"), "server")
        client = self.start(self.client)
        self.assertTrue(client.ask("slots").startswith("0 "))
        server.process.send_signal(signal.SIGKILL)
        server.process.wait()
        # The reply bound is ten minutes; the answer comes at once.
        self.assertEqual(client.ask("slots"), "5")
        self.assertEqual(client.ask("slots"), "5")
        successor = self.start(self.server)
        self.assertEqual(successor.ask("role"), "server")
        fresh = self.start(self.client)
        self.assertEqual(fresh.ask("role"), "client")
        self.assertTrue(fresh.ask("slots").startswith("0 "))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_another_user_cannot_join_and_an_object_it_planted_is_refused(self):
        server = self.start(self.server)
        self.assertEqual(server.ask("role"), "server")
        nobody = pwd.getpwnam("nobody")
        # Another user reaches neither the block nor the control segment.
        for word in ("FileMap", "Ctl"):
            opened = run(["setpriv", "--reuid=nobody", "--regid=%d" % nobody.pw_gid, "--clear-groups",
                          "/usr/bin/python3", "-c", "open(%r, 'rb')" % self.shm(word)], self.env)
            self.assertNotEqual(opened.returncode, 0, word)
            self.assertIn("PermissionError", opened.stderr)
        # Its programs find no server: the names carry the user id.
        other = Repl(self.client, self.env, ["setpriv", "--reuid=nobody", "--regid=%d" % nobody.pw_gid,
                                             "--clear-groups"])
        self.repls.append(other)
        if other.first == "initialize 0":
            self.assertEqual(other.ask("role"), "direct")
        server.close()
        # A control segment planted by another user before any server ran.
        planted = self.shm("Ctl")
        if os.path.exists(planted):
            os.unlink(planted)
        fd = os.open(planted, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
        os.ftruncate(fd, 4096)
        os.fchown(fd, nobody.pw_uid, nobody.pw_gid)
        os.close(fd)
        try:
            candidate = self.start(self.server)
            self.assertEqual(candidate.ask("role"), "direct")
            self.assertEqual(os.stat(planted).st_uid, nobody.pw_uid)
        finally:
            os.unlink(planted)


if __name__ == "__main__":
    PROGRAM, KEYS = map(os.path.abspath, sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
