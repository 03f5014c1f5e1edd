"""The setup wizard through the host program: "vrn -install" without -silent
from a setup folder whose main library carries the scripted dialog hook,
in a private root as setup's own checks build it (check_setup.Root). The
script answers each page as a user would (the language, the agreement
accepted, Finish, Done) and saves the wizard at each page as a picture in
test-artifacts/; the install is then judged as the silent one is
(configparser, the registry file). "vrn -uninstall" from the install folder
opens the same wizard, where Remove takes everything away again.
Usage: check_setup_wizard.py <build folder> <folder of the doubles> <scripted vrn.so>"""
import configparser
import os
import shutil
import sys

from check_setup import PRODUCT, Root, registry_values
from mainbench import Checks

AGREEMENT = "Terms of use of the suite.\nRead them all.\n"


def run_wizard(r, build, program, command, script):
    env = r.env()
    env.update(QT_QPA_PLATFORM="offscreen", VRN_TEST_UI_SCRIPT=script,
               VRN_TEST_ARTIFACTS=os.path.join(build, "test-artifacts"))
    return r.run(program, command, timeout=240, env=env)


def pictures(build, names):
    folder = os.path.join(build, "test-artifacts")
    return [n for n in names if not os.path.exists(os.path.join(folder, n + ".png"))]


def check_install_and_remove(check, build, doubles, library):
    r = Root(build, doubles)
    shutil.copy(library, os.path.join(r.setup, "vrn.so"))
    r.write(os.path.join(r.setup, "lic_en.txt"), AGREEMENT)
    folder = r.install + "/"
    # The install folder comes from the machine file, as the wizard is given it.
    r.write(r.machine_file(), "[Install]\nDirectory=%s\n" % folder)
    for name in ("setup-wizard-language", "setup-wizard-agreement", "setup-wizard-progress", "setup-wizard-done",
                 "setup-wizard-box", "setup-wizard-maintenance", "setup-wizard-remove", "setup-wizard-removed"):
        path = os.path.join(build, "test-artifacts", name + ".png")
        if os.path.exists(path):
            os.remove(path)
    script = ("dialog 210: png setup-wizard-language, key enter; "
              "dialog 215: png setup-wizard-agreement, check 553 1, key enter; "
              "dialog 216: png setup-wizard-progress, key enter; "
              "dialog 209: png setup-wizard-done, key enter; "
              "box *: png setup-wizard-box, answer 1")
    result = run_wizard(r, build, os.path.join(r.setup, "vrn"), "-install", script)
    check("the wizard's install ends with Done", result.returncode == 0,
          result.stderr + "\n".join(r.trace_lines("Setup - ")))
    check("the wizard took the language, agreement, progress and done pages",
          pictures(build, ["setup-wizard-language", "setup-wizard-agreement", "setup-wizard-progress",
                           "setup-wizard-done"]) == [],
          str(pictures(build, ["setup-wizard-language", "setup-wizard-agreement", "setup-wizard-progress",
                               "setup-wizard-done"])))
    check("no message box came up",
          not os.path.exists(os.path.join(build, "test-artifacts", "setup-wizard-box.png")))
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
    script = ("dialog 217: check 305 1, png setup-wizard-maintenance, key enter; "
              "dialog 216: png setup-wizard-remove, key enter; "
              "dialog 209: png setup-wizard-removed, key enter; "
              "box *: png setup-wizard-remove-box, answer 1")
    r.forget_calls()
    result = run_wizard(r, build, folder + "vrn", "-uninstall", script)
    check("the wizard's removal ends with Done", result.returncode == 0,
          result.stderr + "\n".join(r.trace_lines("Setup - ")))
    check("the same version: the maintenance page", r.trace_lines("Setup - Wizard mode 1") != [],
          "\n".join(r.trace_lines("Setup - Wizard")))
    check("the wizard took the maintenance, progress and done pages",
          pictures(build, ["setup-wizard-maintenance", "setup-wizard-remove", "setup-wizard-removed"]) == [])
    check("the siblings were told to go", "vrncsp.so -uninstall -silent" in r.calls(), "\n".join(r.calls()))
    check("the installed files are gone",
          not any(os.path.exists(folder + n) for n in ("vrn.so", "vrn", "vrnp11.so", "vrncsp.so", "vrnplg.so")),
          str(os.listdir(folder) if os.path.isdir(folder) else []))
    check("the uninstall key is gone", not any(k.endswith("\\Uninstall\\" + PRODUCT) for k in registry_values(r.hive())))


def main(build, doubles, library):
    check = Checks()
    check_install_and_remove(check, build, doubles, library)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
