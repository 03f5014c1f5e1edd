"""The folders setup writes into must be ones nobody else may change, as
setup installs from the build into private roots (check_install.Root):

- A bad -directory says why: not absolute, a quotation mark in it, not
  there and not to be made, a file, another user's, open to others.
- As a user (nobody) with XDG_CONFIG_HOME and XDG_DATA_HOME in shared
  sticky folders: where another user (setpriv) made one of the folders the
  suite's files go to (pkcs11/modules, autostart, systemd/user,
  applications/vrn, icons/hicolor/...) with mode 0777, the install fails
  with the reason before it writes anything, and writes nothing there;
  with nothing planted the install works below the sticky folders, and
  links planted at the targets are replaced, not followed.
- As root, the same where another user owns a machine folder (the menu's,
  the icon theme's, the autostart folder, p11-kit's module folder).
- As root with a user's home (as sudo -E leaves HOME), install and
  uninstall make and change nothing in that home, not even the NSS
  database of the user's Firefox profile.

    check_install_folders.py BUILD CMAKE
"""
import os
import pwd
import shutil
import signal
import sys

from check_install import Root, as_user, listing, processes_where, run
from mainbench import Checks

# Another user, without an entry in the password database: it only owns
# the folders it made.
OTHER = 4242
FAILED = "vrn: The installation failed. (E20) "


def as_other(*arguments):
    result = run(list(arguments), prefix=as_user(OTHER, OTHER))
    assert result.returncode == 0, result.stderr


def other_makes(folder):
    """Another user makes the folder and each missing one above it, mode
    0777, as it would to catch what the suite later writes there."""
    missing = []
    while not os.path.exists(folder):
        missing.insert(0, folder)
        folder = os.path.dirname(folder)
    for path in missing:
        as_other("mkdir", "-m", "0777", path)


def owned_by_other(path, mode=0o755):
    """A folder of the other user's where it could not make one itself."""
    os.makedirs(path)
    os.chmod(path, mode)
    os.chown(path, OTHER, OTHER)


def sticky(path):
    os.makedirs(path)
    os.chmod(path, 0o1777)
    return path


def shared_root(build, cmake, owner):
    """A root for the user whose XDG_CONFIG_HOME and XDG_DATA_HOME are
    shared sticky folders; the root and those two folders by their kind."""
    r = Root(build, cmake, owner=owner)
    shared = {"config": sticky(os.path.join(r.top, "shared-config")),
              "data": sticky(os.path.join(r.top, "shared-data"))}
    r.extra = {"XDG_CONFIG_HOME": shared["config"], "XDG_DATA_HOME": shared["data"]}
    return r, shared


def end_programs_of(r):
    """Ends what runs from the root (a taskbar an install that should have
    failed started), so no check leaves a process behind."""
    for pid in processes_where(lambda exe: exe.startswith(r.top + "/")):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def tree_state(top):
    """Every path below the folder with its owner and mode."""
    state = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            state[os.path.relpath(path, top)] = (info.st_uid, info.st_mode)
    return state


def check_directory_reasons(check, build, cmake):
    if os.geteuid() != 0:
        check("-directory's reasons need root to run setup as nobody (skipped)", True)
        return
    nobody = pwd.getpwnam("nobody")
    r = Root(build, cmake, owner=nobody)
    open_folder = os.path.join(r.top, "open")
    os.makedirs(open_folder)
    os.chmod(open_folder, 0o777)
    a_file = os.path.join(r.top, "a-file")
    with open(a_file, "w") as f:
        f.write("not a folder\n")
    others = os.path.join(r.top, "others")
    owned_by_other(others)
    # The machine folder is root's: nobody can make anything in it.
    unmakeable = os.path.join(r.machine, "opt", "vrn")
    cases = [("a relative path", "relative/vrn",
              "The install folder relative/vrn cannot be used: it is not an absolute path."),
             ("a quotation mark", '/tmp/my"vrn',
              "The install folder /tmp/my\"vrn cannot be used: its name holds a quotation mark or a control "
              "character."),
             ("a folder that is not there and cannot be made", unmakeable,
              "The folder %s cannot be used: it is not there and cannot be made." % unmakeable),
             ("a file", a_file, "The folder %s cannot be used: %s is not a folder." % (a_file, a_file)),
             ("another user's folder", others,
              "The folder %s cannot be used: %s belongs to another user." % (others, others)),
             ("a folder others may write", open_folder,
              "The folder %s cannot be used: others may write to %s." % (open_folder, open_folder))]
    for what, folder, reason in cases:
        result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent", "-directory", folder)
        check("-directory with %s: 6 and the line says why" % what,
              result.returncode == 6 and result.stderr == FAILED + reason + "\n", repr(result.stderr))
    check("nothing was installed", listing(r.home, r.machine) == set(), str(listing(r.home, r.machine)))


def check_users_shared_folders(check, build, cmake):
    if os.geteuid() != 0:
        check("another user's folders need root to make them (skipped)", True)
        return
    nobody = pwd.getpwnam("nobody")
    # Each case plants one folder of the other user's; the leaf folder the
    # suite writes into, the part of its path the line names.
    cases = [("pkcs11/modules", "config", "pkcs11/modules", "pkcs11"),
             ("autostart", "config", "autostart", "autostart"),
             ("systemd/user", "config", "systemd/user", "systemd"),
             ("the configuration folder", "config", "vrn/machine", "vrn"),
             ("applications/vrn", "data", "applications/vrn", "applications"),
             ("icons/hicolor/48x48/apps", "data", "icons/hicolor", "icons")]
    for what, base, leaf, part in cases:
        r, shared = shared_root(build, cmake, nobody)
        planted = os.path.join(shared[base], "icons/hicolor/48x48/apps" if part == "icons" else leaf)
        other_makes(planted)
        result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
        reason = "The folder %s cannot be used: %s belongs to another user." % (
            os.path.join(shared[base], leaf), os.path.join(shared[base], part))
        check("%s made by another user (0777) in a shared sticky folder: 6 and the line says why" % what,
              result.returncode == 6 and result.stderr == FAILED + reason + "\n", repr(result.stderr))
        written = listing(r.home, r.machine, *shared.values())
        check("%s: no file written anywhere, the other user's folder empty" % what,
              written == set() and os.listdir(planted) == [], str(sorted(written)))
        end_programs_of(r)

    # Nothing planted: the suite's folders made below the sticky ones are
    # the user's; a link planted at a target (by the user, to another
    # user's file) is replaced, not followed.
    r, shared = shared_root(build, cmake, nobody)
    bait = os.path.join(shared["data"], "bait")
    as_other("mkdir", "-m", "0755", bait)
    as_other("sh", "-c", "echo 'module: /tmp/theirs.so' > %s/vrn.module" % bait)
    modules = os.path.join(shared["config"], "pkcs11", "modules")
    result = run(["sh", "-c", "mkdir -p %s && ln -s %s/vrn.module %s/vrn.module" % (modules, bait, modules)],
                 prefix=r.prefix)
    assert result.returncode == 0, result.stderr
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    install = os.path.join(r.home, ".local", "lib", "vrn") + "/"
    module_file = os.path.join(modules, "vrn.module")
    check("below shared sticky folders, with nothing planted, the user's install answers 0",
          result.returncode == 0, result.stderr)
    check("the link planted at vrn.module is replaced by the user's own file, the other file unchanged",
          not os.path.islink(module_file) and os.lstat(module_file).st_uid == nobody.pw_uid and
          open(module_file).read() == "module: %svrnp11.so\n" % install and
          open(os.path.join(bait, "vrn.module")).read() == "module: /tmp/theirs.so\n",
          open(module_file).read() if os.path.exists(module_file) else "(none)")
    result = r.vrn(install + "vrn", "-uninstall", "-silent")
    check("and the user's uninstall answers 0", result.returncode == 0, result.stderr)


def check_roots_foreign_folders(check, build, cmake):
    if os.geteuid() != 0:
        check("root's install under another user's folders needs root (skipped)", True)
        return
    cases = [("the menu's folder", "usr/share/applications", "usr/share/applications/vrn"),
             ("the icon theme", "usr/share/icons", "usr/share/icons/hicolor"),
             ("the autostart folder", "etc/xdg/autostart", "etc/xdg/autostart"),
             ("p11-kit's module folder", "etc/pkcs11", "etc/pkcs11/modules")]
    for what, owned, leaf in cases:
        r = Root(build, cmake)
        owned_by_other(os.path.join(r.machine, owned))
        before = tree_state(r.machine)
        result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
        reason = "The folder %s cannot be used: %s belongs to another user." % (
            os.path.join(r.machine, leaf), os.path.join(r.machine, owned))
        check("root, %s another user's: 6 and the line says why" % what,
              result.returncode == 6 and result.stderr == FAILED + reason + "\n", repr(result.stderr))
        check("root, %s another user's: nothing written" % what, tree_state(r.machine) == before,
              str(sorted(set(tree_state(r.machine).items()) - set(before.items()))))


def check_root_with_a_users_home(check, build, cmake):
    if os.geteuid() != 0:
        check("root with a user's home needs root (skipped)", True)
        return
    nobody = pwd.getpwnam("nobody")
    r = Root(build, cmake)
    # The user's Firefox profile, where NSS would write as root.
    profile = os.path.join(r.home, ".mozilla", "firefox", "a1b2.default-esr")
    os.makedirs(profile)
    made = run(["certutil", "-N", "--empty-password", "-d", "sql:" + profile])
    assert made.returncode == 0, made.stderr
    with open(os.path.join(r.home, ".mozilla", "firefox", "profiles.ini"), "w") as f:
        f.write("[Profile0]\nName=default-esr\nIsRelative=1\nPath=a1b2.default-esr\nDefault=1\n")
    for folder, dirs, files in os.walk(r.home):
        for path in [folder] + [os.path.join(folder, name) for name in files]:
            os.lchown(path, nobody.pw_uid, nobody.pw_gid)
    before = tree_state(r.home)
    result = r.vrn(os.path.join(r.setup, "vrn"), "-install", "-silent")
    install = os.path.join(r.machine, "usr", "local", "lib", "vrn") + "/"
    check("root with the user's HOME (as sudo -E leaves it) installs for all users",
          result.returncode == 0 and os.path.exists(install + "vrnp11.so"), result.stderr)
    check("and makes or changes nothing in the user's home: no ~/.config of root's, the profile's "
          "database untouched", tree_state(r.home) == before,
          str(sorted(set(tree_state(r.home).items()) ^ set(before.items()))))
    result = r.vrn(install + "vrn", "-uninstall", "-silent")
    check("its uninstall answers 0 and leaves the user's home as it was",
          result.returncode == 0 and tree_state(r.home) == before,
          result.stderr + str(sorted(set(tree_state(r.home).items()) ^ set(before.items()))))


def main(build, cmake):
    check = Checks()
    if shutil.which("setpriv") is None:
        print("skipped: setpriv (util-linux) is missing")
        return 0
    check_directory_reasons(check, build, cmake)
    check_users_shared_folders(check, build, cmake)
    check_roots_foreign_folders(check, build, cmake)
    check_root_with_a_users_home(check, build, cmake)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
