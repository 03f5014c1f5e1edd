"""The encrypted-drive part through the plug-in host with the suite's
stand-in drive module (tests/support/crypt_stub.cpp, signed with the test
key): its call log follows the table's order and arguments; mounted drives
show in upper case and leave the free letters; a module that is not
signed, or whose driver does not start, is not used; the main library's
folder comes before the install folder, whose copy serves when the first is
refused; with [Crypt] Name
empty the module is never opened (LD_DEBUG=files and the process's maps).

    check_plg_crypt.py BUILD
"""
import os
import shutil
import subprocess
import sys

from mainbench import Bench, Checks, answers

SCRIPT = ("get CryptName\nset Drive e\nset Name Work\nset Path /x/work.img\nset Password secret\nset Size 64\n"
          "set KeyId 0A0B\nset Quick 0\ninvoke CryptFormat\ninvoke CryptConfigAdd\ninvoke CryptConfigDelete\n"
          "invoke CryptMount\nenum Crypt 0\nenum Crypt 1\nget CryptAvailableDrives\ninvoke CryptMountAll\n"
          "invoke CryptUnmount\nenum Crypt 0\ninvoke CryptUnmountAll\ninvoke CryptOther\nfinalize\n")

TABLE_ORDER = [
    "export",
    "initialize",
    "format drive=4 name='Work' path='/x/work.img' password='secret' size=64 keyid='0A0B' quick=0 reserved=0",
    "configure add=1 drive=4 name='Work' path='/x/work.img'",
    "configure add=0 drive=4 name='Work' path='/x/work.img'",
    "mount window=0 drive=4 keyid='0A0B' name='Work' path='/x/work.img' reserved=0,0",
    "ismounted drive=4 path='/x/work.img'",
    "ismounted drive=7 path='/x/other.img'",
    "mountall window=0",
    "unmount drive=4 force=1",
    "ismounted drive=4 path='/x/work.img'",
    "unmountall force=1",
    "terminate",
]


def bench_with(build, stub, name, extra_env=None):
    config = "[Crypt]\n%s1=e;Work;/x/work.img\n2=h;Other;/x/other.img\n" % ("Name=%s\n" % name if name else "")
    bench = Bench(build, module="test", script="[slot 1]\nlabel = One\n", config=config)
    if stub:
        os.symlink(os.path.join(build, "tests", "support", stub), os.path.join(bench.lib, "vrnxcrypt.so"))
    bench.crypt_log = os.path.join(bench.root, "crypt.txt")
    bench.crypt_env = dict(VRN_TEST_CRYPT_LOG=bench.crypt_log, **(extra_env or {}))
    return bench


def run(bench, script, **env):
    return bench.plghost(script, env=bench.env(**bench.crypt_env, **env))


def calls(bench):
    return open(bench.crypt_log).read().splitlines() if os.path.exists(bench.crypt_log) else []


def check_table(check, build):
    bench = bench_with(build, "vrnxcrypt.so", "Work")
    rc, lines, err = run(bench, SCRIPT)
    check("the stand-in's calls follow the table's order and arguments", calls(bench) == TABLE_ORDER,
          "\n".join(calls(bench)) + "\n" + "\n".join(lines) + err)
    check("\"CryptName\" is [Crypt] Name", answers(lines, "get CryptName") == ["Work"], "\n".join(lines))
    results = [line.split("=", 1)[1] for line in lines if line.startswith("invoke Crypt")]
    check("every command answers the driver's 0, an unknown one 6", results == ["0"] * 7 + ["6"], str(results))
    records = [line.split("=", 1)[1] for line in lines if line.startswith("enum Crypt 0")]
    check("the mounted drive's record is upper case, then lower case again",
          records == ["E;Work;/x/work.img", "e;Work;/x/work.img"], str(records))
    check("a drive that is not mounted stays lower case",
          [line for line in lines if line.startswith("enum Crypt 1")] == ["enum Crypt 1=h;Other;/x/other.img"])
    free = answers(lines, "get CryptAvailableDrives")
    check("the free letters leave out A to C and the mounted E",
          free == ["D;F;G;H;I;J;K;L;M;N;O;P;Q;R;S;T;U;V;W;X;Y;Z;"], str(free))


def check_refused(check, build):
    cases = [
        ("an unsigned module", bench_with(build, "vrnxcryptunsigned.so", "Work"), "PlgCrypt - Library not verified",
         False),
        ("a driver that does not start", bench_with(build, "vrnxcrypt.so", "Work", {"VRN_TEST_CRYPT_INIT": "0"}),
         "PlgCrypt - Crypt driver for Work not available", True),
        ("a table without initialise",
         bench_with(build, "vrnxcrypt.so", "Work", {"VRN_TEST_CRYPT_OMIT": "initialize"}),
         "PlgCrypt - Crypt driver for Work not available", True),
        ("no module", bench_with(build, None, "Work"), "PlgCrypt - Library not available", False),
    ]
    for what, bench, trace, exported in cases:
        rc, lines, err = run(bench, "get CryptName\ninvoke CryptMount\ninvoke CryptFormat\nenum Crypt 0\n")
        check("%s: \"CryptName\" empty, commands 6, records lower case" % what,
              answers(lines, "get CryptName") == [""] and answers(lines, "invoke CryptMount") == ["6"] and
              answers(lines, "invoke CryptFormat") == ["6"] and
              answers(lines, "enum Crypt 0") == ["e;Work;/x/work.img"], "\n".join(lines) + err)
        check("%s: traced" % what, bench.trace_lines(trace) != [], "\n".join(bench.trace_lines("PlgCrypt")))
        called = calls(bench)
        check("%s: %s" % (what, "its table was asked for, then it was let go" if exported else "never called"),
              (called[:1] == ["export"] and "format" not in "\n".join(called)) if exported else called == [],
              str(called))


def check_folders(check, build):
    # The main library's folder comes first; its copy refused, the install
    # folder's is taken. A copy of vrn.so gives the library a folder of its own.
    support = os.path.join(build, "tests", "support")
    cases = [
        ("an unsigned module beside the main library, a signed one in the install folder",
         "vrnxcryptunsigned.so", "vrnxcrypt.so", True),
        ("a signed module beside the main library, an unsigned one in the install folder",
         "vrnxcrypt.so", "vrnxcryptunsigned.so", False),
    ]
    for what, beside, installed, refusedFirst in cases:
        bench = bench_with(build, installed, "Work")
        own = os.path.join(bench.root, "own")
        os.makedirs(own)
        shutil.copy2(bench.library, os.path.join(own, "vrn.so"))
        bench.library = os.path.join(own, "vrn.so")
        os.symlink(os.path.join(support, beside), os.path.join(own, "vrnxcrypt.so"))
        rc, lines, err = run(bench, "get CryptName\ninvoke CryptMount\nfinalize\n")
        check("%s: the signed one is used" % what,
              answers(lines, "get CryptName") == ["Work"] and answers(lines, "invoke CryptMount") == ["0"] and
              calls(bench)[:2] == ["export", "initialize"], "\n".join(lines) + err + str(calls(bench)))
        refused = bench.trace_lines("PlgCrypt - Library not verified")
        expected = ["PlgCrypt - Library not verified (%s)" % os.path.join(own, "vrnxcrypt.so")] if refusedFirst else []
        check("%s: %s" % (what, "the main library's copy is refused first" if refusedFirst else "nothing refused"),
              [line[line.index("PlgCrypt"):] for line in refused] == expected, str(refused))


def check_not_opened(check, build):
    # The same stand-in beside the library, once named and once not.
    found = {}
    for name in ("Work", ""):
        bench = bench_with(build, "vrnxcrypt.so", name)
        # The process's own mappings name the file behind every library it
        # loaded, however it was opened: grep exits 0 when one is the module.
        maps = os.path.join(bench.root, "maps.sh")
        with open(maps, "w") as f:
            f.write("exec /usr/bin/grep -q xcrypt /proc/$PPID/maps\n")
        script = "get CryptName\ninvoke CryptMount\nrun /bin/sh %s\n" % maps
        result = subprocess.run([bench.plghost_program, bench.library, "-"], input=script,
                                env=bench.env(**bench.crypt_env, LD_DEBUG="files"), cwd=bench.work,
                                capture_output=True, text=True, timeout=120)
        lines = result.stdout.splitlines()
        loaded = [line for line in result.stderr.splitlines()
                  if "file=" in line and "dynamically loaded by %s" % bench.library in line]
        found[name] = {"loads": len(loaded), "mapped": answers(lines, "run") == ["0"], "calls": calls(bench),
                       "mount": answers(lines, "invoke CryptMount")}
    named, empty = found["Work"], found[""]
    check("with a name the library loads one library more (LD_DEBUG=files: %d against %d)"
          % (named["loads"], empty["loads"]), named["loads"] == empty["loads"] + 1 and named["mapped"], str(found))
    check("with [Crypt] Name empty no dlopen of the drive module happens",
          not empty["mapped"] and empty["calls"] == [], str(found))
    check("and \"CryptMount\" answers 6", empty["mount"] == ["6"] and named["mount"] == ["0"], str(found))


def main(build):
    check = Checks()
    check_table(check, build)
    check_refused(check, build)
    check_folders(check, build)
    check_not_opened(check, build)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
