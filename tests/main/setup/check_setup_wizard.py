"""The setup wizard through the host program: "vrn -install" without -silent
from a setup folder whose main library carries the scripted dialog hook,
in a private root as setup's own checks build it (check_setup.Root). The
script answers each page as a user would (the language, the agreement
accepted, Finish, Done) and saves the wizard at each page as a picture in
test-artifacts/; the install is then judged as the silent one is
(configparser, the registry file). "vrn -uninstall" from the install folder
opens the same wizard, where Remove takes everything away again; started
by "-uninstall" Remove is the checked choice, so Enter through the wizard
removes. Both runs go through valgrind where it is installed: the worker's
steps and the program's end read or free no memory that is no longer
theirs. A user (nobody) without an install for all users gets the wizard
too, and it installs into the user's own folders.
Usage: check_setup_wizard.py <build folder> <folder of the doubles> <scripted vrn.so>"""
import configparser
import os
import pwd
import shutil
import subprocess
import sys

from check_setup import PRODUCT, Root, registry_values
from mainbench import Checks

AGREEMENT = "Terms of use of the suite.\nRead them all.\n"
INSTALL_PAGES = ["setup-host-language", "setup-host-agreement", "setup-host-progress", "setup-host-done"]
REMOVE_PAGES = ["setup-host-maintenance", "setup-host-remove", "setup-host-removed"]


def artifacts(r):
    return os.path.join(r.root, "artifacts")


def run_wizard(r, program, command, script):
    env = r.env()
    env.update(QT_QPA_PLATFORM="offscreen", VRN_TEST_UI_SCRIPT=script, VRN_TEST_ARTIFACTS=artifacts(r))
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return r.run(program, command, timeout=240, env=env)
    return r.run(valgrind, "-q", "--error-exitcode=99", program, command, timeout=300, env=env)


def missing(r, names):
    return [n for n in names if not os.path.exists(os.path.join(artifacts(r), n + ".png"))]


def check_install_and_remove(check, build, doubles, library):
    r = Root(build, doubles)
    shutil.copy(library, os.path.join(r.setup, "vrn.so"))
    r.write(os.path.join(r.setup, "lic_en.txt"), AGREEMENT)
    folder = r.install + "/"
    # The install folder comes from the machine file, as the wizard is given it.
    r.write(r.machine_file(), "[Install]\nDirectory=%s\n" % folder)
    script = ("dialog 210: png setup-host-language, key enter; "
              "dialog 215: png setup-host-agreement, check 553 1, key enter; "
              "dialog 216: png setup-host-progress, key enter; "
              "dialog 209: png setup-host-done, key enter; "
              "box *: png setup-host-box, answer 1")
    result = run_wizard(r, os.path.join(r.setup, "vrn"), "-install", script)
    check("the wizard's install ends with Done", result.returncode == 0,
          result.stderr + "\n".join(r.trace_lines("Setup - ")))
    check("the wizard took the language, agreement, progress and done pages",
          missing(r, INSTALL_PAGES) == [], str(missing(r, INSTALL_PAGES)))
    check("no message box came up", missing(r, ["setup-host-box"]) != [])
    check("a new install: no maintenance page", r.trace_lines("Setup - Wizard mode 0") != [],
          "\n".join(r.trace_lines("Setup - Wizard")))
    for name in ("vrn.so", "vrn", "vrnp11.so", "vrncsp.so", "vrnplg.so", "vrnxtool"):
        check("%s is installed as it came" % name, os.path.exists(folder + name) and
              open(folder + name, "rb").read() == open(os.path.join(r.setup, name), "rb").read())
    machine = configparser.ConfigParser(strict=False, interpolation=None)
    machine.read(r.machine_file())
    check("[Install] Directory and Version and [Language] Current read back",
          machine.get("Install", "Directory", fallback=None) == folder and
          machine.get("Install", "Version", fallback=None) == "01000000" and
          machine.get("Language", "Current", fallback=None) == "English (United States)",
          open(r.machine_file()).read())
    uninstall = registry_values(r.hive()).get("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + PRODUCT,
                                              {})
    check("the uninstall key in the registry file", uninstall.get("UninstallString") == '"%svrn" -uninstall' % folder,
          str(uninstall))
    check("the suite's components were installed",
          "vrnplg.so -install -path \"%s\" -silent" % r.install in r.calls() and "vrnxtool -install" in r.calls(),
          "\n".join(r.calls()))
    # The same version installed: the maintenance page, where Remove goes
    # straight to the progress page.
    script = ("dialog 217: check 305 1, png setup-host-maintenance, key enter; "
              "dialog 216: png setup-host-remove, key enter; "
              "dialog 209: png setup-host-removed, key enter; "
              "box *: png setup-host-remove-box, answer 1")
    r.forget_calls()
    result = run_wizard(r, folder + "vrn", "-uninstall", script)
    check("the wizard's removal ends with Done", result.returncode == 0,
          result.stderr + "\n".join(r.trace_lines("Setup - ")))
    check("the same version: the maintenance page", r.trace_lines("Setup - Wizard mode 1") != [],
          "\n".join(r.trace_lines("Setup - Wizard")))
    check("the wizard took the maintenance, progress and done pages",
          missing(r, REMOVE_PAGES) == [], str(missing(r, REMOVE_PAGES)))
    check("no message box came up in the removal", missing(r, ["setup-host-remove-box"]) != [])
    check("the siblings were told to go", "vrncsp.so -uninstall -silent" in r.calls(), "\n".join(r.calls()))
    check("the installed files are gone",
          not any(os.path.exists(folder + n) for n in ("vrn.so", "vrn", "vrnp11.so", "vrncsp.so", "vrnplg.so")),
          str(os.listdir(folder) if os.path.isdir(folder) else []))
    check("the uninstall key is gone", not any(k.endswith("\\Uninstall\\" + PRODUCT) for k in registry_values(r.hive())))
    publish(build, r)


def check_uninstall_removes(check, build, doubles, library):
    """Started by "-uninstall" the wizard came to remove: Enter through its
    pages takes the suite away."""
    r = Root(build, doubles)
    shutil.copy(library, os.path.join(r.setup, "vrn.so"))
    folder = r.install + "/"
    r.write(r.machine_file(), "[Install]\nDirectory=%s\n" % folder)
    result = r.install_suite()
    check("a silent install to remove again", result.returncode == 0, result.stderr)
    script = ("dialog 217: png setup-host-uninstall, key enter; dialog 216: key enter; dialog 209: key enter; "
              "dialog 210: png setup-host-uninstall-wrong, key escape; box *: png setup-host-uninstall-box, answer 1")
    result = run_wizard(r, folder + "vrn", "-uninstall", script)
    check("vrn -uninstall, Enter through the wizard: Remove was checked, the suite is removed",
          result.returncode == 0 and not os.path.exists(folder + "vrn.so") and
          missing(r, ["setup-host-uninstall"]) == [] and missing(r, ["setup-host-uninstall-box"]) != [],
          result.stderr + "\n".join(r.trace_lines("Setup - ")))
    publish(build, r)


def check_users_own_install(check, build, doubles, library):
    """A user without an install for all users: "vrn -install" shows the
    wizard, which installs for that user as the silent form does."""
    if os.geteuid() != 0:
        check("a user's wizard needs root to run one as nobody (skipped)", True)
        return
    nobody = pwd.getpwnam("nobody")
    r = Root(build, doubles)
    shutil.copy(library, os.path.join(r.setup, "vrn.so"))
    os.chmod(r.root, 0o755)
    for top in (r.home, r.tmp, r.records):
        for folder, dirs, files in os.walk(top):
            for path in [folder] + [os.path.join(folder, name) for name in files]:
                os.lchown(path, nobody.pw_uid, nobody.pw_gid)
    with open(r.trace, "w"):
        pass
    os.chmod(r.trace, 0o666)
    env = r.env()
    env.update(QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts(r),
               VRN_TEST_UI_SCRIPT="dialog 210: png setup-host-user, key enter; dialog 215: key enter; "
                                  "dialog 216: key enter; dialog 209: key enter; "
                                  "box *: png setup-host-user-box, answer 1")
    os.makedirs(artifacts(r))
    os.chmod(artifacts(r), 0o777)
    who = ["setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid), "--clear-groups"]
    result = subprocess.run(who + [os.path.join(r.setup, "vrn"), "-install"], env=env, cwd=r.root,
                            capture_output=True, text=True, timeout=240)
    own = os.path.join(r.home, ".local", "lib", "vrn") + "/"
    check("a user's vrn -install shows the wizard (no error 2018) and installs into ~/.local/lib/vrn/",
          result.returncode == 0 and os.path.exists(own + "vrn.so") and missing(r, ["setup-host-user"]) == [] and
          missing(r, ["setup-host-user-box"]) != [],
          result.stderr + "\n".join(r.trace_lines("Setup - ") + r.trace_lines("MessageBox")))
    if os.path.exists(own + "vrn"):
        subprocess.run(who + [own + "vrn", "-uninstall", "-silent"], env=r.env(), cwd=r.root, capture_output=True,
                       timeout=120)
    publish(build, r)


def publish(build, r):
    """The pictures for people, once the run is judged: copies of this check
    that run at once never judge each other's."""
    shown = os.path.join(build, "test-artifacts")
    os.makedirs(shown, exist_ok=True)
    for name in os.listdir(artifacts(r)) if os.path.isdir(artifacts(r)) else []:
        own = os.path.join(shown, "%s.%d.new" % (name, os.getpid()))
        shutil.copy(os.path.join(artifacts(r), name), own)
        os.replace(own, os.path.join(shown, name))


def main(build, doubles, library):
    check = Checks()
    check_install_and_remove(check, build, doubles, library)
    check_uninstall_removes(check, build, doubles, library)
    check_users_own_install(check, build, doubles, library)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
