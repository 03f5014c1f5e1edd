#!/usr/bin/python3
"""The helpers from outside: the program they start, the taskbar receiver,
the temporary files of this user and of another, a rebranded copy."""
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

PROGRAM = STARTER = None


def environment(root):
    env = dict(os.environ)
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = runtime
    env["VRN_ROOT"] = os.path.join(root, "machine")
    env["HOME"] = os.path.join(root, "home")
    env.pop("XDG_CONFIG_HOME", None)
    return env


class Receiver:
    """The taskbar side: a datagram socket taking commands of this user only."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        if os.path.exists(path):
            os.unlink(path)
        self.sock.bind(path)
        self.sock.settimeout(10)

    def receive(self):
        data, ancillary, _, _ = self.sock.recvmsg(64, socket.CMSG_SPACE(12))
        uid = None
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                _, uid, _ = struct.unpack("iII", payload[:12])
        return data, uid

    def close(self):
        self.sock.close()


class HelperTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="helper-")
        self.env = environment(self.root)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_program(self, program, *args, **kw):
        return subprocess.run([program, *args], env=self.env, capture_output=True, text=True, timeout=60, **kw)

    def copy_program(self, folder, name="vrnxhelper"):
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, name)
        shutil.copy2(PROGRAM, target)
        return target

    def test_started_program_gets_its_argument_vector_exactly(self):
        program = self.copy_program(os.path.join(self.root, "folder with blanks"))
        out = os.path.join(self.root, "argv out")
        command = 'record "%s" "a quoted argument" plain -x "" "tab\there"' % out
        result = self.run_program(program, "start", command)
        self.assertEqual(result.returncode, 0, result.stderr)
        for _ in range(100):
            if os.path.exists(out) and os.path.getsize(out) > 0:
                break
            subprocess.run(["sleep", "0.05"])
        with open(out, "rb") as f:
            words = f.read().split(b"\0")[:-1]
        self.assertEqual(words, [program.encode(), b"record", out.encode(), b"a quoted argument", b"plain",
                                 b"-x", b"", b"tab\there"])

    def test_a_library_starts_the_administration_program_for_its_commands_else_the_host_program(self):
        folder = os.path.join(self.root, "suite folder")
        os.makedirs(folder)
        shutil.copy2(STARTER, os.path.join(folder, "vrnxstarter.so"))
        host = self.copy_program(folder, "vrn")
        out = os.path.join(self.root, "started")

        def started(command):
            if os.path.exists(out):
                os.unlink(out)
            result = self.run_program(PROGRAM, "library", os.path.join(folder, "vrnxstarter.so"), out, command)
            self.assertEqual(result.returncode, 0, result.stderr)
            for _ in range(100):
                if os.path.exists(out) and os.path.getsize(out) > 0:
                    with open(out, "rb") as f:
                        return f.read().split(b"\0")[:-1]
                subprocess.run(["sleep", "0.05"])
            self.fail("nothing started for " + command)

        self.assertEqual(started("-signfile a.txt"), [host.encode(), b"-signfile", b"a.txt"])
        admin = self.copy_program(folder, "vrnxadm")
        self.assertEqual(started("-SIGNfile a.txt"), [admin.encode(), b"-SIGNfile", b"a.txt"])
        self.assertEqual(started("-token 3"), [host.encode(), b"-token", b"3"])

    def test_taskbar_command_reaches_the_receiver_and_a_restarted_one(self):
        folder = os.path.join(self.env["XDG_RUNTIME_DIR"], "vrn")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = os.path.join(folder, "taskbar-Varnel.sock")
        # Nobody listens: nothing is posted.
        result = self.run_program(PROGRAM, "post", "9")
        self.assertEqual(result.stdout.strip(), "none")
        receiver = Receiver(path)
        sender = subprocess.Popen([PROGRAM, "post", "0", "16"], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(sender.stdout.readline().strip(), "posted")
            data, uid = receiver.receive()
            self.assertEqual(data, struct.pack("<II", 9, 0))
            self.assertEqual(uid, os.geteuid())
            receiver.close()
            receiver = Receiver(path)  # the taskbar process was restarted
            sender.stdin.write("\n")
            sender.stdin.flush()
            self.assertEqual(sender.stdout.readline().strip(), "posted")
            data, uid = receiver.receive()
            self.assertEqual(data, struct.pack("<II", 16, 0))
        finally:
            receiver.close()
            sender.stdin.close()
            sender.wait(timeout=30)
            sender.stdout.close()
        self.assertEqual(sender.returncode, 0)

    def test_temporary_files_of_this_user_go_others_and_link_targets_stay(self):
        folder = os.path.join(self.env["XDG_RUNTIME_DIR"], "vrn")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        ours = os.path.join(folder, "~vrn4711")
        ours_dotted = os.path.join(folder, "~VRNcache.tmp")
        other = os.path.join(folder, "~vrnother")
        keep = os.path.join(folder, "keep.txt")
        target = os.path.join(self.root, "target.txt")
        link = os.path.join(folder, "~vrnlink")
        for path in (ours, ours_dotted, other, keep, target):
            with open(path, "w") as f:
                f.write("x")
        os.symlink(target, link)
        can_chown = os.geteuid() == 0
        if can_chown:
            os.chown(other, pwd.getpwnam("nobody").pw_uid, -1)
        result = self.run_program(PROGRAM, "deletetemp")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(ours))
        self.assertFalse(os.path.exists(ours_dotted))
        self.assertFalse(os.path.lexists(link))
        self.assertTrue(os.path.exists(target))
        self.assertTrue(os.path.exists(keep))
        self.assertEqual(os.path.exists(other), can_chown)

    def test_loadbrand_rewrites_a_copy_that_still_runs(self):
        program = self.copy_program(os.path.join(self.root, "brand"))
        self.assertEqual(self.run_program(program, "name").stdout.strip(), "Varnel")
        bitmap = os.path.join(self.root, "logo.bmp")
        with open(bitmap, "wb") as f:
            f.write(b"BM" + bytes(range(60)))
        result = self.run_program(program, "-loadbrand", "-name", "Other Product", "-copyright", "Other Co",
                                  "-filebmp", bitmap)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.run_program(program, "name").stdout.strip(), "Other Product")
        with open(program, "rb") as f:
            self.assertIn(b"Other Co", f.read())
        self.assertTrue(os.access(program, os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(self.root, "brand", "tmp.exe")))
        # The bitmap comes back out as it went in.
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        self.assertEqual(self.run_program(program, "extractbrand", cwd=work).returncode, 0)
        with open(os.path.join(work, "logo_bmp.bin"), "rb") as f, open(bitmap, "rb") as g:
            self.assertEqual(f.read(), g.read())
        # Without a bitmap file the command fails and the program is unchanged.
        with open(program, "rb") as f:
            before = f.read()
        result = self.run_program(program, "-loadbrand", "-name", "Third", cwd=self.root)
        self.assertNotEqual(result.returncode, 0)
        with open(program, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_loadconfig_and_extractconfig_write_the_machine_file(self):
        host = self.copy_program(os.path.join(self.root, "install"), "vrn")
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        config = "[Pkcs11]\nSingleSignOn=0\n[Trace]\nFile=\n"
        with open(os.path.join(work, "vrn.ini"), "w") as f:
            f.write(config)
        self.assertEqual(self.run_program(host, "loadconfig", cwd=work).returncode, 0)
        self.assertEqual(self.run_program(host, "name").returncode, 0)
        result = self.run_program(host, "extractconfig")
        self.assertEqual(result.returncode, 0, result.stderr)
        machine = os.path.join(self.env["VRN_ROOT"], "etc", "vrn", "vrn.ini")
        with open(machine) as f:
            self.assertEqual(f.read(), config)
        # Every user reads the machine file.
        self.assertEqual(os.stat(machine).st_mode & 0o777, 0o644)

    def test_crlf_matches_tr(self):
        path = os.path.join(self.root, "text.txt")
        data = b"one\r\ntwo\r\n\r\nthree\rfour\n"
        with open(path, "wb") as f:
            f.write(data)
        self.assertEqual(self.run_program(PROGRAM, "crlf", path).returncode, 0)
        expected = subprocess.run(["tr", "-d", "\\r"], input=data, capture_output=True).stdout
        with open(path, "rb") as f:
            self.assertEqual(f.read(), expected)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    STARTER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
