"""The host programs vrn and vrnxadm and their command line, in a private
root without a display: an option that names no command prints the
program's usage on standard error and ends with 2 (never a silent 0, never
a window), "--help" prints it on standard output and ends with 0, and the
commands themselves still run ("vrn -HELP" opens the help, as EntryAdmin
compares without regard to case). The texts are the configured
language's.

    check_host_options.py BUILD
"""
import os
import shutil
import subprocess
import sys
import tempfile

from p11check import Checks

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def table_text(folder, table, text_id):
    with open(os.path.join(SOURCE, folder, "res", "strings", table + ".txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(text_id + "="):
                return line.rstrip("\n").split("=", 1)[1].replace("\\n", "\n")
    return None


def main(build):
    check = Checks()
    top = tempfile.mkdtemp(prefix="vrnhostoptions-")
    try:
        user = os.path.join(top, "user.ini")
        trace = os.path.join(top, "trace.txt")
        env = dict(os.environ, VRN_ROOT=os.path.join(top, "machine"), HOME=os.path.join(top, "home"),
                   TMPDIR=os.path.join(top, "tmp"), configvrn=user)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        for folder in ("machine", "home", "tmp"):
            os.makedirs(os.path.join(top, folder))

        def run(program, *arguments):
            return subprocess.run([program, *arguments], env=env, capture_output=True, text=True, timeout=60,
                                  stdin=subprocess.DEVNULL)

        programs = {"vrn": (os.path.join(build, "main", "vrn"), "main/host", "1780", "1781"),
                    "vrnxadm": (os.path.join(build, "admin", "vrnxadm"), "admin", "1790", "1791")}
        for language, table in (("English (United States)", "0409"), ("Fran\u00e7ais", "040C")):
            with open(user, "w", encoding="utf-8") as f:
                f.write("[Language]\nCurrent=%s\n[Trace]\nadmin=%s\n" % (language, trace))
            for name, (program, folder, unknown_id, usage_id) in programs.items():
                usage = table_text(folder, table, usage_id).replace("%s", name) + "\n"
                unknown = table_text(folder, table, unknown_id)
                result = run(program, "--help")
                check("%s --help (%s): the usage on standard output, 0" % (name, language),
                      result.returncode == 0 and result.stdout == usage and result.stderr == "",
                      repr(result.stdout) + repr(result.stderr))
                for words in (["--bogus"], ["bogus", "-p", "1234"], ["-stat"]):
                    result = run(program, *words)
                    said = unknown.replace("%s", name, 1).replace("%s", words[0], 1) + "\n"
                    check("%s %s (%s): the unknown word and the usage on standard error, 2" %
                          (name, " ".join(words), language),
                          result.returncode == 2 and result.stderr == said + usage and result.stdout == "",
                          repr(result.stderr))
        vrn = programs["vrn"][0]
        result = run(vrn, "-start", "now")
        check("vrn -start with more after it names no command: 2", result.returncode == 2, result.stderr)
        open(trace, "w").close()
        result = run(vrn, "-HELP")
        traced = open(trace, errors="replace").read()
        check("vrn -HELP still opens the help (EntryAdmin runs it), no usage",
              result.returncode == 0 and result.stderr == "" and "Admin - Command: '-HELP'" in traced,
              result.stderr + traced[-2000:])
        result = run(programs["vrnxadm"][0], "-install")
        check("vrnxadm -install still ends at once with 0", result.returncode == 0, result.stderr)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
