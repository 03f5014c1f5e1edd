"""What the end-to-end driver checks share: the check report, running a
program, the work folder, the simulator's control and its APDU log."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(ROOT, "tests", "sim")
WORK = tempfile.mkdtemp()
failures = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
        if detail:
            print("     " + detail.replace("\n", "\n     "), flush=True)


def run(*args, inp=None):
    r = subprocess.run(list(args), capture_output=True, input=inp, timeout=120)
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def path(name):
    return os.path.join(WORK, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def simctl(*words):
    return subprocess.run([os.path.join(SIM, "simctl"), *words], capture_output=True, text=True,
                          check=True).stdout


def card_log():
    return [e["c"] for e in json.loads(simctl("log", "--json"))]


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("all checks passed", flush=True)
