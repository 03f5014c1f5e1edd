"""The host program vrn and EntryAdmin of vrn.so through real processes:
the slot list that "-testlist" writes, compared with pkcs11-tool -L (the
soft token here; the simulated card with --card under the card bench); the
host program's command text and exit status; secrets from standard input
and the command trace; "-testload"; "-testfind 0" with its placeholders;
the default machine configuration written at load; the configuration
resource commands on an unsigned host program and refused on a signed one.

    check_entry_admin.py BUILD INSTALL_FOLDER [--card]
"""
import filecmp
import glob
import os
import shutil
import socket
import struct
import subprocess
import sys
from time import sleep

from mainbench import Bench, Checks, tool_slots


def listed(path):
    """list.txt: per slot its description and, when read, the token lines."""
    from mainbench import STAMP
    entries = []
    for line in open(path):
        text = STAMP.sub("", line.rstrip("\n"))
        if text.startswith("Found: "):
            entries.append({"description": text[len("Found: "):], "lines": []})
        elif text.startswith("   ") and entries:
            entries[-1]["lines"].append(text[3:])
    return entries


def check_testlist(check, bench, what):
    result = bench.vrn_command("-testlist")
    tool = bench.pkcs11_tool("-L")
    entries = listed(os.path.join(bench.work, "list.txt"))
    slots = tool_slots(tool.stdout)
    check("%s: -testlist and pkcs11-tool list the same slots" % what,
          result.returncode == 0 and [e["description"] for e in entries] == [s["description"] for s in slots],
          "%s\n%s" % (entries, tool.stdout))
    for entry, slot in zip(entries, slots):
        if "token label" not in slot:
            continue
        major, minor = (int(x) for x in slot["hardware version"].split("."))
        expected = [slot["token label"], slot["serial num"],
                    "%s %s %d.%.2d" % (slot["token manufacturer"], slot["token model"], major, minor)]
        check("%s: slot %d: label, serial, maker, model and hardware version" % (what, slot["id"]),
              entry["lines"] == expected, "%s\n%s" % (entry, slot))
    check("%s: -testlist switches tracing off afterwards" % what,
          not any("Admin - done" in line for line in open(os.path.join(bench.work, "list.txt"))))


def main(build, install, card):
    check = Checks()
    bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/demo.tkn\n", readers=card)
    if card:
        check_testlist(check, bench, "simulated card")
        return check.result()
    check_testlist(check, bench, "soft token")

    # The command text: one argument as it is, several joined, quoted when
    # they hold a blank.
    cases = [
        (["-eventlog", "160", "prog name", "4711"], "-eventlog 160 \"prog name\" 4711"),
        (["-eventlog 160 prog 4711"], "-eventlog 160 prog 4711"),
        (["-eventlog", "", "x"], "-eventlog \"\" x"),
    ]
    for arguments, text in cases:
        bench.clear_trace()
        result = bench.vrn_command(*arguments)
        check("vrn %r hands over %r" % (arguments, text),
              result.returncode == 0 and bench.trace_lines("Admin - Command:") == ["Admin - Command: '%s'" % text],
              "%s\n%s" % (bench.trace_lines(), result.stderr))
    bench.clear_trace()
    # Without arguments vrn becomes the taskbar process, which the exit
    # command on its channel ends.
    taskbar = subprocess.Popen([bench.vrn], env=bench.env(), cwd=bench.work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    found = []
    for _ in range(300):
        found = glob.glob(os.path.join(bench.tmp, "vrn-*", "taskbar-*.sock"))
        if found:
            break
        sleep(0.1)
    if found:
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sender.connect(found[0])
        sender.send(struct.pack("<II", 2, 0))
        sender.close()
    try:
        code = taskbar.wait(timeout=60)
    except subprocess.TimeoutExpired:
        taskbar.kill()
        code = taskbar.wait()
    check("vrn without arguments becomes the taskbar process",
          code == 0 and bench.trace_lines("Taskbar - Started") != [], str(bench.trace_lines("Taskbar")))
    result = bench.vrn_command("-install -silent -directory relative/folder")
    check("vrn ends with the command's result (a refused install folder: 6)", result.returncode == 6,
          result.stderr + "\n".join(bench.trace_lines("Setup - ")))

    # A secret from standard input reaches the command and never the trace.
    bench.clear_trace()
    result = bench.vrn_command("-inittoken -slotid 100 -profile none -sopin - -puk - -label x",
                               input="SoSecret1\nPukSecret2\n")
    trace = open(bench.trace).read()
    check("secrets read from standard input stay out of the trace",
          "SoSecret1" not in trace and "PukSecret2" not in trace and
          "Admin - Command: '-inittoken -slotid 100 -profile none -sopin -puk -label x'" in trace, trace)
    check("and the command's result is the exit status", result.returncode not in (0, 1), str(result.returncode))

    # -testload: each sibling library loaded or not, in a message box (with
    # no display the box is only traced).
    bench.clear_trace()
    result = bench.vrn_command("-testload")
    boxes = bench.trace_lines("MessageBox - '")
    check("-testload loads the PKCS #11 module",
          "MessageBox - 'OK'" in boxes and "MessageBox - '%s'" % bench.module in boxes, "\n".join(boxes))
    check("-testload reports the missing plug-in and provider",
          boxes.count("MessageBox - 'Error'") == 2 and len(bench.trace_lines("Admin - Failed to load '")) == 2,
          "\n".join(bench.trace_lines()))

    # -testfind 0 runs the plug-in interface in process: with a placeholder
    # first, the first slot record it sets active is the real slot after it.
    tb = Bench(build, module="test", script="[slot 1]\ndescription = Empty Slot\ntoken = no\n"
               "[slot 5]\ndescription = Reader 5\nlabel = Five\n")
    result = tb.vrn_command("-testfind 0")
    lines = tb.trace_lines("Plg - ")
    check("-testfind 0: the slot records leave the placeholder out",
          "Plg - Enum property 'Slot:0'='5;Reader 5;Five'" in lines and "Plg - Enum property 'Slot:1'='<null>'" in lines,
          "\n".join(lines))
    check("-testfind 0: the first record's slot becomes active and its token is read",
          "Plg - Set property 'ActiveSlot'='5'" in lines and
          any(l.startswith("Plg - Get property 'TokenInfo'='5;Five;") for l in lines), "\n".join(lines))

    # -testfind with a slot: one trace line per certificate object.
    cb = Bench(build, module="test", script="[slot 3]\nlabel = Three\ncertificate = %s\ncertificate = %s\n"
               % (cb_fixture(build), cb_fixture(build)))
    cb.vrn_command("-testfind 3")
    check("-testfind 3 finds the slot's two certificates",
          len(cb.trace_lines("Test - Found certificate")) == 2, "\n".join(cb.trace_lines()))

    # -signlibrary that fails shows error box 2000; LoadMyself is traced;
    # [Plugin] StartService starts "-start" in a new process of the host
    # program.
    bench.write_machine(open(bench.machine_file()).read() + "[Admin Utility]\nLoadMyself=1\n[Plugin]\nStartService=1\n")
    bench.clear_trace()
    bench.vrn_command("-signlibrary /nonexistent/lib.so 1234")
    boxes = bench.trace_lines("MessageBox - '")
    check("a failed -signlibrary shows the unexpected-error box (text 2000, in the default language)",
          any(box.endswith(" (E0)'") for box in boxes), "\n".join(boxes))
    check("[Admin Utility] LoadMyself is traced",
          bench.trace_lines("Admin - Load myself enabled (will not get unloaded)") != [])
    bench.clear_trace()
    bench.plghost("object 1\nfinalize\n")
    started = False
    for _ in range(100):
        started = "Admin - Command: '-start'" in bench.trace_lines()
        if started:
            break
        import time
        sleep(0.1)
    check("[Plugin] StartService runs -start through the host program", started, "\n".join(bench.trace_lines()))
    bench.write_machine(open(bench.machine_file()).read().replace("LoadMyself=1", "LoadMyself=0")
                        .replace("StartService=1", "StartService=0"))

    # The default machine configuration: written at load when none exists
    # and the main library is installed.
    db = Bench(build)
    os.remove(db.machine_file())
    installed = os.path.join(db.machine, install.lstrip("/"))
    db.vrn_command("-crlf /nonexistent")
    check("no machine file is written while the library is not installed", not os.path.exists(db.machine_file()))
    os.makedirs(installed)
    shutil.copy(db.library, installed)
    db.vrn_command("-crlf /nonexistent")
    default = subprocess.run([os.path.join(build, "tools", "rescomp"), "list", db.vrn], capture_output=True,
                             text=True).stdout
    check("the host program carries the default configuration", "type 10 id 123" in default, default)
    check("an installed library writes it into the machine file at load",
          os.path.exists(db.machine_file()) and open(db.machine_file()).read().startswith("; The machine configuration"))

    # -loadconfig stores vrn.ini into an unsigned host program; -extractconfig
    # writes it back into the machine file. (The suite's own host program is
    # signed; the tests build it once without its slot.)
    copy = os.path.join(bench.root, "copy")
    os.makedirs(copy)
    shutil.copy(bench.library, copy)
    shutil.copy(os.path.join(build, "tests", "main", "vrnxhostunsigned"), os.path.join(copy, "vrn"))
    host = os.path.join(copy, "vrn")
    with open(os.path.join(bench.work, "vrn.ini"), "w") as f:
        f.write("[Branded]\nKey=from the deployment\n")
    bench.vrn_command("-loadconfig", program=host)
    os.remove(bench.machine_file())
    bench.vrn_command("-extractconfig", program=host)
    check("-loadconfig then -extractconfig round-trips the configuration file",
          os.path.exists(bench.machine_file()) and "from the deployment" in open(bench.machine_file()).read())

    # A signed file in the host program's place is not rewritten.
    bench.write_machine("[Trace]\nadmin=%s\n" % bench.trace)
    signed = os.path.join(bench.root, "signed")
    os.makedirs(signed)
    shutil.copy(bench.library, signed)
    shutil.copy(bench.test_module, os.path.join(signed, "vrn"))
    bench.clear_trace()
    rc, out, err = bench.plghost("admin -loadconfig\n", library=os.path.join(signed, "vrn.so"))
    check("-loadconfig leaves a signed host file alone",
          filecmp.cmp(os.path.join(signed, "vrn"), bench.test_module, shallow=False) and
          bench.trace_lines("carries a library signature") != [], "\n".join(bench.trace_lines()) + err)

    # -help where no program opens documents (the desktop's opener missing).
    if os.path.exists("/usr/bin/xdg-open"):
        print("skipped: -help without an opener (/usr/bin/xdg-open is installed)")
    else:
        guide = os.path.join(bench.root, "guide.md")
        open(guide, "w").close()
        bench.write_machine("[Language]\nCurrent=English (United States)\n[Links]\nHelp=%s\n[Trace]\nadmin=%s\n"
                            % (guide, bench.trace))
        result = bench.vrn_command("-help")
        said = "No program on this computer can open the help %s." % guide
        check("-help says when no program can open the help, and ends with 1",
              result.returncode == 1 and said in result.stderr, "%d %s" % (result.returncode, result.stderr))
        host = bench.scripted_host()
        if host is not None:
            artifacts = os.path.join(build, "test-artifacts")
            picture = os.path.join(artifacts, "vrn-help-not-opened.png")
            if os.path.exists(picture):
                os.remove(picture)
            bench.clear_trace()
            result = bench.run(host, "-help", env=bench.env(
                QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts,
                VRN_TEST_UI_SCRIPT="box No program: png vrn-help-not-opened, answer 1"))
            check("-help on the desktop says so in a box",
                  result.returncode == 1 and any(said in line for line in bench.trace_lines("MessageBox - ")) and
                  os.path.exists(picture),
                  "%d\n%s" % (result.returncode, "\n".join(bench.trace_lines("MessageBox"))))
    return check.result()


def cb_fixture(build):
    """A certificate of the card bench's fixtures."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim", "fixtures", "rsa1024", "cert.der")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], "--card" in sys.argv[3:]))
