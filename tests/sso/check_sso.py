#!/usr/bin/python3
"""Single sign-on between real processes over SoftHSM2: programs of the
suite (copies of the wrapper program under a private prefix, so each run
has its own shared-memory names) answer through the server as they do
directly, a login in one process serves another, no PIN stays in the
block, a killed server is noticed at once and replaced, objects of
another user are refused, and the names another user can guess and make
first (run as two other users with setpriv) leave a user's single sign-on
working.
usage: check_sso.py <vrnxwrapper> <key folder>"""
import glob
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
        # The private temporary folder (and the name key in it) inside the
        # run's folder.
        os.makedirs(os.path.join(root, "tmp"))
        cls.env = dict(os.environ, SOFTHSM2_CONF=conf, VRN_ROOT=os.path.join(root, "machine"),
                       HOME=os.path.join(root, "home"), TMPDIR=os.path.join(root, "tmp"))
        cls.env.pop("XDG_CONFIG_HOME", None)
        cls.env.pop("XDG_RUNTIME_DIR", None)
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

    def shm(self, word, uid=None):
        """The object of a running server: its name carries the user's key."""
        uid = os.geteuid() if uid is None else uid
        found = [name for name in glob.glob("/dev/shm/%s-%d-*-%s" % (self.prefix, uid, word))
                 if os.stat(name).st_uid == uid]
        self.assertEqual(len(found), 1, found)
        return found[0]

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
        # The trace shows the block's name without the key.
        self.assertIn("Wrapper Pkcs11 - Loaded SingleSignOn server (/%s-%d-*-FileMap)" % (self.prefix, os.geteuid()),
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
        keyed = self.shm("Ctl")
        server.close()

        def plant(path):
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
            os.ftruncate(fd, 4096)
            os.fchown(fd, nobody.pw_uid, nobody.pw_gid)
            os.close(fd)

        # Objects planted by another user before any server ran, under the
        # names it can guess, do not stop the next server.
        uid = os.geteuid()
        guessed = ["/dev/shm/%s-%d-%s" % (self.prefix, uid, word) for word in ("FileMap", "Ctl")]
        guessed.append("/dev/shm/%s-%d-%s-Ctl" % (self.prefix, uid, "0123456789abcdef" * 2))
        for planted in guessed:
            plant(planted)
        try:
            candidate = self.start(self.server)
            self.assertEqual(candidate.ask("role"), "server")
            candidate.close()
        finally:
            for planted in guessed:
                os.unlink(planted)
        # One under the real name (its key leaked) is seen, traced, never
        # joined nor replaced: single sign-on stays off.
        self.assertFalse(os.path.exists(keyed))
        plant(keyed)
        try:
            candidate = self.start(self.server)
            self.assertEqual(candidate.ask("role"), "direct")
            self.assertEqual(os.stat(keyed).st_uid, nobody.pw_uid)
            with open(self.trace) as f:
                self.assertIn("Wrapper Pkcs11 - SingleSignOn object '/%s-%d-*-FileMap' is not a private one of this "
                              "user: not used" % (self.prefix, uid), f.read())
        finally:
            os.unlink(keyed)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as two other users")
    def test_names_another_user_makes_first_leave_a_users_single_sign_on_working(self):
        victim, other = 65534, 65533
        as_victim = ["setpriv", "--reuid=%d" % victim, "--regid=%d" % victim, "--clear-groups"]
        as_other = ["setpriv", "--reuid=%d" % other, "--regid=%d" % other, "--clear-groups"]
        # The victim's own copy of the token, home, machine file and trace;
        # its temporary folder a shared sticky one, as /tmp is.
        vroot = tempfile.mkdtemp(prefix="sso-victim-")
        try:
            os.chmod(vroot, 0o755)
            shutil.copytree(os.path.join(self.root, "tokens"), os.path.join(vroot, "tokens"))
            conf = os.path.join(vroot, "softhsm2.conf")
            with open(conf, "w") as f:
                f.write("directories.tokendir = %s\nobjectstore.backend = file\n" % os.path.join(vroot, "tokens"))
            trace = os.path.join(vroot, "home", "trace.txt")
            machine = os.path.join(vroot, "machine", "etc", self.prefix)
            os.makedirs(machine)
            with open(os.path.join(machine, self.prefix + ".ini"), "w") as f:
                f.write("[Install]\nDirectory=%s/lib/\n[Smart Card Reader]\nDetect=0\n[Trace]\nFile=%s\n"
                        "[CSP]\nSingleSignOn=1\nSingleSignOnServer=%sxserver\n" % (self.root, trace, self.prefix))
            os.makedirs(os.path.join(vroot, "home"))
            for folder, _, files in os.walk(vroot):
                os.chown(folder, victim, victim)
                for name in files:
                    os.chown(os.path.join(folder, name), victim, victim)
            os.chown(os.path.join(vroot, "machine"), 0, 0)
            shared = os.path.join(vroot, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            runtime = os.path.join(vroot, "machine", "run", "user", str(victim))
            env = dict(self.env, SOFTHSM2_CONF=conf, VRN_ROOT=os.path.join(vroot, "machine"),
                       HOME=os.path.join(vroot, "home"), TMPDIR=shared)
            env.pop("XDG_RUNTIME_DIR", None)
            # The other user makes every name it can guess for the victim.
            plant = ("import os\nfor w in ('FileMap', 'Ctl', 'Area-1', '%s-Ctl'):\n"
                     "    fd = os.open('/dev/shm/%s-%d-' + w, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666)\n"
                     "    os.fchmod(fd, 0o666)\n    os.ftruncate(fd, 65536)\n"
                     % ("0123456789abcdef" * 2, self.prefix, victim))
            made = run(as_other + ["/usr/bin/python3", "-c", plant], env)
            self.assertEqual(made.returncode, 0, made.stderr)
            # Then, in a second round, the victim's private folder in the
            # shared folder too: the victim falls back to one of its own in
            # its runtime folder.
            def works(round_):
                server = Repl(self.server, env, as_victim)
                client = Repl(self.client, env, as_victim)
                self.repls += [server, client]
                self.assertEqual(server.first, "initialize 0", round_)
                self.assertEqual(server.ask("role"), "server", round_)
                self.assertEqual(client.ask("role"), "client", round_)
                self.assertIn("label=signer", client.ask("tokeninfo " + self.slot), round_)
                self.assertEqual(client.ask("login %s %s" % (self.slot, PIN)), "0 0", round_)
                keyed = self.shm("Ctl", victim)
                self.assertEqual(os.stat(keyed).st_uid, victim, round_)
                client.close()
                server.close()
                with open(trace) as f:
                    text = f.read()
                self.assertIn("Wrapper Pkcs11 - SingleSignOn server loaded", text, round_)
                self.assertNotIn("SingleSignOn not available", text, round_)
                return text

            planted = os.path.join(shared, "%s-%d" % (self.prefix, victim))
            for round_ in ("names", "names and folder"):
                if round_ == "names and folder":
                    shutil.rmtree(planted)
                    made = run(as_other + ["mkdir", "-m", "0777", planted], env)
                    self.assertEqual(made.returncode, 0, made.stderr)
                    os.makedirs(runtime, mode=0o700)
                    os.chown(runtime, victim, victim)
                works(round_)
            # The key went to the fallback folder, private to the victim.
            key = os.path.join(runtime, "%s-%d" % (self.prefix, victim), "sso-names")
            st = os.stat(key)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (victim, 0o600))
            # Without a runtime folder: the folder under the victim's secret
            # name. A cleaner removes it, the other user makes that name
            # first: the victim's next programs choose a new name, and
            # server and client agree on it and on the objects' names.
            shutil.rmtree(runtime)
            key_file = os.path.join(vroot, "home", ".config", self.prefix, "temp-folder.key")

            def keyed_folder():
                with open(key_file) as f:
                    return os.path.join(shared, "%s-%d-%s" % (self.prefix, victim, f.read()))

            works("secret name")
            first = keyed_folder()
            self.assertEqual(os.stat(os.path.join(first, "sso-names")).st_uid, victim)
            shutil.rmtree(first)
            made = run(as_other + ["mkdir", "-m", "0777", first], env)
            self.assertEqual(made.returncode, 0, made.stderr)
            text = works("secret name taken")
            second = keyed_folder()
            self.assertNotEqual(second, first)
            st = os.stat(os.path.join(second, "sso-names"))
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (victim, 0o600))
            self.assertEqual((os.stat(first).st_uid, os.listdir(first)), (other, []))
            self.assertEqual(text.count("Helper - Private temporary folder '%s' taken, a new key chosen: '%s/' used"
                                        % (first, second)), 1, text[-3000:])
        finally:
            for name in glob.glob("/dev/shm/%s-%d-*" % (self.prefix, victim)):
                os.unlink(name)
            shutil.rmtree(vroot, ignore_errors=True)

if __name__ == "__main__":
    PROGRAM, KEYS = map(os.path.abspath, sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
