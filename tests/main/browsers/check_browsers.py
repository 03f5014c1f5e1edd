"""The browsers' module lists in real NSS profiles: Firefox profiles under a
private home (made by certutil) in both places Firefox keeps them, the old
~/.mozilla/firefox/ (listed in its profiles.ini) and today's
~/.config/mozilla/firefox/ (listed in its own profiles.ini), a Netscape
Browser profile (the browser registered in the machine's registry) and
the shared database of ~/.pki/nssdb get the suite's module through
Firefox ESR's own NSS and the system's; NSS's modutil and certutil judge
the result. The same step writes p11-kit's module file of the suite (the
machine's, for root) and removes it."""
import filecmp
import os
import shutil
import subprocess
import sys

from mainbench import Bench, Checks

PRODUCT = "Varnel"
FIREFOX_NSS = "/usr/lib/firefox-esr/libnss3.so"


def nss(*arguments, env=None):
    return subprocess.run(list(arguments), capture_output=True, text=True, env=env, timeout=120)


def entries(profile, library_name):
    """The module entries of a profile's pkcs11.txt that name the library."""
    path = os.path.join(profile, "pkcs11.txt")
    if not os.path.exists(path):
        return []
    return [line for line in open(path).read().splitlines() if line.startswith("library=") and library_name in line]


def new_database(folder):
    """An empty NSS database made by certutil (the folder made first)."""
    os.makedirs(folder, exist_ok=True)
    result = nss("certutil", "-N", "-d", "sql:" + folder, "--empty-password")
    assert result.returncode == 0, result.stderr


def profiles_ini(root, default, rows):
    """A profiles.ini as Firefox writes it: its installation's default and
    the profiles (name, folder, whether it is the default) in rows."""
    text = "[Install4F96D1932A9F858E]\nDefault=%s\nLocked=1\n\n" % default
    for number, (name, path, is_default) in reversed(list(enumerate(rows))):
        text += "[Profile%d]\nName=%s\nIsRelative=1\nPath=%s\n%s\n" % (number, name, path,
                                                                     "Default=1\n" if is_default else "")
    with open(os.path.join(root, "profiles.ini"), "w") as f:
        f.write(text + "[General]\nStartWithLastProfile=1\nVersion=2\n")


def make_profiles(bench):
    firefox = os.path.join(bench.home, ".mozilla", "firefox")
    profiles = [os.path.join(firefox, name) for name in ("a1b2.default-esr", "c3d4.work")]
    # A folder of the root that is no profile, and a profile folder that
    # profiles.ini does not list.
    others = [os.path.join(firefox, "Crash Reports"), os.path.join(firefox, "x9y8.unlisted")]
    os.makedirs(others[0])
    for folder in profiles + others[1:]:
        new_database(folder)
    profiles_ini(firefox, "a1b2.default-esr", [("default-esr", "a1b2.default-esr", True), ("work", "c3d4.work", False)])
    # Today's Firefox makes a new user's profile under ~/.config/mozilla/,
    # with a profiles.ini of its own beside it.
    current = os.path.join(bench.home, ".config", "mozilla", "firefox")
    listed_here = [os.path.join(current, name) for name in ("e5f6.default-esr", "g7h8.default")]
    for folder in listed_here:
        new_database(folder)
    profiles_ini(current, "e5f6.default-esr", [("default-esr", "e5f6.default-esr", False),
                                               ("default", "g7h8.default", True)])
    profiles += listed_here
    shared = os.path.join(bench.home, ".pki", "nssdb")
    new_database(shared)
    # Netscape Browser: registered in the machine's registry (here with
    # Firefox ESR's folder, for its NSS), its plain profiles in the
    # application-data folder.
    nsb = os.path.join(bench.home, ".config", "Netscape", "NSB", "Profiles", "k7j2.default")
    new_database(nsb)
    with open(os.path.join(bench.machine, "etc", "vrn", "registry-HKLM.reg"), "w") as f:
        f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Netscape\\Netscape Browser]\n"
                "\"CurrentVersion\"=\"8.1.3 (en)\"\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Netscape\\Netscape Browser\\8.1.3 (en)\\Main]\n"
                "\"Install Directory\"=\"%s\"\n" % os.path.dirname(FIREFOX_NSS))
    return profiles + [nsb], others, shared


def main(build):
    check = Checks()
    if not os.path.exists(FIREFOX_NSS):
        print("skipped: Firefox ESR is not installed (scripts/install-deps.sh brings it)")
        return 0
    # The suite's module, under its name in a private install folder.
    bench = Bench(build, module="test")
    library = os.path.join(bench.lib, "vrnp11.so")
    os.remove(library)
    os.symlink(bench.module, library)
    host = os.path.join(build, "tests", "main", "browsers", "vrnxbrowsers")
    profiles, others, shared = make_profiles(bench)
    # The configuration files must come out as they went in.
    # A soft token beside the module's empty slots, which hold none.
    machine_text = open(bench.machine_file()).read() + "[CSP]\nSingleSignOn=1\n[Soft Tokens]\n1=%s\n" % (
        os.path.join(bench.root, "tokens", "browsers.tkn"))
    bench.write_machine(machine_text)
    os.makedirs(os.path.dirname(bench.user_file()))
    with open(bench.user_file(), "w") as f:
        f.write("[CSP]\nSingleSignOn=1\n")
    kept = os.path.join(bench.root, "kept")
    os.makedirs(kept)
    shutil.copy(bench.machine_file(), os.path.join(kept, "machine.ini"))
    shutil.copy(bench.user_file(), os.path.join(kept, "user.ini"))
    env = bench.env()
    # The slots with a token that pkcs11-tool sees through the module are
    # what NSS must list.
    listed = subprocess.run(["pkcs11-tool", "--module", library, "-T"], capture_output=True, text=True, env=env,
                            timeout=60)
    slots = [line.split(":", 1)[1].strip() for line in listed.stdout.splitlines()
             if line.startswith("Slot ") and ":" in line]
    check("pkcs11-tool lists the module's slots with a token", listed.returncode == 0 and slots != [],
          listed.stdout + listed.stderr)

    module_file = os.path.join(bench.machine, "etc", "pkcs11", "modules", "vrn.module")
    inodes = []
    for run in (1, 2):
        result = bench.run(host, "install", env=env, timeout=120)
        check("install %d succeeds" % run, result.returncode == 0,
              result.stderr + "\n".join(bench.trace_lines("Install PKCS11")))
        text = open(module_file).read() if os.path.exists(module_file) else None
        check("after install %d p11-kit's module file names the module" % run, text == "module: %s\n" % library,
              str(text))
        inodes.append(os.stat(module_file).st_ino if text is not None else None)
        for profile in profiles + [shared]:
            check("after install %d %s has exactly one entry" % (run, os.path.basename(profile)),
                  len(entries(profile, "vrnp11.so")) == 1, open(os.path.join(profile, "pkcs11.txt")).read())
    check("a second install leaves the module file as it is", inodes[0] is not None and inodes[0] == inodes[1])
    for profile in profiles + [shared]:
        # modutil ends with an error for each slot without a token (the
        # module's empty slots, as a reader without a card).
        listed = nss("modutil", "-dbdir", "sql:" + profile, "-list", PRODUCT, env=env)
        check("modutil lists %s in %s with our library and the friendly flag" % (PRODUCT, os.path.basename(profile)),
              ("Library file: %s" % library) in listed.stdout and
              "Default Mechanism Flags: FRIENDLY" in listed.stdout, listed.stdout + listed.stderr)
        tokens = nss("certutil", "-U", "-d", "sql:" + profile, env=env)
        check("certutil -U in %s lists our module's slots (%s)" % (os.path.basename(profile), ", ".join(slots)),
              tokens.returncode == 0 and all(slot in tokens.stdout for slot in slots), tokens.stdout + tokens.stderr)
    check("the folder that is no profile stays without a database",
          not os.path.exists(os.path.join(others[0], "pkcs11.txt")))
    check("the profile profiles.ini does not list is left alone", entries(others[1], "vrnp11.so") == [])
    check("Firefox's profiles went through Firefox ESR's own NSS (which then serves the shared database too)",
          any("NSS loaded from '/usr/lib/firefox-esr/'" in line for line in bench.trace_lines("Install PKCS11")),
          "\n".join(bench.trace_lines("Install PKCS11")))
    check("single sign-on stays as configured: both configuration files unchanged",
          filecmp.cmp(bench.machine_file(), os.path.join(kept, "machine.ini"), shallow=False) and
          filecmp.cmp(bench.user_file(), os.path.join(kept, "user.ini"), shallow=False))

    bench.clear_trace()
    result = bench.run(host, "remove", env=env, timeout=120)
    check("remove succeeds", result.returncode == 0, result.stderr)
    check("remove takes p11-kit's module file away", not os.path.lexists(module_file))
    for profile in profiles + [shared]:
        listed = nss("modutil", "-dbdir", "sql:" + profile, "-list", env=env)
        check("after remove %s lists no %s" % (os.path.basename(profile), PRODUCT),
              listed.returncode == 0 and PRODUCT not in listed.stdout and entries(profile, "vrnp11.so") == [],
              listed.stdout)
    bench.clear_trace()
    result = bench.run(host, "remove", env=env, timeout=120)
    check("a second remove finds nothing to delete (false) and traces it",
          result.returncode == 1 and
          len(bench.trace_lines("Install PKCS11 - Not added (%s - %s)" % (PRODUCT, library))) == 6,
          "\n".join(bench.trace_lines("Install PKCS11")))

    # [Pkcs11] SingleSignOn names the single-sign-on module (here a copy of
    # the module under its name).
    os.symlink(bench.module, os.path.join(bench.lib, "vrnxsso.so"))
    bench.write_machine(machine_text + "[Pkcs11]\nSingleSignOn=1\n")
    result = bench.run(host, "install", env=env, timeout=120)
    listed = nss("modutil", "-dbdir", "sql:" + profiles[0], "-list", PRODUCT, env=env)
    check("with [Pkcs11] SingleSignOn=1 the entry names vrnxsso.so of the install folder",
          result.returncode == 0 and ("Library file: %s" % os.path.join(bench.lib, "vrnxsso.so")) in listed.stdout and
          entries(profiles[0], "vrnp11.so") == [] and len(entries(profiles[0], "vrnxsso.so")) == 1,
          listed.stdout + result.stderr)
    text = open(module_file).read() if os.path.exists(module_file) else None
    check("and so does p11-kit's module file", text == "module: %s\n" % os.path.join(bench.lib, "vrnxsso.so"),
          str(text))

    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
