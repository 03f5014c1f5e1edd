"""A desktop session for process checks, as a user with a screen reader has
one: Xvfb in a D-Bus session of its own with the accessibility bus
(at-spi2-core) started and accessibility switched on for Qt. A check calls
enter() first: it starts the check again inside such a session and ends
with its status, or returns inside it; skip code 77 when one cannot start."""
import os
import random
import shutil
import subprocess
import sys

SKIP = 77
INNER = "VRN_DESKTOP_SESSION_INNER"
# Qt switches its accessibility bridge on without a screen reader asking.
ACCESSIBILITY = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}


def xvfb_run(screen):
    """xvfb-run's command for a screen ("1024x768x24"). Its search for a free
    display begins at a number of its own, so checks that ctest starts at
    the same moment do not reach for the same display."""
    return ["xvfb-run", "-a", "-n", str(random.randrange(200, 30000)), "-s", "-screen 0 " + screen]


def enter():
    """Inside the session: starts the accessibility bus and returns. Outside:
    runs this script again inside one and exits with its status."""
    if os.environ.get(INNER) == "1":
        bus = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                              "org.a11y.Bus.GetAddress"], capture_output=True, text=True, timeout=60)
        if bus.returncode != 0 or "string" not in bus.stdout:
            print("SKIPPED: the accessibility bus did not start: %s" % (bus.stderr.strip() or bus.stdout.strip()))
            sys.exit(SKIP)
        return
    for tool in ("dbus-run-session", "dbus-send", "xvfb-run"):
        if not shutil.which(tool):
            print("SKIPPED: %s is missing, so no desktop session starts" % tool)
            sys.exit(SKIP)
    env = dict(os.environ, **{INNER: "1"})
    sys.exit(subprocess.run(["dbus-run-session", "--", *xvfb_run("1024x768x24"), sys.executable, *sys.argv],
                            env=env).returncode)


def valgrind(build_source):
    """valgrind's command for a window process, with the suppression of Qt's
    own X11 start; empty when valgrind is not installed or the build is
    sanitized."""
    program = shutil.which("valgrind")
    # AddressSanitizer's builds check memory themselves and do not run under it.
    if program is None or os.environ.get("VRN_SANITIZED") == "ON":
        return []
    suppressions = os.path.join(build_source, "tests", "support", "valgrind-qt-xcb.supp")
    return [program, "-q", "--error-exitcode=99", "--suppressions=" + suppressions]
