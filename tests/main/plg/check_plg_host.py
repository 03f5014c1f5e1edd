"""The plug-in interface of vrn.so through the plug-in host: slot lists
with their placeholders (900 + index) against pkcs11-tool, the active slot,
"Slot" and "Token" records, a finalisation while the module's
C_WaitForSlotEvent hangs, two objects in one process (also across a start
of the module that one of them asks for), a module's own
CKR_FUNCTION_FAILED in the data-object commands, the allowed-servers guard
on the guarded commands, the configuration files read back with Python's
configparser (also as a user who is not an administrator) and the "Error"
names against PyKCS11's names (also of numbers beyond 32 bits).

    check_plg_host.py BUILD
"""
import configparser
import os
import pwd
import re
import subprocess
import sys

from mainbench import Bench, Checks, answers, tool_slots
from p11check import nobody_reaches

# Generous bounds, ten times that under the sanitizers.
SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1


def records(lines, name):
    return [line.split("=", 1)[1] for line in lines if re.match(r"^enum %s \d+=" % name, line)]


def check_slots(check, build):
    bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/a.tkn\n2={root}/tokens/b.tkn\n")
    tool = tool_slots(bench.pkcs11_tool("-L").stdout)
    placeholders = [i for i, slot in enumerate(tool) if slot["description"].startswith("Empty Slot")]
    real = [slot["id"] for slot in tool if not slot["description"].startswith("Empty Slot")]
    check("the module lists placeholders", len(placeholders) > 0, str(tool))
    held = 900 + placeholders[-1]
    rc, lines, err = bench.plghost("enumall Slot\nenumall Token\nget ActiveSlot\nget TokenInfo\n"
                                   "set ActiveSlot %d\nget ActiveSlot\nget TokenInfo\n" % held)
    slots = records(lines, "Slot")
    tokens = records(lines, "Token")
    check("\"Slot\" records are the real slots in list order",
          [int(r.split(";")[0]) for r in slots] == real, "%s\n%s" % (slots, tool))
    check("no \"Slot\" or \"Token\" record has an id of 900 or more",
          all(int(r.split(";")[0]) < 900 for r in slots + tokens), str(slots + tokens))
    check("\"Token\" records carry the soft tokens' files",
          [r.split(";")[5] for r in tokens] == [bench.root + "/tokens/a.tkn", bench.root + "/tokens/b.tkn"],
          str(tokens))
    check("the active slot is the list's first entry",
          answers(lines, "get ActiveSlot") == [str(tool[0]["id"]), str(held)], "\n".join(lines))
    check("the placeholder at index %d is slot %d and has no token record" % (placeholders[-1], held),
          answers(lines, "get TokenInfo")[-1:] == [""], "\n".join(lines))

    first = Bench(build, module="test", script="[slot 7]\ndescription = Empty Slot\ntoken = no\n"
                  "[slot 8]\ndescription = Reader 8\nlabel = Eight\n")
    rc, lines, err = first.plghost("get ActiveSlot\nenumall Slot\nget TokenInfo\n")
    check("a placeholder first: the active slot is 900", answers(lines, "get ActiveSlot") == ["900"], "\n".join(lines))
    check("and the slot records start with the real slot", records(lines, "Slot") == ["8;Reader 8;Eight"],
          "\n".join(lines))


def check_hang(check, build):
    bench = Bench(build, module="test", script="[slot 1]\nlabel = One\n[module]\nwait = forever\n")
    rc, lines, err = bench.plghost("object 1\nsleep %d\nfinalize\necho after\n" % (700 * SLOWDOWN),
                                   timeout=120 * SLOWDOWN)
    took = [int(line.split("ms=")[1]) for line in lines if line.startswith("finalize 1 ms=")]
    check("PlgFinalize returns after the ten waits while C_WaitForSlotEvent hangs",
          rc == 0 and took and 1110 <= took[0] < 10000 * SLOWDOWN and "echo after" in lines, "%s\n%s" % (lines, err))
    check("and traces that it left the thread",
          bench.trace_lines("Plg - Terminate event thread") != [], "\n".join(bench.trace_lines("Plg - ")))


def check_two_objects(check, build):
    bench = Bench(build, module="test", script="[slot 1]\nlabel = One\nserial = 11\n")
    rc, lines, err = bench.plghost("object 1\nobject 2\nget TokenInfo\nfinalize\nobject 1\nget TokenInfo\n"
                                   "set ActiveSlot 1\ninvoke Reset\nget TokenInfo\n")
    infos = answers(lines, "get TokenInfo")
    check("finalising one object leaves the other's token calls working",
          len(infos) == 3 and infos[0] == infos[1] == infos[2] and infos[0].startswith("1;One;"),
          "%s\n%s" % (lines, err))
    calls = open(bench.log).read()
    check("the module is finalised once, at the end", calls.count("C_Finalize = 0x00000000") == 1, calls)


def check_sessions_after_restart(check, build):
    """Two objects on two soft tokens, or both on one; one makes the module
    start again ("Refresh", "RefreshInternal", "ApplyConfig"), then the
    second object's new session may get the number the first one held."""
    for command, restarting, shared in (("RefreshInternal", 1, False), ("Refresh", 1, False),
                                        ("ApplyConfig", 1, False), ("RefreshInternal", 2, False),
                                        ("RefreshInternal", 2, True)):
        bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/a.tkn\n2={root}/tokens/b.tkn\n")
        first, second = [s["id"] for s in tool_slots(bench.pkcs11_tool("-L").stdout) if 100 <= s["id"] < 900][:2]
        if shared:
            second = first
        script = ("object 1\nset ActiveSlot %d\nset Password 1234\ninvoke Login\nget LoggedIn\n"
                  "object 2\nset ActiveSlot %d\n" % (first, second))
        script += "object %d\ninvoke %s\nobject 2\n" % (restarting, command)
        script += ("set Password 1234\ninvoke Login\nget LoggedIn\nsessions %s %d\n"
                   "object 1\nget LoggedIn\ninvoke Logout\nsessions %s %d\nobject 2\nget LoggedIn\n"
                   % (bench.module, second, bench.module, second))
        rc, lines, err = bench.plghost(script, timeout=240 * SLOWDOWN)
        what = "%s by object %d%s" % (command, restarting, ", one token" if shared else "")
        logged = answers(lines, "get LoggedIn")
        # On one token the login is the token's: the second object's makes
        # the first read true, and the first one's logout ends it for both.
        wanted = ["true", "true", "true", "false"] if shared else ["true", "true", "false", "true"]
        check("%s: the first object's login ended with the module's start; the second object's %s" %
              (what, "is the token's" if shared else "stays"),
              rc == 0 and logged == wanted and answers(lines, "invoke Logout") == ["0"],
              "%s\n%s\n%s" % ("\n".join(lines), err[-600:], "\n".join(bench.trace_lines("Plg - "))))
        check("%s: the first object's logout closes no session of the second object's" % what,
              answers(lines, "sessions %d" % second) == ["1", "1"], "\n".join(lines))


def check_module_failure(check, build):
    """The module answers CKR_FUNCTION_FAILED to the search's login: a
    failure like any other, not the page's refusal, so the command goes on
    and makes the object."""
    for command in ("CreateObject", "UpdateObject"):
        bench = Bench(build, module="test", script="[slot 1]\nlabel = One\nlogins = 0x6\n")
        rc, lines, err = bench.plghost("set ActiveSlot 1\nset Password 1234\nset CKA_CLASS 0x00000000\n"
                                       "set CKA_LABEL made\nset CKA_PRIVATE 0x01\nset CKA_VALUE v\ninvoke %s\n" % command)
        calls = open(bench.log).read()
        check("%s after the module's CKR_FUNCTION_FAILED to the search's login makes the object (0)" % command,
              answers(lines, "invoke %s" % command) == ["0"] and "scripted = 0x00000006" in calls and
              re.search(r"^C_CreateObject .*label=made = 0x00000000$", calls, re.M) is not None,
              "%s\n%s\n%s" % ("\n".join(lines), err[-400:], calls[-1500:]))


def check_guard(check, build):
    bench = Bench(build, module="test", script="[slot 1]\nlabel = One\n",
                  config="[AllowedServers]\nhttps://bank.example=1\nhttps://zero.example=0\n")
    pages = ("https://bank.example.evil.net/", "https://zero.example/", "https://bank.example/sign",
             "FILE:///tmp/page.html")
    # Setup runs for real, and uninstalling takes the configuration files
    # (the allowed servers among them) away: the uninstalls run last, in a
    # second run of the host.
    rc, lines, err = bench.plghost("".join("object %d\nset Server %s\ninvoke Install\ninvoke Export\n"
                                           "set ConfigLocal:Plugin:Page%d yes\n" % (i, page, i)
                                           for i, page in enumerate(pages, 1)))
    user = configparser.ConfigParser()
    user.read(bench.user_file())
    check("only the allowed pages wrote the configuration",
          user.has_section("Plugin") and sorted(user["Plugin"]) == ["page3", "page4"], str(dict(user)))
    rc, more, err = bench.plghost("".join("object %d\nset Server %s\ninvoke Uninstall\n" % (i, page)
                                          for i, page in enumerate(pages, 1)))
    lines += more
    check("a refused page's Install, Uninstall and Export answer 6",
          all(answers(lines, "invoke %s" % c)[i] == "6" for c in ("Install", "Uninstall", "Export") for i in (0, 1)),
          "\n".join(lines))
    check("an allowed page's Install and Uninstall run setup (1: it succeeded)",
          [answers(lines, "invoke %s" % c)[i] for c in ("Install", "Uninstall") for i in (2, 3)] == ["1"] * 4, "\n".join(lines) + "\n".join(bench.trace_lines("Setup - ")))


def check_config_files(check, build, as_user):
    bench = Bench(build, module="test", script="[slot 1]\nlabel = One\n")
    prefix = ()
    if as_user:
        # Another user than root: the machine file stays root's; the user's
        # folders become theirs.
        nobody = pwd.getpwnam("nobody")
        for folder, _, files in os.walk(bench.root):
            os.chmod(folder, 0o755)
        for path in (bench.home, bench.tmp, bench.work):
            subprocess.run(["chown", "-R", "%d:%d" % (nobody.pw_uid, nobody.pw_gid), path], check=True)
        os.chmod(bench.machine_file(), 0o644)
        open(bench.trace, "w").close()
        os.chown(bench.trace, nobody.pw_uid, nobody.pw_gid)
        prefix = ("setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid), "--clear-groups")
    rc, lines, err = bench.plghost(
        "set ConfigLocal:Dialog:Advanced 1\nset ConfigGlobal:Plugin:StartService 0\n"
        "set \"ConfigGlobal:Admin Utility:TaskbarIcon\" 0\nset \"ConfigGlobal:Admin Utility:CheckCardExpire\" 30\n"
        "set Config:Links:Help http://help.example:8080/a?b=c\nset ConfigLocal:CSP:Enable 2\n"
        "set ConfigGlobal:CSP:Enable 1\nget Config:CSP:Enable\nget ConfigGlobal:Dialog:Advanced\n"
        "set ConfigLocal:NoKey x\n", prefix=prefix)
    machine = configparser.ConfigParser()
    machine.read(bench.machine_file())
    user = configparser.ConfigParser()
    user.read(bench.user_file())
    what = "as user nobody" if as_user else "as the administrator"
    check("%s: \"ConfigLocal:\" and \"Config:\" write the user file" % what,
          user.get("Dialog", "advanced", fallback=None) == "1" and
          user.get("Links", "help", fallback=None) == "http://help.example:8080/a?b=c" and
          user.get("CSP", "enable", fallback=None) == "2", "%s\n%s" % (open(bench.user_file()).read(), err))
    # Who is no administrator cannot write the machine file at all.
    check("%s: \"ConfigGlobal:\" writes the machine file" % what, as_user or
          machine.get("Plugin", "startservice", fallback=None) == "0" and
          machine.get("Admin Utility", "checkcardexpire", fallback=None) == "30" and
          machine.get("CSP", "enable", fallback=None) == "1", open(bench.machine_file()).read())
    check("%s: reads take the user file first, whatever the prefix" % what,
          answers(lines, "get Config:CSP:Enable") == ["2"] and answers(lines, "get ConfigGlobal:Dialog:Advanced") == ["1"],
          "\n".join(lines))
    icon = machine.get("Admin Utility", "taskbaricon", fallback=None)
    refused = any("Plg - Config modify will require administrator" in l for l in bench.trace_lines())
    if as_user:
        check("%s: an administrator-only key is not written" % what, icon is None and refused,
              open(bench.machine_file()).read())
    else:
        check("%s: an administrator-only key is written" % what, icon == "0" and not refused)


def check_error_names(check, build):
    import PyKCS11
    codes = sorted(k for k in PyKCS11.CKR if isinstance(k, int) and k >= 0)
    bench = Bench(build, module="test", script="[slot 1]\n")
    rc, lines, err = bench.plghost("".join("get Error%d\n" % code for code in codes + [0x12345678]))
    names = dict(zip(codes + [0x12345678], answers_in_order(lines, codes + [0x12345678])))
    ours = sum(1 for code in codes if not names[code].startswith("0x"))
    wrong = [(hex(c), names[c], PyKCS11.CKR[c]) for c in codes
             if names[c] != PyKCS11.CKR[c] and names[c] != "0x%08x" % c]
    check("\"Error\" names equal PyKCS11's names (%d of %d named)" % (ours, len(codes)), not wrong and ours >= 80,
          str(wrong))
    check("a code without a name is 0x and eight lower-case digits", names[0x12345678] == "0x12345678")
    check("\"Error224\" is CKR_TOKEN_NOT_PRESENT", names[224] == "CKR_TOKEN_NOT_PRESENT")
    # Codes are 32-bit: a larger number is the largest code, a '-' counts
    # back from 2^32.
    large = ["4294967296", "4294967302", "1099511627776", "99999999999999999999999", "-1", "-2147483648"]
    rc, lines, err = bench.plghost("".join("get Error%s\n" % text for text in large))
    got = [answers(lines, "get Error%s" % text) for text in large]
    check("\"Error\" of 2^32 and more, or below 0, still names a 32-bit code in eight digits",
          got == [["0xffffffff"]] * 4 + [["0xffffffff"], ["CKR_VENDOR_DEFINED"]], str(got))


def answers_in_order(lines, codes):
    return [answers(lines, "get Error%d" % code)[0] for code in codes]


def main(build):
    check = Checks()
    check_slots(check, build)
    check_hang(check, build)
    check_two_objects(check, build)
    check_sessions_after_restart(check, build)
    check_module_failure(check, build)
    check_guard(check, build)
    check_config_files(check, build, as_user=False)
    if os.geteuid() != 0:
        print("skip the configuration files as another user: needs root to make one")
    elif not nobody_reaches(build):
        print("skip the configuration files as another user: nobody cannot reach %s" % build)
    else:
        check_config_files(check, build, as_user=True)
    check_error_names(check, build)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
