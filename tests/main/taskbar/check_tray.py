"""The tray icon on a real X display: under Xvfb with Debian's trayer as the
notification area, `vrn` as the taskbar shows its state icon there; a
screenshot of the screen (ImageMagick's import) goes to test-artifacts/,
and the paused icon after command 16 to a second one.

    check_tray.py BUILD        (starts itself again under xvfb-run)
"""
import glob
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

from desktop_session import xvfb_run
from mainbench import Bench, Checks

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1


def colours(png, geometry):
    """The number of colours in a part of the picture."""
    out = subprocess.run(["convert", png, "-crop", geometry, "+repage", "-format", "%k", "info:"],
                         capture_output=True, text=True)
    return int(out.stdout.strip() or "0")


def screenshot(display_env, path):
    subprocess.run(["import", "-window", "root", path], env=display_env, check=True, timeout=30)


def main(build):
    check = Checks()
    if not shutil.which("trayer") or not shutil.which("import"):
        print("SKIPPED: trayer or ImageMagick's import is missing")
        return 0
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    bench = Bench(build)
    display = dict(os.environ)
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "96",
                             "--heighttype", "pixel", "--height", "32", "--transparent", "false", "--tint",
                             "0xe0e0e0", "--SetDockType", "false"], env=display,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5 * SLOWDOWN)
    env = bench.env(DISPLAY=os.environ["DISPLAY"])
    if "XAUTHORITY" in os.environ:
        env["XAUTHORITY"] = os.environ["XAUTHORITY"]
    taskbar = subprocess.Popen([bench.vrn], env=env, cwd=bench.work, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    sockets = []
    for _ in range(200):
        sockets = glob.glob(os.path.join(bench.tmp, "vrn-*", "taskbar-*.sock"))
        if sockets and any("Certificate Store - Polling" in l or "Certificate Mover - Got event" in l
                           for l in bench.trace_lines()):
            break
        time.sleep(0.1)
    time.sleep(2.0 * SLOWDOWN)
    normal = os.path.join(artifacts, "taskbar-tray-normal.png")
    screenshot(display, normal)
    check("the notification area was found", not any("No notification area" in l for l in bench.trace_lines()),
          "\n".join(bench.trace_lines("Taskbar")))
    # trayer's strip holds the icon: more than its one background colour.
    check("the tray shows the state icon", colours(normal, "96x32+0+0") > 3, str(colours(normal, "96x32+0+0")))
    if sockets:
        client = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        client.connect(sockets[0])
        client.send(struct.pack("<II", 16, 0))
        time.sleep(1.5 * SLOWDOWN)
        paused = os.path.join(artifacts, "taskbar-tray-paused.png")
        screenshot(display, paused)
        check("the paused icon differs from the normal one",
              subprocess.run(["compare", "-metric", "AE", "-extract", "96x32+0+0", normal, paused, "null:"],
                             capture_output=True, text=True).stderr.strip() not in ("0", ""))
        client.send(struct.pack("<II", 2, 0))
    try:
        taskbar.wait(timeout=60 * SLOWDOWN)
    except subprocess.TimeoutExpired:
        taskbar.kill()
    tray.terminate()
    tray.wait()
    check("the taskbar ended", taskbar.returncode == 0, taskbar.stderr.read())
    return check.result()


if __name__ == "__main__":
    if "DISPLAY" not in os.environ or os.environ.get("VRN_TRAY_INNER") != "1":
        os.environ["VRN_TRAY_INNER"] = "1"
        if not shutil.which("xvfb-run"):
            print("SKIPPED: xvfb-run is missing")
            sys.exit(0)
        sys.exit(subprocess.run([*xvfb_run("320x120x24"), sys.executable, *sys.argv]).returncode)
    sys.exit(main(sys.argv[1]))
