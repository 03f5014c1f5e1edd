"""The taskbar process as a user runs it: `vrn` with an empty command line
over the real module with a soft token that holds an end-entity and an
issuing CA certificate made by openssl. A client of the taskbar channel
sends the codes; the store files, the traces and a second start are the
judges; a sender of another uid is refused. With --card, under the card
bench: the writable card's certificates (an end-entity certificate of the
card's key and its issuing CA, written through the module) moved while the
card is in and out of the reader, with and without KeepCertificates.
As root, the private folder's name in the shared temporary folder taken
first by nobody (through setpriv) does not stop the taskbar: it listens in
a folder of its own under the user's secret name, which a second start
finds too.

    check_taskbar.py BUILD [--card]
"""
import glob
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

from mainbench import Bench, Checks, tool_slots

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1
PIN = "12345678"


def sh(command, cwd):
    subprocess.run(command, shell=True, check=True, cwd=cwd, capture_output=True)


def make_certificates(folder, ee_key=None):
    """A root, an issuing CA and an end-entity certificate of a new key (or
    of the key file given); their SHA-1 thumbprints as openssl gives them."""
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj /CN=Root -days 30 -out root.pem "
       "-addext basicConstraints=critical,CA:TRUE", folder)
    sh("openssl req -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=Issuing -out ca.csr", folder)
    sh("printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext; openssl x509 -req -in ca.csr -CA root.pem "
       "-CAkey root.key -CAcreateserial -days 30 -extfile ca.ext -out ca.pem", folder)
    if ee_key:
        sh("openssl req -new -key %s -subj /CN=Alice -out ee.csr" % ee_key, folder)
    else:
        sh("openssl req -newkey rsa:2048 -nodes -keyout ee.key -subj /CN=Alice -out ee.csr", folder)
    sh("printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n' > ee.ext;"
       " openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile ee.ext"
       " -out ee.pem", folder)
    prints = {}
    for name in ("ee", "ca"):
        sh("openssl x509 -in %s.pem -outform DER -out %s.der" % (name, name), folder)
        out = subprocess.run(["openssl", "x509", "-in", name + ".pem", "-noout", "-fingerprint", "-sha1"],
                             cwd=folder, capture_output=True, text=True, check=True).stdout
        prints[name] = out.strip().split("=", 1)[1].replace(":", "")
    return prints


class Taskbar:
    def __init__(self, bench):
        self.bench = bench
        self.process = subprocess.Popen([bench.vrn], env=bench.env(), cwd=bench.work, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.socket_path = None
        for _ in range(200 * SLOWDOWN):
            found = glob.glob(os.path.join(bench.tmp, "vrn-*", "taskbar-*.sock"))
            if found:
                self.socket_path = found[0]
                break
            time.sleep(0.05)

    def send(self, code, parameter=0):
        client = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        client.connect(self.socket_path)
        client.send(struct.pack("<II", code, parameter))
        client.close()

    def wait(self, timeout=60):
        try:
            self.process.wait(timeout=timeout * SLOWDOWN)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode


def store(bench, name):
    folder = os.path.join(bench.home, ".local", "share", "vrn", "certstores", name)
    return sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(folder, "*.cer")))


def props(bench, name, thumbprint):
    path = os.path.join(bench.home, ".local", "share", "vrn", "certstores", name, thumbprint + ".props")
    return dict(line.split("=", 1) for line in open(path).read().splitlines() if "=" in line)


def until(condition, timeout=20):
    end = time.time() + timeout * SLOWDOWN
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def traced(bench, text):
    return any(text in line for line in bench.trace_lines())


def main(build):
    check = Checks()
    # The first line goes on with the bench's [Trace] section.
    bench = Bench(build, config="pkcs11={root}/p11.txt\n[Soft Tokens]\n1={root}/tokens/t.tkn\n"
                                "[Custom Links]\nManual={root}/manual.txt\n")
    prints = make_certificates(bench.root)
    with open(os.path.join(bench.root, "manual.txt"), "w") as f:
        f.write("the manual\n")
    for name, key_id, label in (("ee", "01", "Alice"), ("ca", "02", "Issuing")):
        tool = bench.pkcs11_tool("--login", "--pin", PIN, "--write-object", os.path.join(bench.root, name + ".der"),
                                 "--type", "cert", "--id", key_id, "--label", label)
        check("the soft token takes the " + name + " certificate", tool.returncode == 0, tool.stderr)

    taskbar = Taskbar(bench)
    check("the taskbar listens on its channel", taskbar.socket_path is not None, "\n".join(bench.trace_lines()))
    if taskbar.socket_path is None:
        taskbar.process.kill()
        return check.result()
    ee, ca = prints["ee"], prints["ca"]
    check("MY holds the end-entity certificate", until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))
    check("CA holds the issuing certificate and ROOT nothing",
          until(lambda: store(bench, "CA") == [ca]) and store(bench, "ROOT") == [], str(store(bench, "CA")))
    record = props(bench, "MY", ee)
    check("the container is the thumbprint and the slot, the provider the suite's",
          record.get("Container") == ee + " (100)" and record.get("KeyProvider") == "Varnel - CSP"
          and record.get("FriendlyName") == "Alice", str(record))

    # A second start finds the running one and ends at once.
    second = bench.run(bench.vrn, timeout=30 * SLOWDOWN)
    check("a second vrn exits 0 while the taskbar runs", second.returncode == 0, second.stderr)

    taskbar.send(19)
    taskbar.send(20)
    taskbar.send(0x77, 5)
    check("hide, show and an unknown code are traced",
          until(lambda: traced(bench, "Taskbar - Unknown command 0x00000077 (0x00000005)"))
          and traced(bench, "Taskbar - Hide icon") and traced(bench, "Taskbar - Show icon"),
          "\n".join(bench.trace_lines("Taskbar")))

    # A sender of another user: through setpriv it cannot even reach the
    # private folder; with a connection made before the uid changes, the
    # taskbar drops what it sends.
    client = "import socket,struct,sys; s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); s.connect(sys.argv[1]);" \
             " s.send(struct.pack('<II',2,0))"
    other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                            client, taskbar.socket_path], capture_output=True, text=True)
    check("setpriv's sender under another uid cannot reach the channel", other.returncode != 0, other.stderr)
    if os.geteuid() == 0:
        pid = os.fork()
        if pid == 0:
            sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sender.connect(taskbar.socket_path)
            os.setgid(65534)
            os.setuid(65534)
            sender.send(struct.pack("<II", 2, 0))
            os._exit(0)
        os.waitpid(pid, 0)
        time.sleep(1.0 * SLOWDOWN)
        check("an exit sent under another uid is refused", taskbar.process.poll() is None)

    taskbar.send(21 | 1 << 8)
    check("a custom link is opened in the process without deleting it",
          until(lambda: traced(bench, "Admin - Command: '-viewnodelete ")) and
          os.path.exists(os.path.join(bench.root, "manual.txt")), "\n".join(bench.trace_lines("Admin - Command")))

    # Pause empties MY of the suite's certificates; refresh waits for continue.
    taskbar.send(16)
    check("pause empties MY", until(lambda: store(bench, "MY") == []), str(store(bench, "MY")))
    bench.clear_trace()
    taskbar.send(9, 1)
    time.sleep(1.5 * SLOWDOWN)
    check("refresh does nothing while paused", not traced(bench, "Taskbar - Reinitialize ...")
          and store(bench, "MY") == [], "\n".join(bench.trace_lines("Taskbar")))
    taskbar.send(16)
    check("continue brings the certificate back", until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))
    taskbar.send(9, 1)
    check("a refresh reinitialises", until(lambda: traced(bench, "Taskbar - Reinitialize ... done")),
          "\n".join(bench.trace_lines("Taskbar")))
    check("the refresh keeps the copies", until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))

    # Fifty refreshes in a row and a command behind them: the refreshes that
    # wait behind one another make one round, so the command waits for at
    # most two (the one under way and the merged one). The sender blocks
    # while the channel's queue is full, so none is lost.
    bench.clear_trace()
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sender.connect(taskbar.socket_path)
    for _ in range(50):
        sender.send(struct.pack("<II", 9, 1))
    sender.send(struct.pack("<II", 19, 0))
    sender.close()
    handled = until(lambda: traced(bench, "Taskbar - Hide icon"), timeout=60)
    lines = bench.trace_lines("Taskbar")
    before = lines[:next((i for i, line in enumerate(lines) if line == "Taskbar - Hide icon"), len(lines))]
    rounds = before.count("Taskbar - Reinitialize ...")
    check("50 refresh datagrams then a command: the command is handled within two refresh rounds",
          handled and rounds <= 2, "%d rounds first\n%s" % (rounds, "\n".join(lines[:40])))
    taskbar.send(20)
    check("the refreshes end with the certificate copied", until(lambda: traced(bench, "Taskbar - Show icon"))
          and until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))

    # Exit: MY is emptied, CA keeps its copy, and the mover and the plug-in
    # object's thread stop before the module is finalised.
    bench.clear_trace()
    taskbar.send(2)
    code = taskbar.wait()
    check("exit ends the taskbar", code == 0, taskbar.process.stderr.read() if taskbar.process.stderr else "")
    check("exit empties MY and CA keeps its copy", store(bench, "MY") == [] and store(bench, "CA") == [ca],
          str(store(bench, "MY")))
    lines = bench.trace_lines()
    order = ["Taskbar - Shutdown ...", "Certificate Store - Polling stopped", "Plg - Event thread stopped",
             "Taskbar - Shutdown ... done"]
    at = [next((i for i, line in enumerate(lines) if line.startswith(text)), -1) for text in order]
    check("the shutdown stops the mover, then the plug-in object's thread", -1 not in at and at == sorted(at),
          "\n".join(lines[-40:]))
    module = [line for line in open(os.path.join(bench.root, "p11.txt"), errors="replace")]
    calls = [i for i, line in enumerate(module) if "C_" in line and "C_Finalize" not in line]
    finals = [i for i, line in enumerate(module) if "C_Finalize" in line]
    check("the module is finalised after the last call of the others", finals and calls and finals[-1] > calls[-1],
          "".join(module[-30:]))

    # The end of the session: SIGTERM ends it the same way.
    taskbar = Taskbar(bench)
    check("MY is filled again", until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))
    taskbar.process.send_signal(signal.SIGTERM)
    code = taskbar.wait()
    check("SIGTERM ends the session", code == 0 and traced(bench, "Taskbar - End of session (signal 15)"),
          "\n".join(bench.trace_lines("Taskbar")))
    check("SIGTERM empties MY", store(bench, "MY") == [], str(store(bench, "MY")))

    # The token deleted while the taskbar runs: the refresh its helpers post
    # takes the MY copy; CA keeps its own.
    taskbar = Taskbar(bench)
    check("MY is filled once more", until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))
    os.remove(os.path.join(bench.root, "tokens", "t.tkn"))
    os.makedirs(os.path.dirname(bench.user_file()), exist_ok=True)
    with open(bench.user_file(), "w") as f:
        f.write("[Soft Tokens]\n1=\n")
    taskbar.send(9, 0)
    check("deleting the token removes its MY copy", until(lambda: store(bench, "MY") == []), str(store(bench, "MY")))
    check("the CA copy stays", store(bench, "CA") == [ca], str(store(bench, "CA")))
    taskbar.send(2)
    taskbar.wait()
    check_squatted_folder(check, build)
    return check.result()


def check_squatted_folder(check, build):
    if os.geteuid() != 0:
        check("a squatted private folder needs root to squat as another user (skipped)", True)
        return
    bench = Bench(build, config="pkcs11={root}/p11.txt\n")
    # The shared temporary folder, as /tmp is; nobody takes our name first.
    os.chmod(bench.root, 0o755)
    os.chmod(bench.tmp, 0o1777)
    squatted = os.path.join(bench.tmp, "vrn-%d" % os.geteuid())
    made = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                           "mkdir -m 0777 '%s' && chmod 0777 '%s'" % (squatted, squatted)],
                          capture_output=True, text=True)
    check("nobody made the private folder's name first", made.returncode == 0 and
          os.stat(squatted).st_uid == 65534, made.stderr)
    taskbar = Taskbar(bench)
    check("the taskbar starts all the same", taskbar.socket_path is not None, "\n".join(bench.trace_lines()))
    if taskbar.socket_path is None:
        taskbar.process.kill()
        taskbar.process.wait()
        return
    folder = os.path.dirname(taskbar.socket_path)
    info = os.lstat(folder)
    check("it listens in a private folder of its own under another name",
          folder != squatted and os.path.basename(folder).startswith("vrn-%d-" % os.geteuid()) and
          info.st_uid == os.geteuid() and info.st_mode & 0o777 == 0o700, folder)
    check("the squatted folder is left as it was, empty",
          os.stat(squatted).st_uid == 65534 and os.listdir(squatted) == [], str(os.listdir(squatted)))
    second = bench.run(bench.vrn, timeout=30 * SLOWDOWN)
    check("a second vrn finds the running one there", second.returncode == 0 and taskbar.process.poll() is None,
          second.stderr)
    taskbar.send(2)
    check("exit ends it", taskbar.wait() == 0)
    # A cleaner removes that folder and nobody makes its name first: the
    # next taskbar chooses a new name and says so.
    shutil.rmtree(folder)
    made = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                           "mkdir -m 0777 '%s' && chmod 0777 '%s'" % (folder, folder)],
                          capture_output=True, text=True)
    check("nobody made the secret name first", made.returncode == 0 and os.stat(folder).st_uid == 65534,
          made.stderr)
    taskbar = Taskbar(bench)
    renamed = os.path.dirname(taskbar.socket_path) if taskbar.socket_path is not None else ""
    info = os.lstat(renamed) if renamed else None
    check("the next taskbar listens in a private folder under a new name",
          renamed not in ("", folder) and os.path.basename(renamed).startswith("vrn-%d-" % os.geteuid()) and
          info.st_uid == os.geteuid() and info.st_mode & 0o777 == 0o700, renamed)
    line = "Helper - Private temporary folder '%s' taken, a new key chosen: '%s/' used" % (folder, renamed)
    check("the new name is traced", any(line in text for text in bench.trace_lines()),
          "\n".join(bench.trace_lines()[-20:]))
    if taskbar.socket_path is None:
        taskbar.process.kill()
        taskbar.process.wait()
        return
    taskbar.send(2)
    check("exit ends that one too", taskbar.wait() == 0)


def main_card(build):
    check = Checks()
    bench = Bench(build, readers=True)
    sim = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim")
    fixtures = os.path.join(sim, "fixtures")
    image = os.path.join(sim, "cards", "setcos441.json")
    prints = make_certificates(bench.root, ee_key=os.path.join(fixtures, "rsa1024", "key.pem"))
    ee, ca = prints["ee"], prints["ca"]
    for name, key_id, label in (("ee", "46", "Alice"), ("ca", "47", "Issuing")):
        tool = bench.pkcs11_tool("--login", "--pin", "1234", "--write-object", os.path.join(bench.root, name + ".der"),
                                 "--type", "cert", "--id", key_id, "--label", label)
        check("the card takes the " + name + " certificate", tool.returncode == 0, tool.stderr)
    listed = tool_slots(bench.pkcs11_tool("-L").stdout)
    card_slots = [s["id"] for s in listed if s.get("token label", "").startswith("Simulated")]
    check("the card is in a reader slot", len(card_slots) == 1 and card_slots[0] < 100, str(listed))
    if len(card_slots) != 1:
        return check.result()
    slot = card_slots[0]

    def simctl(*arguments):
        result = subprocess.run(["simctl", *arguments], capture_output=True, text=True, timeout=60)
        check("simctl " + " ".join(arguments), result.returncode == 0, result.stderr)

    def events():
        return len([line for line in bench.trace_lines("Certificate Mover - Got event")])

    def round_after_removal():
        """Until the mover's round for the removal is over: a card going into
        the second reader makes the next round, which starts only then. That
        card's own certificate is a self-signed root: without a user to ask
        it never enters ROOT."""
        seen = events()
        simctl("remove")
        check("the removal is an event", until(lambda: events() > seen), "\n".join(bench.trace_lines("Certificate")))
        seen = events()
        simctl("--slot", "1", "insert", image)
        check("the next round starts", until(lambda: events() > seen), "\n".join(bench.trace_lines("Certificate")))
        simctl("--slot", "1", "remove")

    taskbar = Taskbar(bench)
    check("the taskbar listens on its channel", taskbar.socket_path is not None, "\n".join(bench.trace_lines()))
    if taskbar.socket_path is None:
        taskbar.process.kill()
        return check.result()
    check("MY holds the card's end-entity certificate", until(lambda: store(bench, "MY") == [ee]),
          str(store(bench, "MY")))
    check("CA holds the issuing certificate and ROOT nothing, the card's own root refused",
          until(lambda: store(bench, "CA") == [ca]) and store(bench, "ROOT") == [],
          str(store(bench, "CA")) + str(store(bench, "ROOT")))
    record = props(bench, "MY", ee)
    check("the container is the thumbprint and the reader's slot, the provider the suite's",
          record.get("Container") == "%s (%d)" % (ee, slot) and record.get("KeyProvider") == "Varnel - CSP"
          and record.get("FriendlyName") == "Alice", str(record))
    simctl("remove")
    check("taking the card out removes its MY copy", until(lambda: store(bench, "MY") == []),
          str(store(bench, "MY")))
    check("the CA copy stays", store(bench, "CA") == [ca], str(store(bench, "CA")))
    simctl("insert")
    check("the card back in brings it back", until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))
    taskbar.send(2)
    check("exit ends the taskbar", taskbar.wait() == 0)
    check("exit empties MY", store(bench, "MY") == [], str(store(bench, "MY")))

    # KeepCertificates: the copy survives the card's going, not an exit.
    os.makedirs(os.path.dirname(bench.user_file()), exist_ok=True)
    with open(bench.user_file(), "w") as f:
        f.write("[CSP]\nKeepCertificates=1\n")
    taskbar = Taskbar(bench)
    check("MY is filled again", until(lambda: store(bench, "MY") == [ee]), str(store(bench, "MY")))
    round_after_removal()
    check("with KeepCertificates=1 the copy stays when the card goes", store(bench, "MY") == [ee],
          str(store(bench, "MY")))
    taskbar.send(2)
    check("exit ends the taskbar again", taskbar.wait() == 0)
    check("exit empties MY whatever KeepCertificates says", store(bench, "MY") == [], str(store(bench, "MY")))
    return check.result()


if __name__ == "__main__":
    if "--card" in sys.argv[2:]:
        sys.exit(main_card(sys.argv[1]))
    sys.exit(main(sys.argv[1]))
