"""A process whose UI thread started but never showed a window ends cleanly
although the desktop's accessibility came on after its last request (Qt's
accessibility bridge then makes globals of its own, which the process's
exit destroys before the UI thread ends). In a desktop session with the
accessibility bus, the test host asks the UI thread for nothing visible,
waits until accessibility is on and returns from main; three times, under
valgrind where it is installed.

    check_exit_after_accessibility.py BUILD SOURCE
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import desktop_session  # noqa: E402


def main(build, source):
    host = os.path.join(build, "tests", "main", "ui", "ui_host")
    library = os.path.join(build, "tests", "main", "ui", "vrnuitest.so")
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        trace = os.path.join(root, "trace.txt")
        env = dict(os.environ, HOME=root, **desktop_session.ACCESSIBILITY)
        env.pop("QT_QPA_PLATFORM", None)
        for run_number in range(3):
            run = subprocess.run([*desktop_session.valgrind(source), host, library, trace, "quiet", "accessibility"],
                                 env=env, capture_output=True, text=True, timeout=240)
            came = "accessibility 1" in run.stdout
            ok = run.returncode == 0 and "quiet " in run.stdout and came
            print("%s: run %d ends with status %d, accessibility on after the request: %s"
                  % ("ok" if ok else "FAIL", run_number + 1, run.returncode, came))
            if not ok:
                print(run.stdout + run.stderr[-6000:])
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    desktop_session.enter()
    sys.exit(main(sys.argv[1], sys.argv[2]))
