"""Firefox ESR authenticates to a TLS server with a key of the suite's
module, as a user would: our install step registers the module in the
user's Firefox profile, and a local openssl s_server demands a client
certificate from a test CA over TLS 1.2.

    check_firefox.py BUILD remote   headless: the remote token's key signs
                                    the handshake, no PIN is asked
    check_firefox.py BUILD soft     under Xvfb: Firefox asks for the soft
                                    token's PIN in its own prompt, xdotool
                                    types it (starts itself again under
                                    xvfb-run)
    check_firefox.py BUILD xdg      headless with the remote token, in the
                                    profile Firefox itself made for a new
                                    user (under ~/.config/mozilla/firefox/),
                                    Firefox started without naming it

The server's log must show the client certificate verified; the page's
picture goes to test-artifacts/."""
import os
import random
import shutil
import signal
import subprocess
import sys
import time

from desktop_session import xvfb_run
from mainbench import Bench, Checks

PRODUCT = "Varnel"
FIREFOX = "/usr/bin/firefox-esr"
PIN = "123456"
CLIENT = "Alice Browser"
# Firefox starts slowly on a loaded machine: every wait is on a condition,
# within this deadline.
DEADLINE = 240
# All waits of a run end by this time (monotonic), well inside the test's
# timeout, so Firefox and the server are always ended by the run itself.
RUN_SECONDS = 480
run_end = time.monotonic() + RUN_SECONDS

EXTENSIONS = """[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[client]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
"""

# Firefox's first-run, update and reporting machinery stays off; the
# client certificate is chosen without asking.
USER_JS = """user_pref("security.default_personal_cert", "Select Automatically");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.startup.page", 0);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.proxy.type", 0);
user_pref("security.OCSP.enabled", 0);
"""


def run(arguments, env=None, timeout=120, input=None):
    return subprocess.run(arguments, env=env, capture_output=True, text=True, timeout=timeout,
                          input=input, stdin=None if input is not None else subprocess.DEVNULL)


def wait_for(condition, deadline=DEADLINE, step=0.2):
    """Polls condition until it gives a true value or the deadline passes."""
    end = min(time.monotonic() + deadline, run_end)
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def make_keys(folder):
    """A test CA, the server's certificate for localhost and the client's."""
    extensions = os.path.join(folder, "extensions.cnf")
    with open(extensions, "w") as f:
        f.write(EXTENSIONS)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
                    "-subj", "/CN=Browser Test CA", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", path("ca.pem")],
                   check=True, capture_output=True)
    for name, subject in (("server", "/CN=localhost"), ("client", "/CN=" + CLIENT)):
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"),
                        "-subj", subject, "-out", path(name + ".csr")], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                        path("ca.key"), "-set_serial", str(random.randrange(1, 1 << 62)), "-days", "30",
                        "-extfile", extensions, "-extensions", name, "-out", path(name + ".pem")],
                       check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", path("client.pem"), "-outform", "DER", "-out", path("client.der")],
                   check=True, capture_output=True)
    for extra, out in (([], "client.key.der"), (["-pubout"], "client.pub.der")):
        subprocess.run(["openssl", "pkey", "-in", path("client.key"), *extra, "-outform", "DER", "-out", path(out)],
                       check=True, capture_output=True)
    return path


class Server:
    """openssl s_server demanding a client certificate from the test CA,
    TLS 1.2 only, on a free port of the loopback."""

    def __init__(self, keys, log):
        self.log = log
        self.output = open(log, "w")
        self.process = subprocess.Popen(
            ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", keys("server.pem"), "-key",
             keys("server.key"), "-CAfile", keys("ca.pem"), "-Verify", "1", "-tls1_2", "-www"],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True)
        self.port = wait_for(self._port, 60)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def _port(self):
        for line in self.text().splitlines():
            if line.startswith("ACCEPT ") and ":" in line:
                return int(line.rsplit(":", 1)[1])
        return None

    def verified_client(self):
        """The log shows the client's certificate (and its CA) verified."""
        lines = self.text().splitlines()
        return any(line == "depth=0 CN = " + CLIENT and i + 1 < len(lines) and lines[i + 1] == "verify return:1"
                   for i, line in enumerate(lines))

    def stop(self):
        stop_group(self.process)
        self.output.close()


def stop_group(process):
    """Ends a process we started in a session of its own, with its children."""
    if process is None or process.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=15)
            return
        except subprocess.TimeoutExpired:
            continue


def make_profile(bench, keys):
    """A Firefox profile made by certutil that trusts the test CA, listed in
    the home's profiles.ini where our install step finds it."""
    firefox = os.path.join(bench.home, ".mozilla", "firefox")
    profile = os.path.join(firefox, "t3st.default-esr")
    os.makedirs(profile)
    for arguments in (["-N", "--empty-password"], ["-A", "-n", "Browser Test CA", "-t", "C,,", "-a", "-i",
                                                   keys("ca.pem")]):
        result = run(["certutil", *arguments, "-d", "sql:" + profile])
        assert result.returncode == 0, result.stderr
    with open(os.path.join(firefox, "profiles.ini"), "w") as f:
        f.write("[Profile0]\nName=default-esr\nIsRelative=1\nPath=t3st.default-esr\nDefault=1\n\n"
                "[General]\nStartWithLastProfile=1\nVersion=2\n")
    return profile


def make_firefox_profile(bench, keys, env):
    """The profile Firefox ESR makes for a new user on its first start
    (headless), found as Firefox finds it: its installation's default in
    ~/.config/mozilla/firefox/installs.ini. It trusts the test CA."""
    first = os.path.join(bench.work, "first-start.png")
    result = run([FIREFOX, "--headless", "--screenshot", first, "about:blank"], env=dict(env, MOZ_HEADLESS="1"),
                 timeout=DEADLINE)
    root = os.path.join(bench.home, ".config", "mozilla", "firefox")
    installs = os.path.join(root, "installs.ini")
    default = None
    if os.path.exists(installs):
        for line in open(installs).read().splitlines():
            if line.startswith("Default="):
                default = line.split("=", 1)[1]
    assert default is not None, "Firefox made no profile under %s: %s" % (root, result.stdout + result.stderr)
    assert not os.path.exists(os.path.join(bench.home, ".mozilla")), "Firefox used ~/.mozilla"
    profile = os.path.join(root, default)
    added = run(["certutil", "-A", "-n", "Browser Test CA", "-t", "C,,", "-a", "-i", keys("ca.pem"), "-d",
                 "sql:" + profile])
    assert added.returncode == 0, added.stderr
    return profile


def tail(path, count=40):
    if not os.path.exists(path):
        return "(no %s)" % path
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-count:])


def screenshot_window(env, path):
    subprocess.run(["import", "-window", "root", path], env=env, check=True, capture_output=True, timeout=60)


def page_shown(env, path):
    """Takes the screen's picture; true when the top left of the page holds
    text (the prompt and a page still loading leave it blank)."""
    screenshot_window(env, path)
    light = run(["convert", path, "-crop", "600x200+0+100", "-colorspace", "Gray", "-threshold", "50%", "-format",
                 "%[fx:mean]", "info:"], env=env)
    try:
        return float(light.stdout.strip()) < 0.97
    except ValueError:
        return False


def xdotool(env, *arguments):
    return run(["xdotool", *arguments], env=env, timeout=60)


def visible_window(env, name):
    """The id of a mapped window of that name larger than a placeholder."""
    found = xdotool(env, "search", "--onlyvisible", "--name", name)
    for window in found.stdout.split():
        geometry = xdotool(env, "getwindowgeometry", window).stdout
        size = [line.split(":", 1)[1].strip() for line in geometry.splitlines() if "Geometry:" in line]
        if size and size[0] not in ("1x1", "0x0"):
            return window
    return None


def type_pin(env, server, check, prompt_picture):
    """Waits for Firefox's own password prompt and types the PIN into it;
    once more when it asks again (keystrokes sent before the field took the
    focus are lost)."""
    prompt = lambda: visible_window(env, "^Password Required")  # noqa: E731
    for attempt in range(3):
        window = wait_for(lambda: server.verified_client() or prompt())
        if attempt == 0:
            check("Firefox shows its own password prompt for the soft token", window is not None and window is not True)
            if window is not None and window is not True:
                screenshot_window(env, prompt_picture)
        if window is None or window is True:
            return
        xdotool(env, "windowfocus", "--sync", window)
        xdotool(env, "type", "--delay", "40", PIN)
        xdotool(env, "key", "Return")
        # Answered: the prompt goes away and the handshake goes on.
        wait_for(lambda: server.verified_client() or prompt() != window, 60)


def main(build, mode):
    # A test timeout's SIGTERM still ends Firefox and the server.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    check = Checks()
    for program in (FIREFOX, shutil.which("certutil"), shutil.which("pkcs11-tool")):
        if program is None or not os.path.exists(program):
            print("skipped: Firefox ESR or the NSS and OpenSC tools are missing (scripts/install-deps.sh)")
            return 0
    bench = Bench(build, module="test")
    keys = make_keys(bench.work)
    # The install folder holds the built module (and the remote token's
    # library, signed like a delivered one).
    os.remove(os.path.join(bench.lib, "vrnp11.so"))
    os.symlink(bench.module, os.path.join(bench.lib, "vrnp11.so"))
    p11_trace = os.path.join(bench.root, "pkcs11.txt")
    config = ("[Install]\nDirectory=%s/\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n[Pkcs11]\n"
              "InsertEmptySlots=0\n[Trace]\nadmin=%s\npkcs11=%s\n" % (bench.lib, bench.trace, p11_trace))
    remote_log = os.path.join(bench.root, "remote.log")
    # No crash reporter: its helper leaves Firefox's session.
    env = bench.env(MOZ_CRASHREPORTER_DISABLE="1")
    if mode in ("remote", "xdg"):
        stub = os.path.join(build, "tests", "p11", "remote", "libvrnremotestub.so")
        shutil.copy(stub, bench.lib)
        service = os.path.join(bench.root, "service")
        os.makedirs(service)
        shutil.copy(keys("client.der"), os.path.join(service, "1.der"))
        shutil.copy(keys("client.key"), os.path.join(service, "1.pem"))
        config += "[Loaded Tokens]\n1=%s;server:7;alice\n" % os.path.basename(stub)
        env.update(VRN_TEST_REMOTE_DIR=service, VRN_TEST_REMOTE_LOG=remote_log)
        slot = "500"
    else:
        config += "[Soft Tokens]\n1=%s\n" % os.path.join(bench.root, "tokens", "alice.tkn")
        slot = "100"
    bench.write_machine(config)
    if mode == "soft":
        # The first login sets the soft token's PIN; the key pair and its
        # certificate go onto the token (NSS takes a certificate for a
        # user's own by the public key of its CKA_ID while the private key
        # hides behind the login).
        for arguments in (["--write-object", keys("client.key.der"), "--type", "privkey"],
                          ["--write-object", keys("client.pub.der"), "--type", "pubkey"],
                          ["--write-object", keys("client.der"), "--type", "cert"]):
            result = run(["pkcs11-tool", "--module", bench.module, "--slot", slot, "--login", "--pin", PIN,
                          *arguments, "--id", "01", "--label", CLIENT], env=env)
            check("pkcs11-tool puts the client's %s on the soft token" % arguments[-1], result.returncode == 0,
                  result.stdout + result.stderr)
    objects = run(["pkcs11-tool", "--module", bench.module, "--slot", slot, "-O"], env=env)
    check("the token shows the client's certificate without a login",
          objects.returncode == 0 and "Certificate Object" in objects.stdout, objects.stdout + objects.stderr)

    profile = make_firefox_profile(bench, keys, env) if mode == "xdg" else make_profile(bench, keys)
    host = os.path.join(build, "tests", "main", "browsers", "vrnxbrowsers")
    result = bench.run(host, "install", env=env, timeout=180)
    check("our install step registers the module in the Firefox profile %s" % profile, result.returncode == 0,
          result.stderr + "\n".join(bench.trace_lines("Install PKCS11")))
    listed = run(["modutil", "-dbdir", "sql:" + profile, "-list", PRODUCT], env=env)
    check("modutil lists the module with the friendly flag",
          listed.returncode == 0 and "Library file: %s" % os.path.join(bench.lib, "vrnp11.so") in listed.stdout
          and "Default Mechanism Flags: FRIENDLY" in listed.stdout, listed.stdout + listed.stderr)
    tokens = run(["certutil", "-U", "-d", "sql:" + profile], env=env)
    check("certutil -U lists the token alice", tokens.returncode == 0 and "token: alice" in tokens.stdout,
          tokens.stdout + tokens.stderr)
    pin_file = os.path.join(bench.root, "pin.txt")
    with open(pin_file, "w") as f:
        f.write(PIN + "\n")
    certificates = run(["certutil", "-L", "-d", "sql:" + profile, "-h", "alice", "-f", pin_file], env=env)
    check("certutil -L -h alice lists the token's certificate",
          certificates.returncode == 0 and "alice:%s" % CLIENT in certificates.stdout,
          certificates.stdout + certificates.stderr)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write(USER_JS)

    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    picture = os.path.join(bench.root, "firefox-%s.png" % mode)
    server = Server(keys, os.path.join(bench.root, "s_server.log"))
    firefox = None
    firefox_log = os.path.join(bench.root, "firefox.log")
    try:
        check("s_server listens", server.port is not None, server.text())
        url = "https://localhost:%d/" % (server.port or 0)
        # Started as a user starts it: Firefox finds the profile it made.
        arguments = [FIREFOX, "-no-remote"] if mode == "xdg" else [FIREFOX, "-profile", profile, "-no-remote"]
        if mode in ("remote", "xdg"):
            env.update(MOZ_HEADLESS="1")
            arguments += ["--headless", "--window-size", "1024,1400", "--screenshot", picture, url]
        else:
            env.update(DISPLAY=os.environ["DISPLAY"], XAUTHORITY=os.environ.get("XAUTHORITY", ""))
            arguments += [url]
        with open(firefox_log, "w") as output:
            firefox = subprocess.Popen(arguments, env=env, cwd=bench.work, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        if mode == "soft":
            type_pin(env, server, check, os.path.join(artifacts, "firefox-soft-prompt.png"))
        verified = wait_for(server.verified_client)
        check("the server verified the client certificate of %s" % CLIENT, verified,
              server.text() + "\nFirefox:\n" + tail(firefox_log) + "\nmodule:\n" + tail(p11_trace))
        if mode in ("remote", "xdg"):
            try:
                firefox.wait(timeout=max(1, run_end - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            signs = [line for line in open(remote_log).read().splitlines()] if os.path.exists(remote_log) else []
            check("the remote service signed the handshake with the client's key",
                  any(line.startswith("sign 1 ") for line in signs), "\n".join(signs))
            with open(p11_trace, errors="replace") as f:
                logins = [line for line in f if "C_Login" in line]
            check("Firefox never logged in to the remote token (no PIN)", logins == [], "".join(logins))
        else:
            # The page is in once the server's text shows at its top left
            # (the window's title stays Firefox's own: the page has none).
            wait_for(lambda: page_shown(env, picture), 60, step=0.5)
        check("the page's picture was taken", os.path.exists(picture) and os.path.getsize(picture) > 0,
              tail(firefox_log))
        if os.path.exists(picture):
            shutil.copy(picture, os.path.join(artifacts, os.path.basename(picture)))
    finally:
        stop_group(firefox)
        server.stop()
    return check.result()


if __name__ == "__main__":
    if sys.argv[2] == "soft" and os.environ.get("VRN_FIREFOX_INNER") != "1":
        os.environ["VRN_FIREFOX_INNER"] = "1"
        if not shutil.which("xvfb-run") or not shutil.which("xdotool") or not shutil.which("import"):
            print("skipped: xvfb-run, xdotool or ImageMagick's import is missing")
            sys.exit(0)
        sys.exit(subprocess.run([*xvfb_run("1280x1024x24"), sys.executable, *sys.argv]).returncode)
    sys.exit(main(sys.argv[1], sys.argv[2]))
