"""The shipped vrn.so's windows on a real X display, as a screen reader and a
user see them: under Xvfb in a D-Bus session of its own with the desktop's
accessibility bus (at-spi2-core), the host program vrn opens the enter-PIN
dialog ("-enterpin 100" on a fresh soft token), the select-certificate
dialog ("-selectcert"), the About box ("-about") and the setup wizard
("-install"). Read over AT-SPI (pyatspi), the PIN field, the certificate
list and every button have a name; the About box shows the product's logo
in its top right corner and the wizard its banner at the right of the header
band, pixel for pixel as tools/make_logo.py drew it (screenshots in
test-artifacts/). The wizard's page is named by the title its header band
shows and holds its radio buttons. The administration program (vrnxadm,
over an install folder of links into the build) opens in the middle of the
1024 x 768 screen with the product's icon, its slot list, certificate table,
status bar and split pane named, and no horizontal scroll bar in its view;
its settings sheet's drop-down list is named by its caption. Each window is
closed through its Cancel or OK button's AT-SPI action, as an assistive tool
would press it.

    check_shipped_dialogs.py BUILD     (starts itself again in a D-Bus
                                        session under xvfb-run)

Skips (exit 77) only when the session or the accessibility bus cannot start.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

from desktop_session import xvfb_run
from mainbench import Bench, Checks

# English texts, so that the buttons are pressed by their names.
CONFIG = "[Language]\nCurrent=English (United States)\n[Soft Tokens]\n1={root}/tokens/a11y.tkn\n"
SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1
SKIP = 77


def logo_pixels(build):
    """The logo the build drew: width, height and rows of RGB triples, top
    row first."""
    data = open(os.path.join(build, "logo", "bitmap", "133.bmp"), "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert bits == 24 and height > 0
    stride = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(height):
        line = data[offset + (height - 1 - y) * stride:][:width * 3]
        rows.append([(line[x * 3 + 2], line[x * 3 + 1], line[x * 3]) for x in range(width)])
    return width, height, rows


def screen_part(shot, x, y, width, height):
    raw = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", "-depth", "8",
                          "rgb:-"], capture_output=True, timeout=30).stdout
    if len(raw) != width * height * 3:
        return None
    return [[tuple(raw[(r * width + c) * 3:(r * width + c) * 3 + 3]) for c in range(width)] for r in range(height)]


def logo_mismatches(build, shot, x, y, white_shows_through):
    """How many pixels of the logo at (x, y) differ from the file: its white
    is whatever lies beneath when white_shows_through, else white."""
    width, height, rows = logo_pixels(build)
    seen = screen_part(shot, x, y, width, height)
    if seen is None:
        return -1
    wrong = 0
    for r in range(height):
        for c in range(width):
            own = rows[r][c]
            if own == (255, 255, 255) and white_shows_through:
                continue
            wrong += seen[r][c] != own
    return wrong


class Desktop:
    """The accessibility bus as a screen reader reads it."""

    def __init__(self, pyatspi):
        self.pyatspi = pyatspi
        self.desktop = pyatspi.Registry.getDesktop(0)

    def window_of(self, pid, timeout):
        """The first showing dialog or frame of the process."""
        end = time.time() + timeout
        while time.time() < end:
            for app in self.children(self.desktop):
                try:
                    if app.get_process_id() != pid:
                        continue
                except Exception:
                    continue
                for window in self.children(app):
                    if window.getRole() in (self.pyatspi.ROLE_DIALOG, self.pyatspi.ROLE_FRAME) and \
                            window.getState().contains(self.pyatspi.STATE_SHOWING):
                        return window
            time.sleep(0.2)
        return None

    @staticmethod
    def children(node):
        try:
            return [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            return []

    def controls(self, window):
        """Every showing control below the window: (role name, name, object)."""
        found, stack = [], [window]
        while stack:
            node = stack.pop()
            for child in self.children(node):
                if child is None:
                    continue
                if child.getState().contains(self.pyatspi.STATE_SHOWING):
                    found.append((child.getRoleName(), child.name, child))
                stack.append(child)
        return found

    def press(self, window, name):
        for role, shown, node in self.controls(window):
            if role == "push button" and shown == name:
                action = node.queryAction()
                action.doAction(0)
                return True
        return False

    def extents(self, window):
        box = window.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height


def screenshot(desktop, window, bench, artifacts, picture):
    """The screen in the bench's folder, the window alone in test-artifacts/."""
    shot = os.path.join(bench.root, picture + "-screen.png")
    subprocess.run(["import", "-window", "root", shot], check=True, timeout=30)
    x, y, width, height = desktop.extents(window)
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                    os.path.join(artifacts, picture + ".png")], check=True, timeout=30)
    return shot


def start_program(bench, program, *arguments):
    env = bench.env(DISPLAY=os.environ["DISPLAY"], QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    for name in ("XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return subprocess.Popen([program, *arguments], env=env, cwd=bench.work, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def start(bench, *arguments):
    return start_program(bench, bench.vrn, *arguments)


def finish(process):
    try:
        process.wait(timeout=30 * SLOWDOWN)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return process.returncode


def named_controls(check, desktop, window, what, roles):
    controls = desktop.controls(window)
    for role in roles:
        hits = [c for c in controls if c[0] == role]
        check("%s: there is a %s" % (what, role), hits != [], str([(c[0], c[1]) for c in controls]))
        for _, name, _ in hits:
            check("%s: the %s has a name (%r)" % (what, role, name), name.strip() != "")
    buttons = [c for c in controls if c[0] == "push button"]
    check("%s: buttons are there" % what, buttons != [], str([(c[0], c[1]) for c in controls]))
    for _, name, _ in buttons:
        check("%s: the button %r has a name" % (what, name), name.strip() != "")
    return controls


def check_pin_and_certificate_dialogs(check, desktop, bench, artifacts):
    cases = (("the enter-PIN dialog", ("-enterpin", "100"), ["password text"], "DlgEnterPin", "shipped-enterpin"),
             ("the select-certificate dialog", ("-selectcert",), ["list"], "DlgSelectCert", "shipped-selectcert"))
    for what, arguments, roles, traced, picture in cases:
        bench.clear_trace()
        process = start(bench, *arguments)
        window = desktop.window_of(process.pid, 30 * SLOWDOWN)
        check("%s came up on the accessibility bus" % what, window is not None,
              "\n".join(bench.trace_lines("Dlg") + bench.trace_lines("Dialog")))
        if window is None:
            process.kill()
            finish(process)
            continue
        time.sleep(0.5 * SLOWDOWN)
        screenshot(desktop, window, bench, artifacts, picture)
        check("%s: the window has a name (%r)" % (what, window.name), window.name.strip() != "")
        named_controls(check, desktop, window, what, roles)
        check("%s: Cancel is pressed through its action" % what, desktop.press(window, "Cancel"))
        finish(process)
        check("%s: it ended as cancelled" % what, "%s ... CANCEL" % traced in bench.trace_lines(),
              "\n".join(bench.trace_lines(traced)))


def check_logo(check, desktop, bench, artifacts, build):
    # About: the logo 5 pixels from the top and the right edge, its white the
    # dialog's. The wizard: the banner at the band's right edge, on white.
    width, height, _ = logo_pixels(build)
    cases = (("the About box", ("-about",), "OK", "shipped-about", lambda x, y, w, h: (x + w - 5 - width, y + 5), True),
             ("the setup wizard", ("-install",), "Cancel", "shipped-wizard", lambda x, y, w, h: (x + w - width, y),
              False))
    for what, arguments, close, picture, place, through in cases:
        process = start(bench, *arguments)
        window = desktop.window_of(process.pid, 30 * SLOWDOWN)
        check("%s came up" % what, window is not None, "\n".join(bench.trace_lines()[-20:]))
        if window is None:
            process.kill()
            finish(process)
            continue
        time.sleep(0.7 * SLOWDOWN)
        shot = screenshot(desktop, window, bench, artifacts, picture)
        x, y = place(*desktop.extents(window))
        wrong = logo_mismatches(build, shot, x, y, through)
        check("%s shows the product's logo at (%d, %d) as drawn (%d pixels differ)" % (what, x, y, wrong), wrong == 0)
        named_controls(check, desktop, window, what, [])
        check("%s: %s is pressed through its action" % (what, close), desktop.press(window, close))
        finish(process)


def check_wizard_pages(check, desktop, bench):
    """The setup wizard's page (and the radio buttons it groups) is named by
    the title its header band shows."""
    process = start(bench, "-install")
    window = desktop.window_of(process.pid, 30 * SLOWDOWN)
    check("the setup wizard came up for its pages", window is not None)
    if window is None:
        process.kill()
        finish(process)
        return
    time.sleep(0.5 * SLOWDOWN)
    controls = desktop.controls(window)
    radios = [c for c in controls if c[0] == "radio button"]
    check("the wizard's language page shows radio buttons", radios != [], str([(c[0], c[1]) for c in controls]))
    # The first page: the maintenance page, titled with the wizard's caption,
    # where a suite is installed (the bench's), else the language page.
    titles = (window.name, "Language")
    pages = [c for c in controls if c[0] in ("dialog", "panel", "filler") and c[1] in titles]
    check("the wizard's page is named by its title %r" % (titles,), pages != [],
          str([(c[0], c[1]) for c in controls]))
    if pages:
        inside = [c for c in desktop.controls(pages[0][2]) if c[0] == "radio button"]
        check("the page named %r holds the radio buttons" % pages[0][1], len(inside) == len(radios),
              "%d of %d" % (len(inside), len(radios)))
    check("the wizard: Cancel is pressed through its action", desktop.press(window, "Cancel"))
    finish(process)


def admin_folder(bench, build):
    """An install folder as setup lays it out, of links into the build: the
    host program (the product's icons), the main library and the module."""
    folder = os.path.join(bench.root, "install")
    os.makedirs(folder, exist_ok=True)
    for name, target in (("vrn", "main/vrn"), ("vrn.so", "main/vrn.so"), ("vrnp11.so", "p11/vrnp11.so")):
        os.symlink(os.path.join(build, target), os.path.join(folder, name))
    with open(bench.machine_file()) as f:
        text = f.read()
    with open(bench.machine_file(), "w") as f:
        f.write(text.replace("[Install]\nDirectory=%s/" % os.path.dirname(bench.module),
                             "[Install]\nDirectory=%s/" % folder))


def start_admin(bench, build, *arguments):
    return start_program(bench, os.path.join(build, "admin", "vrnxadm"), *arguments)


def window_icon(title):
    ids = subprocess.run(["xdotool", "search", "--name", title], capture_output=True, text=True, timeout=30)
    for window in ids.stdout.split():
        icon = subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], capture_output=True, text=True,
                              timeout=30).stdout
        if "=" in icon:
            return True
    return False


def check_admin(check, desktop, bench, build, artifacts):
    """The administration program's main window on a 1024 x 768 screen: on
    its first start in the middle, the product's icon, its parts named; the
    settings sheet's drop-down lists named by their labels."""
    admin_folder(bench, build)
    process = start_admin(bench, build)
    window = desktop.window_of(process.pid, 30 * SLOWDOWN)
    check("the administration program came up", window is not None, "\n".join(bench.trace_lines()[-20:]))
    if window is not None:
        time.sleep(1.0 * SLOWDOWN)
        screenshot(desktop, window, bench, artifacts, "shipped-admin")
        x, y, width, height = desktop.extents(window)
        check("the window fits the screen (%d,%d %dx%d)" % (x, y, width, height),
              x >= 0 and y >= 0 and x + width <= 1024 and y + height <= 768)
        check("the window is in the middle of the screen (%d,%d %dx%d)" % (x, y, width, height),
              abs(x + width / 2 - 512) <= 30 and abs(y + height / 2 - 384) <= 40)
        check("the window carries the product's icon", window_icon("Administration - Varnel"))
        controls = desktop.controls(window)
        shown = str([(c[0], c[1]) for c in controls])
        for role, name in (("list", "Tokens"), ("status bar", "Status"), ("split pane", "Administration")):
            check("the %s is named %r" % (role, name), any(c[0] == role and c[1] == name for c in controls),
                  shown)
        # The soft token of the bench is shown first: its certificates.
        check("the certificate table is named 'Certificates'",
              any(c[1] == "Certificates" and c[0] in ("tree table", "table", "tree") for c in controls), shown)
        # A horizontal bar is wider than tall; the view lies right of the
        # slot list.
        bars = [desktop.extents(c[2]) for c in controls if c[0] == "scroll bar"]
        cut = [b for b in bars if b[2] > b[3] and b[0] > x + 150]
        check("no horizontal scroll bar shows in the token view", cut == [], str(bars))
    process.kill()
    finish(process)

    process = start_admin(bench, build, "-settings")
    window = desktop.window_of(process.pid, 30 * SLOWDOWN)
    check("the settings sheet came up", window is not None, "\n".join(bench.trace_lines()[-20:]))
    if window is not None:
        time.sleep(0.5 * SLOWDOWN)
        screenshot(desktop, window, bench, artifacts, "shipped-settings")
        combos = [c for c in desktop.controls(window) if c[0] == "combo box"]
        check("the settings sheet's language list is named by its caption",
              [c[1] for c in combos] == ["Language"], str([(c[0], c[1]) for c in combos]))
        check("the settings sheet: Cancel is pressed through its action", desktop.press(window, "Cancel"))
    finish(process)


def main(build):
    try:
        import pyatspi
    except ImportError as missing:
        print("FAILED: pyatspi is missing (python3-pyatspi, scripts/packages.d/desktop.txt): %s" % missing)
        return 1
    # The accessibility bus starts on the session bus's demand.
    bus = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                          "org.a11y.Bus.GetAddress"], capture_output=True, text=True, timeout=60)
    if bus.returncode != 0 or "string" not in bus.stdout:
        print("SKIPPED: the accessibility bus did not start: %s" % (bus.stderr.strip() or bus.stdout.strip()))
        return SKIP
    desktop = Desktop(pyatspi)
    check = Checks()
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    bench = Bench(build, config=CONFIG)
    check_pin_and_certificate_dialogs(check, desktop, bench, artifacts)
    check_logo(check, desktop, bench, artifacts, build)
    check_wizard_pages(check, desktop, bench)
    check_admin(check, desktop, bench, build, artifacts)
    return check.result()


if __name__ == "__main__":
    if os.environ.get("VRN_A11Y_INNER") != "1":
        os.environ["VRN_A11Y_INNER"] = "1"
        for tool in ("dbus-run-session", "dbus-send", "xvfb-run", "import"):
            if not shutil.which(tool):
                print("SKIPPED: %s is missing, so no session with an accessibility bus starts" % tool)
                sys.exit(SKIP)
        sys.exit(subprocess.run(["dbus-run-session", "--", *xvfb_run("1024x768x24"), sys.executable,
                                 *sys.argv]).returncode)
    sys.exit(main(sys.argv[1]))
