"""The host program's slot commands for a slot without a token, as a new
user meets them: "-enterpin", "-changepin", "-unlockpin" and "-token" with
an unknown slot (999, 5), a soft token's slot whose file is missing (100)
and a placeholder (102) say "No token in slot %s." naming the slot and end
with 1, before any PIN is asked. Without a display the text goes to
standard error; with one (Xvfb in a D-Bus session with the accessibility
bus) it is a message box, pictured in test-artifacts/. Every run goes
through valgrind where it is installed and shows no error. A real token's
dialog is still reached; without a display "vrn" and the administration
program say in one line that there is none.

    check_slot_commands.py BUILD SOURCE
"""
import os
import sys

import desktop_session
from mainbench import Bench, Checks

CONFIG = ("[Language]\nCurrent=English (United States)\n"
          "[Soft Tokens]\n1={root}/tokens/missing.tkn\n2={root}/tokens/real.tkn\n")
NO_DISPLAY = "No display to show windows on"
COMMANDS = (("-enterpin", "999", "999"), ("-enterpin", "5", "5"), ("-changepin", "5", "5"),
            ("-enterpin", "100", "100 ({root}/tokens/missing.tkn)"),
            ("-unlockpin", "100", "100 ({root}/tokens/missing.tkn)"),
            ("-enterpin", "102", "102 (Empty Slot)"), ("-token", "999", "999"), ("-token", "102", "102 (Empty Slot)"))


def fresh(artifacts, name):
    """The path of a picture the run is to save, without an older one."""
    path = os.path.join(artifacts, name + ".png")
    if os.path.exists(path):
        os.remove(path)
    return path


def main(build, source):
    check = Checks()
    bench = Bench(build, config=CONFIG)
    os.remove(os.path.join(bench.root, "tokens", "missing.tkn"))
    valgrind = desktop_session.valgrind(source)
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    host = bench.scripted_host()
    display = dict(DISPLAY=os.environ.get("DISPLAY", ""), VRN_TEST_ARTIFACTS=artifacts,
                   **desktop_session.ACCESSIBILITY)
    for command, slot, name in COMMANDS:
        what = "vrn %s %s" % (command, slot)
        text = "No token in slot %s." % name.format(root=bench.root)
        bench.clear_trace()
        result = bench.run(*valgrind, bench.vrn, command, slot, timeout=300)
        check("%s without a display: exit 1, no memory error" % what, result.returncode == 1,
              "%d\n%s" % (result.returncode, result.stderr[-3000:]))
        check("%s without a display: '%s' on standard error" % (what, text), text in result.stderr, result.stderr)
        check("%s asks no PIN" % what, not any("Enter Pin" in line or "Dlg" in line for line in bench.trace_lines()),
              "\n".join(bench.trace_lines()))
        if host is None:
            print("skipped: %s with a display (no scripted main library)" % what)
            continue
        picture = "slot-no-token-%s-%s" % (command.strip("-"), slot)
        box, dialog = fresh(artifacts, picture), fresh(artifacts, picture + "-dialog")
        # A PIN dialog would be the old fault: pictured and cancelled.
        script = "box No token in slot: png %s, answer 1; dialog *: png %s-dialog, key escape" % (picture, picture)
        bench.clear_trace()
        result = bench.run(*valgrind, host, command, slot, timeout=300,
                           env=bench.env(VRN_TEST_UI_SCRIPT=script, **display))
        check("%s on the desktop: exit 1, no memory error" % what, result.returncode == 1,
              "%d\n%s" % (result.returncode, result.stderr[-3000:]))
        check("%s on the desktop: the box says '%s'" % (what, text),
              "MessageBox - '%s'" % text in bench.trace_lines() and os.path.exists(box),
              "\n".join(bench.trace_lines("MessageBox")))
        check("%s on the desktop: no dialog" % what, not os.path.exists(dialog))

    # A token that is there still gets its dialog.
    result = bench.run(*valgrind, bench.vrn, "-changepin", "101", timeout=300)
    check("vrn -changepin 101 without a display: exit 1 and one line that there is none",
          result.returncode == 1 and result.stderr.strip().startswith("vrn: " + NO_DISPLAY)
          and result.stderr.count("\n") == 1, result.stderr)
    if host is not None:
        shown = fresh(artifacts, "slot-changepin-101")
        result = bench.run(*valgrind, host, "-changepin", "101", timeout=300,
                           env=bench.env(VRN_TEST_UI_SCRIPT="dialog *: png slot-changepin-101, key escape", **display))
        check("vrn -changepin 101 on the desktop: the dialog is shown and cancelled, no memory error",
              result.returncode == 0 and os.path.exists(shown),
              "%d\n%s" % (result.returncode, result.stderr[-3000:]))

    admin = os.path.join(build, "admin", "vrnxadm")
    result = bench.run(admin, timeout=120)
    check("vrnxadm without a display: exit 1 and one line that there is none",
          result.returncode == 1 and result.stderr.startswith("vrnxadm: " + NO_DISPLAY)
          and result.stderr.count("\n") == 1 and "Reinstalling" not in result.stderr, result.stderr)
    return check.result()


if __name__ == "__main__":
    desktop_session.enter()
    sys.exit(main(sys.argv[1], sys.argv[2]))
