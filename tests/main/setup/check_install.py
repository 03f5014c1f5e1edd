"""From the build to an installed suite, as a new user would: the install
step (cmake --install) lays out a setup folder, whose vrn installs the
suite with its own setup into a private root and takes it away again.

- As root under VRN_ROOT: every file setup writes, listed before and after
  (uninstall leaves none, nor the install folder or /etc/vrn/, so a user's
  own install works afterwards); p11-kit's module file with
  its path and text (gone with InstallPlugins=0, the single-sign-on module
  with [Pkcs11] SingleSignOn=1); the desktop entries judged by
  desktop-file-validate, each with the product's icon (in the icon theme),
  a comment and categories; the provider's signature file checked by
  openssl against the build's signing key.
- As nobody (setpriv), a user's own install with HOME in the root: p11-kit
  list-modules lists the module and its soft token, and p11tool sees the
  token through p11-kit's proxy; uninstall keeps the user's own vrn.ini
  (without the [Language] Current setup wrote) and removes everything else.
- A taskbar that install started and that still waits for the smart-card
  service (not listening yet) is ended by an uninstall right after.
- A component that does not verify: the install answers 6 and prints one
  line with the error's text, the line the system log gets.

    check_install.py BUILD CMAKE
"""
import configparser
import hashlib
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

from check_setup import entry_keys
from mainbench import Checks

PRODUCT = "Varnel"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
SETUP_INI = ("[Language]\nCurrent=English (United States)\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
             "[Pkcs11]\nInsertEmptySlots=0\n")
PROVIDER_KEY = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\%s - CSP" % PRODUCT
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
# The eight languages: the locale a desktop entry names each by, its table.
LANGUAGES = {"de": "0407", "en": "0409", "fr": "040C", "nn": "0814", "pl": "0415", "pt": "0816", "sv": "041D",
             "tr": "041F"}
# Each entry's name and comment texts: the folder of its table, the ids.
ENTRY_TEXTS = {"about.desktop": ("main/taskbar", "1200", "1212"), "help.desktop": ("main/taskbar", "1201", "1213"),
               "admin.desktop": ("main/taskbar", "1202", "1214"), "start.desktop": ("main", "1203", "1215"),
               "vrn.desktop": (None, None, "1216")}


def as_user(uid, gid):
    """The words that run a program as that user (setpriv)."""
    return ("setpriv", "--reuid", str(uid), "--regid", str(gid), "--clear-groups")


def run(arguments, env=None, timeout=120, prefix=()):
    return subprocess.run([*prefix, *arguments], env=env, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def listing(*folders):
    """Every file and link below the folders, by path."""
    found = set()
    for top in folders:
        for folder, dirs, files in os.walk(top):
            for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                found.add(os.path.join(folder, name))
    return found


def wait_for(condition, seconds, step=0.05):
    """Polls condition until it holds or the time is up; its last value."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def lock_held(path):
    """Whether a process holds an exclusive flock on the file (the kernel's
    lock table: "1: FLOCK  ADVISORY  WRITE 4711 00:2a:1234 0 EOF")."""
    try:
        info = os.stat(path)
    except OSError:
        return False
    with open("/proc/locks") as f:
        for fields in (line.split() for line in f):
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[3] == "WRITE":
                major, minor, inode = fields[5].split(":")
                if (int(inode), int(major, 16), int(minor, 16)) == (info.st_ino, os.major(info.st_dev),
                                                                    os.minor(info.st_dev)):
                    return True
    return False


def processes_where(runs):
    """The processes whose program's path (also once it is removed) runs
    accepts."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % name)
        except OSError:
            continue
        if runs(exe.removesuffix(" (deleted)")):
            found.append(int(name))
    return found


def processes_running(program):
    """The processes whose program is that file (also once it is removed)."""
    return processes_where(lambda exe: exe == program)


def module_section(text, name):
    """The lines p11-kit list-modules shows for one module."""
    lines, inside = [], False
    for line in text.splitlines():
        if not line.startswith(" "):
            inside = line.startswith(name + ": ")
        if inside:
            lines.append(line)
    return "\n".join(lines)


def table_text(folder, table, text_id):
    """A text of the suite's string tables."""
    with open(os.path.join(SOURCE, folder, "res", "strings", table + ".txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(text_id + "="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def entries_in_every_language(path):
    """What of a desktop entry's Name[<locale>]= and Comment[<locale>]= is
    not the table's text (or missing), for each of the eight languages."""
    folder, name_id, comment_id = ENTRY_TEXTS[os.path.basename(path)]
    keys = entry_keys(path)
    wrong = []
    for locale, table in LANGUAGES.items():
        if name_id is not None and keys.get("Name[%s]" % locale) != table_text(folder, table, name_id):
            wrong.append("Name[%s]=%s" % (locale, keys.get("Name[%s]" % locale)))
        if keys.get("Comment[%s]" % locale) != table_text("main/setup", table, comment_id):
            wrong.append("Comment[%s]=%s" % (locale, keys.get("Comment[%s]" % locale)))
    return wrong


def set_key(path, section, key, value):
    """Sets a key of an INI file in its section (made at the end when
    missing)."""
    lines = open(path).read().splitlines()
    start = next((i for i, line in enumerate(lines) if line.strip().lower() == "[%s]" % section.lower()), None)
    if start is None:
        lines += ["[%s]" % section, "%s=%s" % (key, value)]
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("[")), len(lines))
        at = next((i for i in range(start + 1, end) if lines[i].split("=", 1)[0].strip().lower() == key.lower()),
                  None)
        if at is None:
            lines.insert(end, "%s=%s" % (key, value))
        else:
            lines[at] = "%s=%s" % (key, value)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def registry_value(hive, key, name):
    """A value's text as the registry file holds it."""
    current = None
    for line in open(hive, errors="replace").read().splitlines() if os.path.exists(hive) else []:
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].split("\\", 1)[1] if "\\" in line else ""
        elif current == key and line.startswith('"%s"=' % name):
            return line.split("=", 1)[1]
    return None


class Root:
    """A private root: the machine folder (VRN_ROOT), a home and the setup
    folder the install step lays out."""

    def __init__(self, build, cmake, owner=None, setup_ini=SETUP_INI):
        self.top = tempfile.mkdtemp(prefix="vrninstall-")
        os.chmod(self.top, 0o755)
        self.machine = os.path.join(self.top, "machine")
        self.home = os.path.join(self.top, "home")
        self.setup = os.path.join(self.top, "setup")
        # The processes' private temporary folders (a started taskbar's
        # channel) lie outside what the listings compare.
        self.tmp = os.path.join(self.top, "tmp")
        for folder in (self.machine, self.home, self.tmp):
            os.makedirs(folder)
        self.laid_out = run([cmake, "--install", build, "--prefix", self.setup])
        with open(os.path.join(self.setup, "vrn.ini"), "w") as f:
            f.write(setup_ini)
        self.extra = {}
        self.become(owner)

    def become(self, owner):
        """Runs the suite as that user from now on (None: root), the home
        and the temporary folder theirs."""
        self.owner = owner
        if owner is not None:
            for folder in (self.home, self.tmp):
                os.chown(folder, owner.pw_uid, owner.pw_gid)
        self.prefix = () if owner is None else as_user(owner.pw_uid, owner.pw_gid)

    def __del__(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def env(self):
        env = dict(os.environ, VRN_ROOT=self.machine, HOME=self.home, TMPDIR=self.tmp, LANG="C")
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "configvrn", "DISPLAY",
                     "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET", "LC_ALL", "LC_MESSAGES"):
            env.pop(name, None)
        env.update(self.extra)
        return env

    def vrn(self, program, *words):
        return run([program, *words], env=self.env(), prefix=self.prefix)

    def files(self):
        return listing(self.machine, self.home)


def check_root_install(check, build, cmake):
    r = Root(build, cmake)
    check("cmake --install lays out the setup folder", r.laid_out.returncode == 0,
          r.laid_out.stdout + r.laid_out.stderr)
    laid = sorted(os.listdir(r.setup))
    check("the setup folder holds the deliverables, the provider's signature file, the README and the icons",
          all(name in laid for name in ("vrn", "vrn.so", "vrnp11.so", "vrncsp.so", "vrncsp.sig", "vrnplg.so",
                                        "vrnxadm", "vrnxregsvr", "vrnxreadme.md")) and
          all("vrnxicon%d.png" % size in laid for size in ICON_SIZES), str(laid))
    for name in ("vrn", "vrn.so", "vrnp11.so", "vrncsp.so", "vrnplg.so", "vrnxadm", "vrnxregsvr"):
        verified = run([os.path.join(build, "tools", "signlib"), "verify", os.path.join(r.setup, name)])
        check("%s of the setup folder carries a signature that verifies" % name, verified.returncode == 0,
              verified.stdout + verified.stderr)

    # The provider's 136 bytes: the signature of the whole file (PKCS #1
    # v1.5 around the raw SHA-1 digest, as openssl recovers it with the
    # build's key), then the file's length.
    sig = open(os.path.join(r.setup, "vrncsp.sig"), "rb").read()
    provider = open(os.path.join(r.setup, "vrncsp.so"), "rb").read()
    public = os.path.join(r.top, "key.pem")
    run(["openssl", "pkey", "-in", os.path.join(build, "signing", "dev-key-1.pem"), "-pubout", "-out", public])
    with open(os.path.join(r.top, "sig.bin"), "wb") as f:
        f.write(sig[:128])
    recovered = subprocess.run(["openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", public, "-pkeyopt",
                                "rsa_padding_mode:pkcs1", "-in", os.path.join(r.top, "sig.bin")],
                               capture_output=True)
    check("vrncsp.sig: 136 bytes, the signature of vrncsp.so's SHA-1 digest and its length",
          len(sig) == 136 and recovered.stdout == hashlib.sha1(provider).digest() and
          int.from_bytes(sig[128:], "little") == len(provider), recovered.stderr.decode(errors="replace"))

    before = r.files()
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    check("vrn -install -silent from the setup folder answers 0", result.returncode == 0 and result.stderr == "",
          result.stderr)
    install = os.path.join(r.machine, "usr", "local", "lib", "vrn") + "/"
    machine_ini = os.path.join(r.machine, "etc", "vrn", "vrn.ini")
    configured = re.search(r"^Directory=(.*)$", open(machine_ini).read() if os.path.exists(machine_ini) else "",
                           re.M)
    if configured:
        install = configured.group(1)
    check("the suite is in the install folder", os.path.exists(install + "vrnp11.so") and
          os.path.exists(install + "vrnxreadme.md"), install)
    guide = open(install + "vrnxreadme.md").read() if os.path.exists(install + "vrnxreadme.md") else ""
    check("the help it installs is the user's guide, not the developer notes",
          "user's guide" in guide.split("\n", 1)[0] and "## Two commands" not in guide, guide[:200])
    hive = os.path.join(r.machine, "etc", "vrn", "registry-HKLM.reg")
    check("the provider is registered with the 136 bytes of its signature file",
          (registry_value(hive, PROVIDER_KEY, "Signature") or "").replace("hex:", "").replace(",", "") == sig.hex(),
          str(registry_value(hive, PROVIDER_KEY, "Signature")))

    module_file = os.path.join(r.machine, "etc", "pkcs11", "modules", "vrn.module")
    text = open(module_file).read() if os.path.exists(module_file) else None
    check("p11-kit's module file of the machine names the installed module",
          text == "module: %svrnp11.so\n" % install, "%s: %s" % (module_file, text))

    menu = os.path.join(r.machine, "usr", "share", "applications", "vrn")
    entries = sorted(os.path.join(menu, e) for e in os.listdir(menu)) if os.path.isdir(menu) else []
    autostart = os.path.join(r.machine, "etc", "xdg", "autostart", "vrn.desktop")
    check("four menu entries and the autostart entry, named without blanks or non-ASCII characters",
          [os.path.basename(e) for e in entries] == ["about.desktop", "admin.desktop", "help.desktop",
                                                     "start.desktop"] and os.path.exists(autostart), str(entries))
    for entry in entries + [autostart]:
        valid = run(["desktop-file-validate", entry])
        keys = entry_keys(entry)
        check("desktop-file-validate passes %s" % os.path.basename(entry),
              valid.returncode == 0 and valid.stdout.strip() == "", valid.stdout + valid.stderr)
        check("%s has Icon, Comment and Categories" % os.path.basename(entry),
              keys.get("Icon") == "vrn" and keys.get("Comment", "") != "" and keys.get("Categories") ==
              "System;Security;", str(keys))
    check("the menu entries' names are the texts", [entry_keys(e).get("Name") for e in entries] ==
          ["About", "Administration", "Help", "Start certificate moving"])
    for entry in entries + [autostart]:
        wrong = entries_in_every_language(entry)
        check("%s carries its name and comment in each of the eight languages, so each user sees their own"
              % os.path.basename(entry), wrong == [], "\n".join(wrong))
    theme = os.path.join(r.machine, "usr", "share", "icons", "hicolor")
    for size in ICON_SIZES:
        icon = os.path.join(theme, "%dx%d" % (size, size), "apps", "vrn.png")
        data = open(icon, "rb").read() if os.path.exists(icon) else b""
        check("the icon theme holds the product's icon of %d pixels" % size,
              data[:8] == b"\x89PNG\r\n\x1a\n" and int.from_bytes(data[16:20], "big") == size, icon)

    # Applying the configuration: InstallPlugins=0 takes the module file
    # away, [Pkcs11] SingleSignOn names the single-sign-on module.
    for plugins, single, expected in (("0", "0", None), ("1", "1", "module: %svrnxsso.so\n" % install),
                                      ("1", "0", "module: %svrnp11.so\n" % install)):
        set_key(machine_ini, "Admin Utility", "InstallPlugins", plugins)
        set_key(machine_ini, "Pkcs11", "SingleSignOn", single)
        applied = r.vrn(install + "vrn", "-applyconfig")
        now = open(module_file).read() if os.path.exists(module_file) else None
        check("-applyconfig with InstallPlugins=%s and [Pkcs11] SingleSignOn=%s: the module file %s" %
              (plugins, single, "is gone" if expected is None else "names " + expected.strip()),
              applied.returncode == 0 and now == expected, str(now))

    result = r.vrn(install + "vrn", "-uninstall", "-silent")
    left = r.files() - before
    check("vrn -uninstall -silent answers 0", result.returncode == 0 and result.stderr == "", result.stderr)
    check("uninstall removes the module file and every file setup wrote, the registry's files and locks too",
          left == set() and not os.path.exists(module_file), "\n".join(sorted(left)))
    etc = os.path.join(r.machine, "etc", "vrn")
    check("nor does it leave the install folder or the machine's configuration folder (no install for all "
          "users any more)", not os.path.exists(install) and not os.path.exists(etc),
          str(os.listdir(etc) if os.path.isdir(etc) else ""))

    # Then a user installs for themselves on that machine, as on one that
    # never had the suite.
    if os.geteuid() != 0:
        return
    nobody = pwd.getpwnam("nobody")
    r.home = os.path.join(r.top, "home-of-nobody")
    os.makedirs(r.home)
    r.become(nobody)
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    own = os.path.join(r.home, ".local", "lib", "vrn") + "/"
    check("after the root's uninstall a user's own install answers 0, into ~/.local/lib/vrn/",
          result.returncode == 0 and os.path.exists(own + "vrnp11.so"), result.stderr)
    result = r.vrn(own + "vrn", "-uninstall", "-silent")
    check("and the user's uninstall answers 0", result.returncode == 0, result.stderr)


def check_user_install(check, build, cmake):
    if os.geteuid() != 0:
        check("a user's own install needs root to run one as nobody (skipped)", True)
        return
    nobody = pwd.getpwnam("nobody")
    r = Root(build, cmake, owner=nobody)
    user_ini = os.path.join(r.home, ".config", "vrn", "vrn.ini")
    os.makedirs(os.path.dirname(user_ini), mode=0o700)
    token = os.path.join(r.home, "tokens", "me.tkn")
    with open(user_ini, "w") as f:
        f.write("[Soft Tokens]\n1=%s\n" % token)
    # Registered as the suite registers a new token: an empty file, which the
    # module makes a new token of.
    os.makedirs(os.path.dirname(token), mode=0o700)
    os.close(os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    for path in (os.path.dirname(os.path.dirname(user_ini)), os.path.dirname(user_ini), user_ini,
                 os.path.dirname(token), token):
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    before = r.files()
    try:
        user_install_and_uninstall(check, r, before, user_ini, token)
    finally:
        # The install starts the user's taskbar process: it goes with the root.
        r.vrn(os.path.join(r.home, ".local", "lib", "vrn", "vrn"), "-stop")


def user_install_and_uninstall(check, r, before, user_ini, token):
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    install = os.path.join(r.home, ".local", "lib", "vrn") + "/"
    check("a user's install (nobody) answers 0, into ~/.local/lib/vrn/",
          result.returncode == 0 and os.path.exists(install + "vrnp11.so"), result.stderr)
    check("nothing of it lands in the machine's folders", listing(r.machine) == set(), str(listing(r.machine)))
    module_file = os.path.join(r.home, ".config", "pkcs11", "modules", "vrn.module")
    text = open(module_file).read() if os.path.exists(module_file) else None
    check("p11-kit's module file in the user's folder names the module", text == "module: %svrnp11.so\n" % install,
          str(text))
    menu = os.path.join(r.home, ".local", "share", "applications", "vrn")
    check("the menu entries, icons and autostart entry are the user's",
          sorted(os.listdir(menu)) == ["about.desktop", "admin.desktop", "help.desktop", "start.desktop"] and
          os.path.exists(os.path.join(r.home, ".local", "share", "icons", "hicolor", "48x48", "apps", "vrn.png")) and
          os.path.exists(os.path.join(r.home, ".config", "autostart", "vrn.desktop")),
          str(sorted(listing(r.home))))

    listed = run(["p11-kit", "list-modules"], env=r.env(), prefix=r.prefix)
    ours = module_section(listed.stdout, "vrn")
    check("p11-kit list-modules (as nobody) lists the module and its soft token",
          ("vrn: %svrnp11.so" % install) in listed.stdout and "token: me" in ours and "model: Soft Token" in ours,
          listed.stdout[-3000:] + listed.stderr)
    tokens = run(["p11tool", "--list-tokens"], env=r.env(), prefix=r.prefix)
    check("p11tool --list-tokens shows the soft token through p11-kit",
          re.search(r"URL: pkcs11:model=Soft%20Token;.*;token=me\n", tokens.stdout) is not None,
          tokens.stdout[-3000:] + tokens.stderr)

    result = r.vrn(install + "vrn", "-uninstall", "-silent")
    now = r.files()
    # The soft token's lock beside its file is the token's (the module made
    # it when p11-kit used the token), not setup's.
    left = {p for p in now - before if not p.startswith(os.path.dirname(token) + "/")}
    check("the user's uninstall answers 0 and removes every file setup wrote, the module file, the machine "
          "folder's registry files and locks and the certificate stores' locks too",
          result.returncode == 0 and left == set() and not os.path.exists(module_file),
          result.stderr + "\n".join(sorted(left)))
    check("and the folders it made for the suite: ~/.local/lib/vrn/ and ~/.config/vrn/machine/",
          not os.path.exists(install) and not os.path.exists(os.path.join(r.home, ".config", "vrn", "machine")))
    kept = configparser.ConfigParser(strict=False, interpolation=None)
    kept.read(user_ini)
    check("the user's own vrn.ini stays: its soft token listed, the token's file there, without the "
          "[Language] Current setup wrote",
          before - now == set() and kept.get("Soft Tokens", "1", fallback=None) == token and
          not kept.has_option("Language", "Current"),
          open(user_ini).read() if os.path.exists(user_ini) else "(gone)")


def check_silent_language(check, build, cmake):
    """A silent install given no language, with none configured: the
    locale's (fr_FR), or the first of the tables' when the locale names none
    of the eight (C)."""
    for locale, name, about in (("fr_FR.UTF-8", "Fran\u00e7ais", "\u00c0 propos"), ("C", "Deutsch", "Info \u00fcber")):
        r = Root(build, cmake, setup_ini="[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n")
        r.extra = {"LANG": locale}
        result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
        machine = configparser.ConfigParser(strict=False, interpolation=None)
        machine.read(os.path.join(r.machine, "etc", "vrn", "vrn.ini"), encoding="utf-8")
        entry = os.path.join(r.machine, "usr", "share", "applications", "vrn", "about.desktop")
        check("LANG=%s, no -language, none configured: the install takes %s" % (locale, name),
              result.returncode == 0 and machine.get("Language", "Current", fallback=None) == name and
              os.path.exists(entry) and entry_keys(entry).get("Name") == about,
              result.stderr + str(machine.get("Language", "Current", fallback=None)) +
              str(entry_keys(entry) if os.path.exists(entry) else ""))
        install = os.path.join(r.machine, "usr", "local", "lib", "vrn", "vrn")
        r.vrn(install, "-uninstall", "-silent")


def check_taskbar_in_first_seconds(check, build, cmake):
    """The taskbar install starts waits for the smart-card service in its
    first seconds (nobody answers on the socket the module looks at), before it listens
    on its channel; an uninstall then must still end it, before it removes
    the files the taskbar runs from."""
    if os.geteuid() != 0:
        check("a user's taskbar needs root to run one as nobody (skipped)", True)
        return
    nobody = pwd.getpwnam("nobody")
    r = Root(build, cmake, owner=nobody,
             setup_ini="[Language]\nCurrent=English (United States)\n[Pkcs11]\nInsertEmptySlots=0\n")
    # A socket nobody listens on: the module waits for the service there.
    silent = os.path.join(r.top, "no-pcscd.comm")
    bound = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bound.bind(silent)
    bound.close()
    r.extra = {"PCSCLITE_CSOCK_NAME": silent}
    program = os.path.join(r.home, ".local", "lib", "vrn", "vrn")
    channel = os.path.join(r.tmp, "vrn-%d" % nobody.pw_uid, "taskbar-%s.sock" % PRODUCT)
    try:
        result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
        claimed = wait_for(lambda: lock_held(channel + ".lock"), 6)
        check("the install started the taskbar, which claims its place at once and does not listen yet",
              result.returncode == 0 and processes_running(program) != [] and claimed and
              not os.path.exists(channel), result.stderr + str(os.listdir(os.path.dirname(channel))))
        result = r.vrn(program, "-uninstall", "-silent")
        check("an uninstall right after ends it before it removes the files: no taskbar runs from the "
              "removed folder", result.returncode == 0 and processes_running(program) == [] and
              not os.path.exists(program), result.stderr + str(processes_running(program)))
    finally:
        for pid in processes_running(program):
            os.kill(pid, signal.SIGKILL)


def check_failure_line(check, build, cmake):
    r = Root(build, cmake)
    log_path = os.path.join(r.machine, "dev", "log")
    os.makedirs(os.path.dirname(log_path))
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(log_path)
    log.settimeout(5)
    plugin = os.path.join(r.setup, "vrnplg.so")
    data = bytearray(open(plugin, "rb").read())
    data[len(data) // 2] ^= 0x01
    with open(plugin, "wb") as f:
        f.write(bytes(data))
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    try:
        record = log.recv(65536).decode("utf-8", "replace")
    except socket.timeout:
        record = ""
    line = "The installation failed. (E20) %s is not signed with a key of this product." % plugin
    check("an unsigned library in the setup folder: 6 and one line on standard error with the error's text",
          result.returncode == 6 and result.stderr == "vrn: %s\n" % line, repr(result.stderr))
    check("the system log gets the same text (an error of the product)",
          re.fullmatch(r"<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d %s\[\d+\]: (.*)" % PRODUCT, record) is not None and
          record.split("]: ", 1)[1] == line, repr(record))

    # The provider without its signature file registers nothing and says so.
    shutil.copy(os.path.join(build, "plugin", "vrnplg.so"), plugin)
    os.remove(os.path.join(r.setup, "vrncsp.sig"))
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    check("the provider without its signature file: 6 and the line names it",
          result.returncode == 6 and result.stderr ==
          "vrn: The installation failed. (E20) %s could not register itself.\n" % os.path.join(r.setup, "vrncsp.so"),
          repr(result.stderr))

    # An uninstall that cannot delete a file of the suite's names says so,
    # in the language of the run (its configuration is gone by then).
    shutil.copy(os.path.join(build, "csp", "vrncsp.sig"), os.path.join(r.setup, "vrncsp.sig"))
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    install = os.path.join(r.machine, "usr", "local", "lib", "vrn")
    machine_ini = os.path.join(r.machine, "etc", "vrn", "vrn.ini")
    configured = re.search(r"^Directory=(.*)/$", open(machine_ini).read(), re.M) if os.path.exists(machine_ini) else None
    install = configured.group(1) if configured else install
    planted = os.path.join(install, "vrnxnotes")
    os.makedirs(os.path.join(planted, "kept"))
    result = r.vrn(os.path.join(install, "vrn"), "-uninstall", "-silent")
    check("an uninstall that cannot delete a file: 6 and one line naming it",
          result.returncode == 6 and result.stderr == "vrn: Uninstallation failed, probably insufficient permissions."
          " (E19) %s cannot be deleted.\n" % planted, repr(result.stderr))
    log.close()


def main(build, cmake):
    check = Checks()
    check_root_install(check, build, cmake)
    check_user_install(check, build, cmake)
    check_taskbar_in_first_seconds(check, build, cmake)
    check_silent_language(check, build, cmake)
    check_failure_line(check, build, cmake)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
