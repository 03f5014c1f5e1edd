#!/usr/bin/python3
"""Two local users through the built module (run as root: setpriv makes the
victim uid 65533 and the other user nobody, 65534), in a shared sticky folder:

    check_two_users.py MODULE FAKEPCSC CARDLIB lock|tempkey|cardlib

lock:    a soft token's lock file that the other user made first and holds
         beside the token in the shared folder does not deny the victim
         the token: its lock lies in the victim's private folder, named
         after the token's path, and the login works at once; the other
         user's file is left as it was.
tempkey: the same with the victim's private folder taken too, so the lock
         lies in the folder under the victim's secret name; after a
         cleaner removes that folder and the other user makes its name
         first, the next login chooses a new name (and traces it) and
         works at once, its lock in the new folder.
cardlib: a card library the victim's configuration names is loaded only
         when it is root's or the victim's and neither group nor others
         may write it (the library's own call log tells whether any of its
         code ran); the card is the test PC/SC library's."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import p11check  # noqa: E402

MODULE, FAKEPCSC, CARDLIB, PART = sys.argv[1:5]
VICTIM, OTHER = 65533, 65534
AS_VICTIM = ["setpriv", "--reuid=%d" % VICTIM, "--regid=%d" % VICTIM, "--clear-groups"]
AS_OTHER = ["setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--clear-groups"]
CARDLIB_ATR = "3B0A56524E4C49422D53494D"
check = p11check.Checks()


def read(path):
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


class Users:
    """A root-owned folder with the machine file, the victim's home and a
    shared sticky folder (the victim's TMPDIR, as /tmp is)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vrn-two-users-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.shared = os.path.join(self.root, "shared")
        os.mkdir(self.home, 0o700)
        os.chown(self.home, VICTIM, VICTIM)
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        self.trace = os.path.join(self.home, "trace.txt")

    def machine(self, text):
        folder = os.path.join(self.root, "machine", "etc", "vrn")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "vrn.ini"), "w") as f:
            f.write("[Trace]\nFile=%s\n%s" % (self.trace, text))

    def token(self):
        """The victim's new token in the shared folder, as the suite
        registers one (an empty file), named in the machine file."""
        token = os.path.join(self.shared, "victim.tkn")
        self.machine("[Smart Card Reader]\nDetect=0\n[Soft Tokens]\n1=%s\n" % token)
        os.close(os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        os.chown(token, VICTIM, VICTIM)
        return token

    def env(self, **extra):
        env = dict(os.environ, VRN_ROOT=os.path.join(self.root, "machine"), HOME=self.home, TMPDIR=self.shared,
                   **extra)
        for name in ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "configvrn"):
            env.pop(name, None)
        return env

    def victim(self, args, env, timeout=60):
        started = time.monotonic()
        try:
            r = subprocess.run(AS_VICTIM + args, env=env, capture_output=True, timeout=timeout)
            out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
            return r.returncode, out, time.monotonic() - started
        except subprocess.TimeoutExpired:
            return None, "timed out", time.monotonic() - started

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def lock_part():
    users = Users()
    try:
        token = users.token()
        # The other user makes the lock file first, open to all, and holds it.
        holder = subprocess.Popen(
            AS_OTHER + ["/usr/bin/python3", "-c",
                        "import fcntl, os, sys, time\n"
                        "fd = os.open(%r, os.O_CREAT | os.O_RDWR, 0o666)\n"
                        "os.fchmod(fd, 0o666)\n"
                        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                        "print('held', flush=True)\n"
                        "time.sleep(300)\n" % (token + ".lock")],
            stdout=subprocess.PIPE, text=True)
        try:
            check("the other user holds its lock file", holder.stdout.readline().strip() == "held")
            # The first login sets the PIN and writes the token file.
            rc, out, took = users.victim(["pkcs11-tool", "--module", MODULE, "--slot", "100", "--login", "--pin",
                                          "1234", "-O"], users.env())
            check("the victim's login works at once", rc == 0 and took < 30, "%s after %.1f s\n%s" % (rc, took, out))
            check("the token file was written", os.path.getsize(token) > 0 and os.stat(token).st_uid == VICTIM)
            private = os.path.join(users.shared, "vrn-%d" % VICTIM)
            lock = os.path.join(private, "token-" + token.replace("%", "%25").replace("/", "%2F") + ".lock")
            check("its lock lies in the victim's private folder, named after the token's path",
                  os.path.exists(lock) and os.stat(lock).st_uid == VICTIM and
                  stat.S_IMODE(os.stat(lock).st_mode) == 0o600 and stat.S_IMODE(os.stat(private).st_mode) == 0o700,
                  str(os.listdir(private)) if os.path.isdir(private) else "no private folder")
            st = os.stat(token + ".lock")
            check("the other user's lock file is left as it was",
                  st.st_uid == OTHER and stat.S_IMODE(st.st_mode) == 0o666)
            trace = read(users.trace)
            check("no lock was refused", "Token VSC - Failed to lock the token file" not in trace, trace[-3000:])
            # A second process of the victim takes the same lock: a write
            # of its own goes through too.
            rc, out, _ = users.victim(["pkcs11-tool", "--module", MODULE, "--slot", "100", "--login", "--pin", "1234",
                                       "--change-pin", "--new-pin", "5678"], users.env())
            check("and a PIN change through the same lock works", rc == 0, out)
        finally:
            holder.kill()
            holder.wait()
    finally:
        users.close()


def tempkey_part():
    users = Users()
    try:
        token = users.token()
        lock_name = "token-" + token.replace("%", "%25").replace("/", "%2F") + ".lock"
        key_file = os.path.join(users.home, ".config", "vrn", "temp-folder.key")

        def as_other(command):
            return subprocess.run(AS_OTHER + ["/bin/sh", "-c", command], capture_output=True, text=True)

        def keyed():
            return os.path.join(users.shared, "vrn-%d-%s" % (VICTIM, read(key_file)))

        # The other user's lock beside the token, and the victim's plain
        # private folder, both made first.
        plain = os.path.join(users.shared, "vrn-%d" % VICTIM)
        made = as_other("umask 0 && : > '%s.lock' && mkdir -m 0777 '%s'" % (token, plain))
        check("the other user took the lock's and the private folder's names", made.returncode == 0 and
              os.stat(plain).st_uid == OTHER, made.stderr)
        rc, out, took = users.victim(["pkcs11-tool", "--module", MODULE, "--slot", "100", "--login", "--pin",
                                      "1234", "-O"], users.env())
        first = keyed()
        check("the first login works, its lock under the victim's secret name",
              rc == 0 and took < 30 and os.path.exists(os.path.join(first, lock_name)),
              "%s after %.1f s\n%s" % (rc, took, out))
        # A cleaner removes the folder; the other user makes the name first.
        shutil.rmtree(first)
        made = as_other("mkdir -m 0777 '%s'" % first)
        check("the other user took the secret name", made.returncode == 0 and os.stat(first).st_uid == OTHER,
              made.stderr)
        rc, out, took = users.victim(["pkcs11-tool", "--module", MODULE, "--slot", "100", "--login", "--pin",
                                      "1234", "--change-pin", "--new-pin", "5678"], users.env())
        second = keyed()
        check("the next login and PIN change work at once", rc == 0 and took < 30,
              "%s after %.1f s\n%s" % (rc, took, out))
        lock = os.path.join(second, lock_name)
        check("under a new name, the lock in the new folder", second != first and os.path.exists(lock) and
              os.stat(lock).st_uid == VICTIM and stat.S_IMODE(os.stat(second).st_mode) == 0o700 and
              os.stat(second).st_uid == VICTIM, "%s %s" % (first, second))
        check("the taken folder is left as it was, empty",
              os.stat(first).st_uid == OTHER and os.listdir(first) == [], str(os.listdir(first)))
        trace = read(users.trace)
        line = "Helper - Private temporary folder '%s' taken, a new key chosen: '%s/' used" % (first, second)
        check("the new name is traced once", trace.count(line) == 1, trace[-3000:])
        check("no lock was refused", "Token VSC - Failed to lock the token file" not in trace, trace[-3000:])
        rc, out, _ = users.victim(["pkcs11-tool", "--module", MODULE, "--slot", "100", "--login", "--pin",
                                   "5678", "-O"], users.env())
        check("a later process finds the same folder and the new PIN", rc == 0 and keyed() == second, out)
    finally:
        users.close()


def cardlib_part():
    users = Users()
    try:
        script = os.path.join(users.home, "pcsc-script")
        with open(script, "w") as f:
            f.write("reader Sim Reader\ncard 0 %s t0\n" % CARDLIB_ATR)
        os.chown(script, VICTIM, VICTIM)
        # (name, owner, mode, loaded)
        cases = [("the victim's own, 0644", VICTIM, 0o644, True),
                 ("the victim's own, group-writable", VICTIM, 0o664, False),
                 ("the victim's own, writable by others", VICTIM, 0o646, False),
                 ("the other user's, 0644", OTHER, 0o644, False),
                 ("root's, 0755", 0, 0o755, True)]
        for n, (what, owner, mode, loaded) in enumerate(cases):
            library = os.path.join(users.shared, "cardlib-%d.so" % n)
            shutil.copyfile(CARDLIB, library)
            os.chown(library, owner, owner)
            os.chmod(library, mode)
            calls = os.path.join(users.home, "calls-%d.txt" % n)
            users.machine("[PCSC]\nLibrary=%s\n[Smart Card Reader]\nPoll=0\n[Card Libraries]\n1=%s\n"
                          % (FAKEPCSC, library))
            if os.path.exists(users.trace):
                os.unlink(users.trace)
            rc, out, _ = users.victim(["pkcs11-tool", "--module", MODULE, "-L"],
                                      users.env(VRN_FAKE_PCSC_SCRIPT=script, VRN_TEST_CARDLIB_LOG=calls))
            check(what + ": the module lists the slots", rc == 0, out)
            ran = read(calls)
            check(what + (": loaded, its code ran" if loaded else ": refused, none of its code ran"),
                  bool(ran.strip()) == loaded, ran)
            trace = read(users.trace)
            refused = "Signature - Library '%s' refused: not root's or the user's, or writable by others" % library
            check(what + ": the trace says so" if not loaded else what + ": no refusal traced",
                  (refused in trace) != loaded, trace[-3000:])
    finally:
        users.close()


if os.geteuid() != 0:
    print("needs root to act as two other users")
    sys.exit(77)
if not p11check.nobody_reaches(MODULE):
    print("the other users cannot reach %s (a folder above it is closed to others)" % MODULE)
    sys.exit(77)
{"lock": lock_part, "tempkey": tempkey_part, "cardlib": cardlib_part}[PART]()
sys.exit(check.result())
