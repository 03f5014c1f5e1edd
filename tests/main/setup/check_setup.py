"""Setup, uninstall, the service and the event log through the host
programs, each run in a private root under VRN_ROOT (nothing reaches the
machine's /etc, /usr or service manager): a setup folder with the signed
main library, host program and PKCS #11 module and the signed sibling
doubles, installed twice (the second run changes no file), read back with
configparser and a reader of the registry file, checked by the desktop's
validators (systemd-analyze, desktop-file-validate), and uninstalled, which
leaves a foreign file alone. A byte changed after signing stops the step
before the library's code runs. The service: READY=1 and STOPPING=1 on a
socket standing for $NOTIFY_SOCKET, SIGTERM, and the ten tries of -stop;
the event log: the datagram a socket standing for /dev/log receives.
Usage: check_setup.py <build folder> <folder of the doubles>"""
import configparser
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from mainbench import STAMP, Bench, Checks
from p11check import nobody_reaches

PRODUCT = "Varnel"
SIGNATURE = bytes((i * 7 + 3) % 256 for i in range(136))


def lines_of(path):
    return open(path, errors="replace").read().splitlines() if os.path.exists(path) else []


def registry_values(hive):
    """REGEDIT4 text -> {key path (without the root): {value name: value}}."""
    keys = {}
    current = None
    for line in lines_of(hive):
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1].split("\\", 1)[1] if "\\" in line else "", {})
            continue
        m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if current is None or not m:
            continue
        name, value = m.group(1), m.group(2)
        if value.startswith('"') and value.endswith('"'):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        keys.setdefault(name, None)
        current[name] = value
    return keys


def exec_words(entry):
    """The Exec words of a desktop entry: quotes and escapes undone."""
    for line in lines_of(entry):
        if line.startswith("Exec="):
            # The string value's escapes first, then the Exec quoting.
            value = re.sub(r"\\([sntr\\])", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(
                m.group(1), m.group(1)), line[5:])
            words, word, quoted, escaped, started = [], "", False, False, False
            for c in value:
                if escaped:
                    word, escaped = word + c, False
                elif quoted and c == "\\":
                    escaped = True
                elif c == '"':
                    quoted, started = not quoted, True
                elif c == " " and not quoted:
                    if started or word:
                        words.append(word)
                    word, started = "", False
                else:
                    word, started = word + c, True
            if started or word:
                words.append(word)
            return [w.replace("%%", "%") for w in words]
    return None


class Root:
    """A private root: the machine folder (VRN_ROOT), a home, a temporary
    folder, a setup folder and the doubles' records."""

    def __init__(self, build, doubles, install="opt/my vrn", setup_ini="[Language]\nCurrent=English (United States)\n"):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="vrnsetup-")
        self.machine = os.path.join(self.root, "machine")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.setup = os.path.join(self.root, "setup")
        self.records = os.path.join(self.root, "records")
        self.trace = os.path.join(self.root, "trace.txt")
        self.install = os.path.join(self.machine, install)
        for folder in (self.machine, self.home, self.tmp, self.setup, self.records):
            os.makedirs(folder)
        for source, name in ((os.path.join(build, "main", "vrn.so"), "vrn.so"),
                             (os.path.join(build, "main", "vrn"), "vrn"),
                             (os.path.join(build, "p11", "vrnp11.so"), "vrnp11.so"),
                             (os.path.join(doubles, "vrncsp.so"), "vrncsp.so"),
                             (os.path.join(doubles, "vrnplg.so"), "vrnplg.so"),
                             (os.path.join(doubles, "vrnxtool"), "vrnxtool")):
            shutil.copy(source, os.path.join(self.setup, name))
        self.write(os.path.join(self.setup, "vrncsp.sig"), SIGNATURE, "wb")
        self.write(os.path.join(self.setup, "vrnxnotes.txt"), "notes of the suite\n")
        self.write(os.path.join(self.setup, "vrnxbad.reg"),
                   "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Planted]\n\"Value\"=\"unsigned\"\n")
        self.write(os.path.join(self.setup, "vrn.ini"),
                   "; the suite's configuration\n[Smart Card Reader]\nDetect=0\n[Trace]\nadmin=%s\n%s"
                   % (self.trace, setup_ini))
        # The trace of the first run too, before any machine file exists.
        self.write(self.user_file(), "[Trace]\nadmin=%s\n" % self.trace)

    def __del__(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def write(path, data, mode="w"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(data)

    def machine_file(self):
        return os.path.join(self.machine, "etc", "vrn", "vrn.ini")

    def user_file(self):
        return os.path.join(self.home, ".config", "vrn", "vrn.ini")

    def hive(self):
        return os.path.join(self.machine, "etc", "vrn", "registry-HKLM.reg")

    def env(self):
        env = dict(os.environ, VRN_ROOT=self.machine, HOME=self.home, TMPDIR=self.tmp,
                   VRN_TEST_SIBLINGS=self.records, LANG="C")
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "configvrn", "DISPLAY",
                     "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET", "LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        return env

    def run(self, program, *arguments, timeout=120, env=None):
        return subprocess.run([program, *arguments], env=env or self.env(), cwd=self.root, capture_output=True,
                              text=True, timeout=timeout)

    def install_suite(self):
        return self.run(os.path.join(self.setup, "vrn"), "-install", "-silent", "-directory", self.install)

    def uninstall_suite(self):
        return self.run(os.path.join(self.install, "vrn"), "-uninstall", "-silent")

    def calls(self):
        return lines_of(os.path.join(self.records, "calls.txt"))

    def forget_calls(self):
        if os.path.exists(os.path.join(self.records, "calls.txt")):
            os.remove(os.path.join(self.records, "calls.txt"))

    def trace_lines(self, part=""):
        return [line for line in (STAMP.sub("", l) for l in lines_of(self.trace)) if part in line]

    def snapshot(self):
        """Every file and link of the root but the trace and the temporary
        and record folders: (inode, mtime, size, mode)."""
        state = {}
        for folder, dirs, files in os.walk(self.root):
            dirs[:] = [d for d in dirs if os.path.join(folder, d) not in (self.tmp, self.records)]
            for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                path = os.path.join(folder, name)
                if path == self.trace:
                    continue
                st = os.lstat(path)
                state[os.path.relpath(path, self.root)] = (st.st_ino, st.st_mtime_ns, st.st_size, st.st_mode)
        return state


def entry_keys(entry):
    """The keys of a desktop entry's [Desktop Entry] group."""
    keys, inside = {}, False
    for line in lines_of(entry):
        if line.startswith("["):
            inside = line == "[Desktop Entry]"
        elif inside and "=" in line:
            name, value = line.split("=", 1)
            keys[name] = value
    return keys


def validate_desktop(path):
    result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    return result.returncode == 0 and result.stdout.strip() == "", result.stdout + result.stderr


def check_install_twice_and_uninstall(check, build, doubles):
    r = Root(build, doubles)
    result = r.install_suite()
    folder = r.install + "/"
    check("a silent install into an empty root succeeds", result.returncode == 0,
          result.stderr + "\n".join(r.trace_lines("Setup - ")))
    for name in ("vrn.so", "vrn", "vrnp11.so", "vrncsp.so", "vrnplg.so", "vrnxtool", "vrnxnotes.txt"):
        check("%s is installed as it came" % name, os.path.exists(folder + name) and
              open(folder + name, "rb").read() == open(os.path.join(r.setup, name), "rb").read())
    check("the programs stay programs", os.access(folder + "vrn", os.X_OK) and os.access(folder + "vrnxtool", os.X_OK))
    check("a registry file of the setup folder is neither copied nor imported",
          not os.path.exists(folder + "vrnxbad.reg") and "SOFTWARE\\Planted" not in registry_values(r.hive()) and
          r.trace_lines("Setup - Registry file '%s/vrnxbad.reg' not imported" % r.setup) != [])
    path = '-path "%s"' % r.install
    check("the components' EntryAdmin got the exact command texts", r.calls()[:4] == [
        "vrncsp.so -install %s -signature %s -addcardsregistry -silent" % (path, SIGNATURE.hex()),
        "vrnplg.so -install %s -silent" % path,
        "vrnxtool -install",
        "vrncsp.so -addcardsregistry"], "\n".join(r.calls()))
    check("applying the configuration installed the plug-in", r.calls()[4:] == ["vrnplg.so -install"],
          "\n".join(r.calls()))
    check("the provider's signature is 272 lower-case hex digits",
          re.search(r" -signature ([0-9a-f]{272}) ", r.calls()[0]) is not None, r.calls()[0])

    machine = configparser.ConfigParser(strict=False, interpolation=None)
    machine.read(r.machine_file())
    check("[Install] Directory and Version and [Language] Current read back",
          machine.get("Install", "Directory", fallback=None) == folder and
          re.fullmatch(r"\d{8}", machine.get("Install", "Version", fallback="")) is not None and
          machine.get("Install", "Version") == "01000000" and
          machine.get("Language", "Current", fallback=None) == "English (United States)",
          open(r.machine_file()).read())
    check("the setup folder's keys are in the machine file",
          machine.get("Smart Card Reader", "Detect", fallback=None) == "0")
    user = configparser.ConfigParser(strict=False, interpolation=None)
    user.read(r.user_file())
    check("[Language] Current in the user file", user.get("Language", "Current", fallback=None) ==
          "English (United States)", open(r.user_file()).read())
    check("the machine file is readable by every user", os.stat(r.machine_file()).st_mode & 0o777 == 0o644)

    keys = registry_values(r.hive())
    uninstall = keys.get("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + PRODUCT, {})
    check("the uninstall key in the registry file", uninstall == {
        "DisplayName": PRODUCT + " 1.0",
        "UninstallString": '"%svrn" -uninstall' % folder,
        "DisplayIcon": folder + "vrn,0"}, str(uninstall))
    source = keys.get("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + PRODUCT, {})
    check("the event source in the registry file",
          source == {"EventMessageFile": folder + "vrn.so", "TypesSupported": "dword:00000001"}, str(source))

    autostart = os.path.join(r.machine, "etc", "xdg", "autostart", "vrn.desktop")
    valid, detail = validate_desktop(autostart)
    check("desktop-file-validate accepts the autostart entry", valid, detail)
    check("the autostart entry starts the installed host program (a blank in its path)",
          exec_words(autostart) == [folder + "vrn"], str(exec_words(autostart)))
    menu = os.path.join(r.machine, "usr", "share", "applications", "vrn")
    entries = sorted(os.listdir(menu)) if os.path.isdir(menu) else []
    check("four start-menu entries, named in plain ASCII",
          entries == ["about.desktop", "admin.desktop", "help.desktop", "start.desktop"], str(entries))
    for entry in entries:
        valid, detail = validate_desktop(os.path.join(menu, entry))
        check("desktop-file-validate accepts %s" % entry, valid, detail)
    check("the entries start the host program with their words",
          [exec_words(os.path.join(menu, e)) for e in entries] ==
          [[folder + "vrn", "-about"], [folder + "vrn", "-admin"], [folder + "vrn", "-help"],
           [folder + "vrn", "-start"]], str([exec_words(os.path.join(menu, e)) for e in entries]))
    check("the entries keep the texts as their names",
          [entry_keys(os.path.join(menu, e)).get("Name") for e in entries] ==
          ["About", "Administration", "Help", "Start certificate moving"])
    for entry in [os.path.join(menu, e) for e in entries] + [autostart]:
        keys = entry_keys(entry)
        check("%s has the product's icon, a comment and categories" % os.path.basename(entry),
              keys.get("Icon") == "vrn" and keys.get("Comment", "") != "" and
              keys.get("Categories") == "System;Security;", str(keys))
    check("root starts no taskbar process of its own",
          r.trace_lines("Service - Not started for the system account") != [])

    # Again, with the same files: nothing changes.
    before = r.snapshot()
    r.forget_calls()
    result = r.install_suite()
    after = r.snapshot()
    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
    check("a second install succeeds and changes no file (inodes and times)",
          result.returncode == 0 and changed == [], "\n".join(changed) + result.stderr)
    check("and calls the components again", r.calls()[:3] == [
        "vrncsp.so -install %s -signature %s -addcardsregistry -silent" % (path, SIGNATURE.hex()),
        "vrnplg.so -install %s -silent" % path, "vrnxtool -install"], "\n".join(r.calls()))

    # Uninstall: what install made goes, a file of the administrator stays.
    r.write(folder + "notes of the administrator.txt", "mine\n")
    kept = {p for p in before if not p.startswith("machine/")} | {"machine/" + os.path.relpath(
        folder + "notes of the administrator.txt", r.machine)}
    r.forget_calls()
    result = r.uninstall_suite()
    check("the uninstall succeeds", result.returncode == 0, result.stderr + "\n".join(r.trace_lines("Setup - ")))
    check("the siblings were told", r.calls() == [
        "vrnplg.so -uninstall", "vrncsp.so -removecardsregistry", "vrncsp.so -uninstall -silent",
        "vrnplg.so -uninstall -silent", "vrnxtool -uninstall"], "\n".join(r.calls()))
    left = set(r.snapshot())
    # The user's own file stays (the user's settings), without the key
    # setup wrote there; its lock file goes.
    kept -= {os.path.relpath(r.user_file() + ".lock", r.root)}
    registry = {p for p in left if re.fullmatch(r"machine/etc/vrn/registry-HK(LM|CR)\.reg(\.lock)?", p)}
    check("uninstall removes what install made and nothing else",
          left - registry == kept,
          "left: %s\nexpected: %s" % (sorted(left - registry), sorted(kept)))
    user = configparser.ConfigParser(strict=False, interpolation=None)
    user.read(r.user_file())
    check("the user's own file keeps its keys, without [Language] Current",
          user.get("Trace", "admin", fallback=None) == r.trace and not user.has_option("Language", "Current"),
          open(r.user_file()).read() if os.path.exists(r.user_file()) else "(gone)")
    check("a foreign file in the install folder survives",
          open(folder + "notes of the administrator.txt").read() == "mine\n")
    keys = registry_values(r.hive())
    check("the uninstall key and the event source are gone",
          not any(k.endswith("\\Uninstall\\" + PRODUCT) or k.endswith("\\Application\\" + PRODUCT) for k in keys),
          str(keys))


def check_tampered_component(check, build, doubles):
    r = Root(build, doubles)
    plugin = os.path.join(r.setup, "vrnplg.so")
    data = bytearray(open(plugin, "rb").read())
    at = data.find(b"flip-me")
    data[at] ^= 0x20
    open(plugin, "wb").write(bytes(data))
    result = r.install_suite()
    folder = r.install + "/"
    check("a component with one byte changed after signing fails the install", result.returncode == 6,
          result.stderr)
    check("its code never ran (no marker of its constructor)",
          not os.path.exists(os.path.join(r.records, "vrnplg.so.loaded")) and
          os.path.exists(os.path.join(r.records, "vrncsp.so.loaded")))
    check("it is neither copied nor called", not os.path.exists(folder + "vrnplg.so") and
          not any(c.startswith("vrnplg.so") for c in r.calls()), "\n".join(r.calls()))
    check("the components before it stay installed",
          os.path.exists(folder + "vrnp11.so") and os.path.exists(folder + "vrncsp.so"))
    check("the step traces the refusal and stops the install",
          r.trace_lines("Setup - Library '%s' refused: its signature does not verify" % plugin) != [] and
          r.trace_lines("Setup - CopyFiles ... FAILED") != [] and r.trace_lines("Setup - Install ... FAILED") != [] and
          r.trace_lines("Setup - SetConfig") == [], "\n".join(r.trace_lines("Setup - ")))


def check_foreign_install_folder(check, build, doubles):
    """As root, an install folder that another user made, or that others may
    write (itself or a folder above it), is refused with the reason, before
    anything is copied into it, and left as it was."""
    if os.geteuid() != 0:
        check("an install folder of another user needs root to make one (skipped)", True)
        return
    nobody = pwd.getpwnam("nobody")
    cases = [("a folder of nobody's, 0777, with nobody's file and link", "opt/my vrn", nobody.pw_uid, 0o777, None,
              "it belongs to user %d" % nobody.pw_uid),
             ("root's folder that others may write", "opt/my vrn", 0, 0o777, None,
              "others may write to it (mode 0777)"),
             ("root's folder the group may write", "opt/my vrn", 0, 0o775, None, "others may write to it (mode 0775)"),
             ("a folder below one that others may write", "opt/shared/my vrn", 0, 0o755, "opt/shared",
              "'%s' above it: others may write to it (mode 0777)")]
    for what, install, owner, mode, open_parent, reason in cases:
        r = Root(build, doubles, install=install)
        folder = r.install + "/"
        os.makedirs(r.install)
        if open_parent:
            parent = os.path.join(r.machine, open_parent)
            os.chmod(parent, 0o777)
            reason = reason % parent
        # The other user's program, byte for byte ours, and a link of theirs.
        planted = folder + "vrn"
        shutil.copy(os.path.join(r.setup, "vrn"), planted)
        os.symlink("/etc/passwd", folder + "vrnp11.so")
        for path in (r.install, planted, folder + "vrnp11.so"):
            os.lchown(path, owner, owner)
        os.chmod(r.install, mode)
        before = sorted(os.listdir(r.install))
        result = r.install_suite()
        check(what + ": the install fails", result.returncode != 0, result.stderr)
        check(what + ": the trace says which", r.trace_lines("Setup - Install folder '%s' refused: %s" % (folder, reason))
              != [] and r.trace_lines("Setup - Install ... FAILED") != [], "\n".join(r.trace_lines("Setup - ")))
        info = os.lstat(r.install)
        check(what + ": the folder is left as it was, nothing copied into it",
              info.st_uid == owner and info.st_mode & 0o7777 == mode and sorted(os.listdir(r.install)) == before and
              os.lstat(planted).st_uid == owner and r.calls() == [], str(sorted(os.listdir(r.install))))
        check(what + ": no autostart entry runs anything from it",
              not os.path.exists(os.path.join(r.machine, "etc", "xdg", "autostart", "vrn.desktop")))


def check_winlogon_and_service_unit(check, build, doubles):
    # A folder name the unit format and the desktop entries must escape.
    r = Root(build, doubles, install="opt/my vrn 100%$HOME", setup_ini="[Admin Utility]\nWinLogon=0\nUseService=1\n")
    os.remove(os.path.join(r.setup, "vrncsp.sig"))
    result = r.run(os.path.join(r.setup, "vrn"), "-install", "-silent", "-language", "auto", "-directory", r.install,
                   env=dict(r.env(), LANG="de_DE.UTF-8"))
    check("an install in service mode succeeds", result.returncode == 0, result.stderr)
    check("WinLogon=0 and no signature file: the provider gets neither word",
          r.calls()[0] == 'vrncsp.so -install -path "%s" -silent' % r.install, "\n".join(r.calls()))
    unit = os.path.join(r.machine, "etc", "systemd", "user", "vrn.service")
    link = os.path.join(r.machine, "etc", "systemd", "user", "graphical-session.target.wants", "vrn.service")
    check("the user unit and its link", os.path.isfile(unit) and os.readlink(link) == "../vrn.service")
    machine = configparser.ConfigParser(strict=False, interpolation=None)
    machine.read(r.machine_file())
    check("-language auto takes the language of the user's locale",
          machine.get("Language", "Current", fallback=None) == "Deutsch", open(r.machine_file()).read())
    check("no autostart entry in service mode",
          not os.path.exists(os.path.join(r.machine, "etc", "xdg", "autostart", "vrn.desktop")))
    runtime = tempfile.mkdtemp(prefix="vrnruntime-")
    os.chmod(runtime, 0o700)
    verify = subprocess.run(["systemd-analyze", "--user", "verify", unit], capture_output=True, text=True,
                            env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
    shutil.rmtree(runtime, ignore_errors=True)
    check("systemd-analyze --user verify accepts the unit (its program exists, '%' and '$' in the path)",
          verify.returncode == 0 and verify.stderr.strip() == "", verify.stdout + verify.stderr + open(unit).read())
    text = open(unit).read()
    check("Type=notify, the product as description, the quoted program with ServiceMain",
          "\nType=notify\n" in text and "Description=%s\n" % PRODUCT in text and
          'ExecStart="%s/vrn" "ServiceMain"\n' % r.install.replace("%", "%%") in text, text)
    menu = os.path.join(r.machine, "usr", "share", "applications", "vrn")
    for entry in sorted(os.listdir(menu)):
        valid, detail = validate_desktop(os.path.join(menu, entry))
        check("desktop-file-validate accepts %s with '%%' and '$' in its program's path" % entry, valid, detail)
        check("%s unquotes to the installed program" % entry,
              exec_words(os.path.join(menu, entry))[0] == r.install + "/vrn", str(exec_words(os.path.join(menu, entry))))
    result = r.uninstall_suite()
    check("uninstall removes the unit and its link",
          result.returncode == 0 and not os.path.exists(unit) and not os.path.lexists(link))


class Receiver:
    """A datagram socket of the test at a path."""

    def __init__(self, path, private=False):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if private:
            os.chmod(os.path.dirname(path), 0o700)
        if os.path.exists(path):
            os.remove(path)
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)

    def receive(self, timeout=10.0):
        self.socket.settimeout(timeout)
        try:
            return self.socket.recv(65536).decode("utf-8", "replace")
        except socket.timeout:
            return None

    def close(self):
        self.socket.close()
        os.remove(self.path)


def channel_path(bench):
    return os.path.join(bench.tmp, "vrn-%d" % os.geteuid(), "taskbar-%s.sock" % PRODUCT)


def check_service_main(check, build):
    bench = Bench(build, module="test", script="[slot 1]\nlabel = One\n")
    notify = Receiver(os.path.join(bench.root, "notify.sock"))
    env = bench.env(NOTIFY_SOCKET=notify.path)

    # The suite's host program as the unit runs it: ready once the taskbar
    # process starts; SIGTERM ends the taskbar process and the service.
    process = subprocess.Popen([bench.vrn, "ServiceMain"], env=env, cwd=bench.work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    ready = notify.receive(30)
    for _ in range(300):
        if bench.trace_lines("Taskbar - Started"):
            break
        time.sleep(0.1)
    started = time.monotonic()
    process.send_signal(signal.SIGTERM)
    stopping = notify.receive(10)
    try:
        process.wait(timeout=10)
        ended = time.monotonic() - started
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        ended = None
    check("vrn ServiceMain tells READY=1, then after SIGTERM STOPPING=1 and ends within 10 s",
          ready == "READY=1" and stopping == "STOPPING=1" and ended is not None and ended < 10 and
          process.returncode == 0,
          "%s %s %s %s\n%s" % (ready, stopping, ended, process.returncode, "\n".join(bench.trace_lines("Service - "))))
    check("and traces its way up and down, the taskbar process in between",
          bench.trace_lines("Service - Main: ") != [] and bench.trace_lines("Service - Going up...") != [] and
          bench.trace_lines("Taskbar - Shutdown ... done") != [] and
          bench.trace_lines("Service - Going down...") != [], "\n".join(bench.trace_lines()))

    bench.clear_trace()
    result = bench.run(bench.vrn, "ServiceMain", timeout=60)
    check("without the service manager ServiceMain does not start",
          result.returncode == 0 and bench.trace_lines("Service - Failed to start service (") != [] and
          bench.trace_lines("Service - Going up...") == [], "\n".join(bench.trace_lines()))

    # The host with a stand-in taskbar process: SIGTERM is the stop control.
    bench.clear_trace()
    host = os.path.join(build, "tests", "main", "setup", "vrnxservice")
    process = subprocess.Popen([host, "ServiceMain"], env=env, cwd=bench.work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    ready = notify.receive(30)
    for _ in range(300):
        if os.path.exists(channel_path(bench)) and bench.trace_lines("FakeTaskbar - Listening"):
            break
        time.sleep(0.1)
    started = time.monotonic()
    process.send_signal(signal.SIGTERM)
    stopping = notify.receive(10)
    try:
        process.wait(timeout=10)
        ended = time.monotonic() - started
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        ended = None
    check("READY=1 once the service runs", ready == "READY=1", str(ready))
    check("SIGTERM: STOPPING=1, then the taskbar closes and the process ends within 10 s",
          stopping == "STOPPING=1" and ended is not None and ended < 10 and process.returncode == 0 and
          bench.trace_lines("Service - SERVICE_CONTROL_STOP") != [] and
          bench.trace_lines("FakeTaskbar - Command 2") != [] and bench.trace_lines("Service - Going down...") != [],
          "%s %s %s\n%s" % (stopping, ended, process.returncode, "\n".join(bench.trace_lines())))
    notify.close()


def check_stop_tries(check, build):
    bench = Bench(build, module="test", script="[slot 1]\nlabel = One\n")
    taskbar = Receiver(channel_path(bench), private=True)
    started = time.monotonic()
    result = bench.vrn_command("-stop")
    took = time.monotonic() - started
    tries = bench.trace_lines("Service - Try to stop main window, (")
    check("-stop against a taskbar that ignores the close traces exactly ten tries, a second apart",
          result.returncode == 0 and tries == ["Service - Try to stop main window, (%d)" % n for n in range(1, 11)] and
          9 < took < 30, "%s %.1f s" % (tries, took))
    message = taskbar.receive(1)
    check("the close went over the taskbar channel (command 2)",
          message is not None and message.encode("latin-1") == b"\x02\0\0\0\0\0\0\0", repr(message))
    taskbar.close()
    bench.clear_trace()
    bench.vrn_command("-stop")
    check("-stop without a taskbar process only traces",
          bench.trace_lines("Service - Failed to find main window, not running...") != [] and
          bench.trace_lines("Service - Try to stop") == [])


def check_event_log(check, build):
    bench = Bench(build, module="test", config="[Language]\nCurrent=English (United States)\n")
    log = Receiver(os.path.join(bench.machine, "dev", "log"))
    result = bench.vrn_command("-eventlog", "160", "app", "1234")
    datagram = log.receive(5)
    user = pwd.getpwuid(os.geteuid()).pw_name
    m = re.fullmatch(r"<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d %s\[(\d+)\]: (.*)" % PRODUCT, datagram or "", re.S)
    check("vrn -eventlog 160 app 1234 sends one datagram: PRI 11, the product as tag, the lines, EVENT_ID and user",
          result.returncode == 0 and m is not None and m.group(2) ==
          "Password is incorrect. (E6)\n\nApplication:\tapp\nCard serial number:\t1234\n\n"
          "EVENT_ID=0xC0000001 USER=%s" % user, repr(datagram))
    check("only one", log.receive(0.3) is None)
    bench.write_machine(open(bench.machine_file()).read().replace("English (United States)", "Deutsch"))
    bench.vrn_command("-eventlog", "-1", "app", "1234", "Karte entfernt")
    datagram = log.receive(5)
    check("code -1 with a quoted text: information (PRI 14), the text first, the labels of the language",
          datagram is not None and datagram.startswith("<14>") and
          datagram.endswith("]: Karte entfernt\n\nAnwendung:\tapp\nSeriennummer der Karte:\t1234\n\n"
                            "EVENT_ID=0x40000005 USER=%s" % user), repr(datagram))
    for arguments, what in ((["-eventlog", "5", "app", "1"], "a code outside the table"),
                            (["-eventlog 160"], "a code alone")):
        result = bench.vrn_command(*arguments)
        check("%s writes nothing" % what, result.returncode == 0 and log.receive(0.3) is None)
    result = bench.vrn_command('-eventlog 160 app 1234"')
    datagram = log.receive(5)
    check("a single trailing quotation mark: no crash, the serial as it stands",
          result.returncode == 0 and datagram is not None and "Card serial number:\t1234\"\n" in
          datagram.replace("Seriennummer der Karte:", "Card serial number:"), repr(datagram) + result.stderr)
    log.close()


def check_start(check, build):
    """-start as a user (root starts nothing): the autostart entry's command,
    or the unit through the manager's client (a stand-in under VRN_ROOT)."""
    if os.geteuid() != 0:
        check("-start as another user needs root to make one (skipped)", True)
        return
    if not nobody_reaches(build):
        check("-start as another user: nobody cannot reach %s (skipped)" % build, True)
        return
    nobody = pwd.getpwnam("nobody")
    for mode in ("autostart", "service"):
        bench = Bench(build, module="test", script="[slot 1]\nlabel = One\n")
        started = os.path.join(bench.root, "started")
        systemctl_log = os.path.join(bench.root, "systemctl.txt")
        program = os.path.join(bench.root, "bin", "taskbar program")
        os.makedirs(os.path.dirname(program))
        with open(program, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" > '%s'\n" % started)
        os.chmod(program, 0o755)
        if mode == "autostart":
            entry = os.path.join(bench.machine, "etc", "xdg", "autostart", "vrn.desktop")
            os.makedirs(os.path.dirname(entry))
            with open(entry, "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=\"%s\" --from-autostart\n"
                        % (PRODUCT, program))
        else:
            unit = os.path.join(bench.machine, "etc", "systemd", "user", "vrn.service")
            os.makedirs(os.path.dirname(unit))
            open(unit, "w").write("[Unit]\n")
            systemctl = os.path.join(bench.machine, "usr", "bin", "systemctl")
            os.makedirs(os.path.dirname(systemctl))
            with open(systemctl, "w") as f:
                f.write("#!/bin/sh\necho \"$*\" >> '%s'\ncase \"$3\" in\n"
                        "  is-active) [ -e '%s' ] && exit 0; exit 3;;\n  start) touch '%s'; exit 0;;\nesac\nexit 1\n"
                        % (systemctl_log, started, started))
            os.chmod(systemctl, 0o755)
        for folder, _, _ in os.walk(bench.root):
            os.chmod(folder, 0o755)
        for path in (bench.home, bench.tmp, bench.work):
            subprocess.run(["chown", "-R", "%d:%d" % (nobody.pw_uid, nobody.pw_gid), path], check=True)
        os.chown(bench.root, nobody.pw_uid, nobody.pw_gid)
        open(bench.trace, "w").close()
        os.chown(bench.trace, nobody.pw_uid, nobody.pw_gid)
        as_nobody = ("setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid), "--clear-groups")
        result = subprocess.run([*as_nobody, bench.vrn, "-start"], env=bench.env(), cwd=bench.work,
                                capture_output=True, text=True, timeout=60)
        for _ in range(100):
            if os.path.exists(started):
                break
            time.sleep(0.1)
        if mode == "autostart":
            check("-start as a user runs the autostart entry's command",
                  result.returncode == 0 and os.path.exists(started) and open(started).read() == "--from-autostart\n",
                  result.stderr + "\n".join(bench.trace_lines("Service")))
        else:
            check("-start as a user in service mode starts the unit and waits until it is active",
                  result.returncode == 0 and lines_of(systemctl_log) == [
                      "--user --quiet is-active vrn.service", "--user --quiet start vrn.service",
                      "--user --quiet is-active vrn.service"], "\n".join(lines_of(systemctl_log)) + result.stderr)
            subprocess.run([*as_nobody, bench.vrn, "-start"], env=bench.env(), cwd=bench.work, capture_output=True,
                           timeout=60)
            check("-start while it runs only traces",
                  lines_of(systemctl_log)[3:] == ["--user --quiet is-active vrn.service"] and
                  bench.trace_lines("Service - Our service is already running") != [], "\n".join(lines_of(systemctl_log)))


def main(build, doubles):
    check = Checks()
    check_install_twice_and_uninstall(check, build, doubles)
    check_tampered_component(check, build, doubles)
    check_foreign_install_folder(check, build, doubles)
    check_winlogon_and_service_unit(check, build, doubles)
    check_service_main(check, build)
    check_stop_tries(check, build)
    check_event_log(check, build)
    check_start(check, build)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
