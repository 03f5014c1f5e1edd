"""The dialogs of this folder through the deliverable: the host program
vrn runs "-download" and "-upload" against python's http.server and the
network tests' POST handler (without a window, and with the transfer
dialog on Qt's offscreen platform); "-about", "-update" and the question
reach their dialogs (without a display they are not shown and say so);
"-enterpin" answers a script 0 logged in, 2 cancelled or locked out, 1
not shown;
and a process that loads vrn.so calls its export ShowDialogEx as the
CryptoAPI provider does: 203 on a logged-in soft token answers 1 with no
dialog, 999 answers 0, and there is no export "ShowDialog".

    check_vrn_dialogs.py BUILD
"""
import ctypes
import filecmp
import os
import re
import shutil
import subprocess
import sys
import time

from mainbench import Bench, Checks  # noqa: E402

NET_SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "net", "net_servers.py")
SOFT_TOKEN = "[Soft Tokens]\n1={root}/tokens/demo.tkn\n"


class Server:
    """A loopback server in its own folder, stopped when the check ends."""

    def __init__(self, bench, name, argv, port_from_output=False):
        self.www = os.path.join(bench.root, name, "www")
        self.log = os.path.join(bench.root, name, "log")
        os.makedirs(self.www)
        os.makedirs(self.log)
        portfile = os.path.join(bench.root, name, "port")
        argv = [a.format(www=self.www, log=self.log, port=portfile) for a in argv]
        self.output = open(portfile + ".out", "w")
        self.process = subprocess.Popen(argv, stdout=self.output, stderr=subprocess.DEVNULL)
        self.port = 0
        for _ in range(200):
            text = open(portfile + ".out").read() if port_from_output else (
                open(portfile).read() if os.path.exists(portfile) else "")
            found = re.search(r"port (\d+)", text) if port_from_output else re.match(r"(\d+)$", text)
            if found:
                self.port = int(found.group(1))
                break
            time.sleep(0.05)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.output.close()


def check_transfers(check, bench):
    static = Server(bench, "static", ["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                      "--directory", "{www}", "0"], port_from_output=True)
    post = Server(bench, "post", ["/usr/bin/python3", NET_SERVERS, "http", "{www}", "{port}", "{log}"])
    try:
        source = os.path.join(static.www, "f.bin")
        with open(source, "wb") as f:
            f.write(bytes((i * 131 + (i >> 10)) & 0xFF for i in range(300000)))
        quiet = os.path.join(bench.work, "quiet.bin")
        result = bench.vrn_command("-download -nogui -url %s -file %s" % (static.url("f.bin"), quiet))
        check("vrn -download -nogui: the file equals the source",
              result.returncode == 0 and os.path.exists(quiet) and filecmp.cmp(source, quiet, shallow=False),
              result.stderr)
        shown = os.path.join(bench.work, "shown.bin")
        result = bench.run(bench.vrn, "-download -url %s -file %s" % (static.url("f.bin"), shown),
                           env=bench.env(QT_QPA_PLATFORM="offscreen"))
        check("vrn -download with the transfer dialog: the file equals the source",
              os.path.exists(shown) and filecmp.cmp(source, shown, shallow=False), result.stderr)
        check("vrn -download with the transfer dialog: it was shown and ended with OK",
              bench.trace_lines("DlgDownload ... OK") != [] and bench.trace_lines("No display") == [])
        result = bench.vrn_command("-upload -nogui -url %s -file %s" % (post.url("upload"), source))
        body = os.path.join(post.log, "post.body")
        check("vrn -upload -nogui: the POST handler got the file's bytes",
              os.path.exists(body) and filecmp.cmp(source, body, shallow=False), result.stderr)
        missing = os.path.join(bench.work, "missing.bin")
        bench.vrn_command("-download -nogui -url %s" % static.url("f.bin"))
        bench.vrn_command("-download -nogui -file %s" % missing)
        check("vrn -download without -file or -url transfers nothing", not os.path.exists(missing))
    finally:
        static.stop()
        post.stop()


def check_without_display(check, bench):
    for command, name in (("-about", "DlgAbout"), ("-update http://127.0.0.1:9/list.ini", "DlgUpdate")):
        bench.clear_trace()
        result = bench.vrn_command(command)
        lines = bench.trace_lines()
        check("vrn %s without a display: %s is reached and not shown" % (command.split()[0], name),
              result.returncode == 0 and "%s ..." % name in lines and "%s ... CANCEL" % name in lines
              and any("No display" in line for line in lines) and not any("not available" in line for line in lines),
              "\n".join(lines))


def show_dialog_ex(build):
    """In a process of its own: logs the soft token in through PyKCS11 on the
    module vrn.so will load, then calls vrn.so's ShowDialogEx."""
    import PyKCS11

    class Context(ctypes.Structure):
        _fields_ = [("slot", ctypes.c_uint32), ("purpose", ctypes.c_uint32),
                    ("certificate", ctypes.c_void_p), ("certificateLength", ctypes.c_size_t),
                    ("pin", ctypes.c_char * 64)]

    pkcs11 = PyKCS11.PyKCS11Lib()
    pkcs11.load(os.path.join(build, "p11", "vrnp11.so"))
    session = pkcs11.openSession(100, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login("1234")
    library = ctypes.CDLL(os.path.join(build, "main", "vrn.so"))
    show = library.ShowDialogEx
    show.argtypes = [ctypes.c_ssize_t, ctypes.c_uint32, ctypes.c_void_p]
    show.restype = ctypes.c_int
    context = Context(slot=100)
    print("203=%d" % show(0, 203, ctypes.addressof(context)))
    print("999=%d" % show(0, 999, None))
    print("ShowDialog=%s" % hasattr(library, "ShowDialog"))
    sys.stdout.flush()
    session.logout()
    os._exit(0)


def check_show_dialog_ex(check, bench, build):
    bench.clear_trace()
    result = bench.run("/usr/bin/python3", os.path.abspath(__file__), build, "--show-dialog-ex")
    lines = result.stdout.splitlines()
    check("ShowDialogEx 203 on a logged-in token answers 1", "203=1" in lines, result.stdout + result.stderr)
    check("ShowDialogEx 999 answers 0", "999=0" in lines, result.stdout + result.stderr)
    check("vrn.so has no export ShowDialog", "ShowDialog=False" in lines, result.stdout)
    trace = bench.trace_lines()
    check("ShowDialogEx traces its entry, the PIN dialog's shortcut and both results",
          trace.count("ShowDialog ...") == 2 and "DlgEnterPin ... OK" in trace and "ShowDialog ... OK" in trace
          and "ShowDialog ... (0)" in trace, "\n".join(trace))
    check("ShowDialogEx showed no dialog", not any("Dialog - " in line for line in trace), "\n".join(trace))


def check_enter_pin(check, bench):
    """vrn -enterpin tells a script what happened: 0 logged in, 2 cancelled
    or locked out, 1 no dialog shown. The dialog is answered by the scripted
    hook of the plug-in tests' main library, beside a copy of the host."""
    artifacts = os.path.join(bench.build, "test-artifacts")
    scripted = os.path.join(bench.build, "tests", "plugin", "uiscript", "vrn.so")
    host = os.path.join(bench.root, "scripted", "vrn")
    os.makedirs(os.path.dirname(host))
    shutil.copy(bench.vrn, host)
    if os.path.exists(scripted):
        os.symlink(scripted, os.path.join(os.path.dirname(host), "vrn.so"))
    wrong = ", ".join(["set 446 9999, click 1"] * 3)
    cases = (("the PIN typed", "dialog 203: set 446 1234, png vrn-enterpin-typed, click 1", True, 0),
             ("cancelled", "dialog 203: key escape", True, 2),
             ("three wrong PINs", "dialog 203: %s; box *: answer 1" % wrong, True, 2),
             ("no display", "", False, 1))
    for name, script, display, code in cases:
        if display and not os.path.exists(scripted):
            print("skipped: %s (no scripted main library)" % name)
            continue
        bench.clear_trace()
        extra = dict(VRN_TEST_UI_SCRIPT=script, VRN_TEST_ARTIFACTS=artifacts,
                     QT_QPA_PLATFORM="offscreen") if display else {}
        result = bench.run(host if display else bench.vrn, "-enterpin", "100", env=bench.env(**extra), timeout=60)
        check("vrn -enterpin 100, %s: exit code %d" % (name, code), result.returncode == code,
              "%d\n%s" % (result.returncode, "\n".join(bench.trace_lines("Enter Pin") + bench.trace_lines("Dlg"))))
        if name == "three wrong PINs":
            check("the three wrong PINs are traced as the reason",
                  "Enter Pin - Too many wrong passwords for slot 100" in bench.trace_lines())


def main(build):
    check = Checks()
    bench = Bench(build, config=SOFT_TOKEN)
    check_transfers(check, bench)
    check_without_display(check, bench)
    check_show_dialog_ex(check, bench, build)
    check_enter_pin(check, bench)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "--show-dialog-ex":
        show_dialog_ex(sys.argv[1])
    sys.exit(main(sys.argv[1]))
