"""The main job's desktop half as the README's first command runs it
(scripts/demo_desktop.sh): the server's line that verified the client
certificate, and the two pictures whose paths it prints, taken into
test-artifacts/demo/: the PIN dialog (a window of the dialog's size) and
the tray icon (trayer's strip with more than its background colour).

    check_demo_desktop.py SOURCE BUILD
"""
import os
import re
import shutil
import subprocess
import sys

from mainbench import Checks


def size_and_colours(png):
    out = subprocess.run(["identify", "-format", "%w %h %k", png], capture_output=True, text=True)
    return [int(v) for v in out.stdout.split()] if out.returncode == 0 else [0, 0, 0]


def main(source, build):
    check = Checks()
    for program in ("firefox-esr", "certutil", "xvfb-run", "trayer", "import", "xdotool"):
        if shutil.which(program) is None:
            print("skipped: %s is missing (scripts/install-deps.sh brings it)" % program)
            return 0
    pictures = os.path.join(build, "test-artifacts", "demo")
    shutil.rmtree(pictures, ignore_errors=True)
    result = subprocess.run(["bash", os.path.join(source, "scripts", "demo_desktop.sh"), build, pictures],
                            capture_output=True, text=True, timeout=400, stdin=subprocess.DEVNULL)
    out = result.stdout
    check("the desktop half ends with 0", result.returncode == 0, out + result.stderr)
    check("it shows the server's verification of the client certificate",
          re.search(r"^  depth=0 CN = Demo User\n  verify return:1\n", out, re.M) is not None, out)
    check("the remote token signed the handshake", re.search(r"remote token: [1-9]", out) is not None, out)
    dialog = re.search(r"PIN dialog for the soft token \(vrn -enterpin 100\): (\S+\.png)$", out, re.M)
    tray = re.search(r"tray icon under trayer: (\S+\.png)$", out, re.M)
    check("it prints the paths of the two pictures", dialog is not None and tray is not None, out)
    if dialog:
        width, height, colours = size_and_colours(dialog.group(1))
        check("the PIN dialog's picture shows a dialog", 200 < width < 640 and 50 < height < 400 and colours > 4,
              "%d x %d, %d colours" % (width, height, colours))
    if tray:
        width, height, colours = size_and_colours(tray.group(1))
        check("the tray's picture shows the icon", (width, height) == (96, 32) and colours > 3,
              "%d x %d, %d colours" % (width, height, colours))
    check("the uninstall leaves nothing", "install folder removed, module file removed" in out, out)
    check("nothing is said on standard error of what it left", "No such file" not in result.stderr, result.stderr)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
