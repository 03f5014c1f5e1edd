#!/usr/bin/python3
"""A host that shows one dialog of the main library and then ends (returning
from main or calling exit) runs Qt's exit handlers cleanly under valgrind:
no read or free of memory the UI thread's end had freed."""
import os
import shutil
import subprocess
import sys
import tempfile

build = sys.argv[1]
valgrind = shutil.which("valgrind")
if valgrind is None:
    print("valgrind is not installed")
    sys.exit(77)
host = os.path.join(build, "tests", "plugin", "uiexit_host")
library = os.path.join(build, "tests", "plugin", "uiscript", "vrn.so")
failures = 0
with tempfile.TemporaryDirectory() as root:
    for how in ("return", "exit"):
        artifacts = os.path.join(root, how)
        os.makedirs(artifacts)
        env = dict(os.environ, HOME=root, QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts,
                   VRN_TEST_UI_SCRIPT="dialog *: png about, click 1; box *: png about, answer 1")
        run = subprocess.run([valgrind, "-q", "--error-exitcode=99", host, library, how], env=env,
                             capture_output=True, text=True, timeout=240)
        shown = os.path.exists(os.path.join(artifacts, "about.png"))
        ok = run.returncode == 0 and "about " in run.stdout and shown
        print("%s: %s (status %d, dialog shown %s)" % ("ok" if ok else "FAIL", how, run.returncode, shown))
        if not ok:
            print(run.stdout + run.stderr[-6000:])
            failures += 1
sys.exit(1 if failures else 0)
