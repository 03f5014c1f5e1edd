"""Two harness runs at once do not disturb each other, a pcscd outside
them, or the vpcd port of the machine's own network."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
HARNESS = os.path.join(os.path.dirname(HERE), "harness")
sys.path.insert(0, HERE)
from bench import check, finish  # noqa: E402


def pcscd_pids(parent=None):
    """pcscd processes of the machine's own mount namespace (the ones of
    harness runs live in namespaces of their own), or children of parent."""
    words = ["-P", str(parent)] if parent else []
    out = subprocess.run(["pgrep", "-x", "pcscd", *words], capture_output=True, text=True)
    pids = set(out.stdout.split())
    if parent:
        return pids
    own = os.readlink("/proc/self/ns/mnt")
    return {p for p in pids if os.path.exists(f"/proc/{p}/ns/mnt")
            and os.readlink(f"/proc/{p}/ns/mnt") == own}


work = tempfile.mkdtemp()
system_before = pcscd_pids()

# A listener on the machine's loopback at vpcd's port: the private runs
# use the same port number in their own network and must never reach it.
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    listener.bind(("127.0.0.1", 0x8C7B))
    listener.listen(4)
    listener.setblocking(False)
except OSError:
    listener.close()
    listener = None  # a vpcd of the machine holds the port already

# Without a pcscd on the machine, one outside the runs stands in for it.
standin = None
if not system_before:
    empty = os.path.join(work, "conf")
    os.makedirs(empty)
    ns = ["unshare", "--mount", "--fork", "--kill-child=SIGTERM"]
    if os.geteuid() != 0:
        ns[1:1] = ["--user", "--map-root-user"]
    script = ("t=/run/pcscd; [ -d $t ] || t=/run; mount -t tmpfs tmpfs $t && "
              f"mkdir -p /run/pcscd && exec pcscd -f -c {empty}")
    standin = subprocess.Popen(ns + ["sh", "-c", script], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while not pcscd_pids(standin.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    standin_pids = pcscd_pids(standin.pid)
    check(bool(standin_pids), "a pcscd outside the runs stands in for the machine's")

peer = os.path.join(HERE, "parallel_peer.py")
runs = [subprocess.Popen([HARNESS, "--", "/usr/bin/python3", peer, role, work],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for role in ("a", "b")]
for role, run in zip("ab", runs):
    out, _ = run.communicate(timeout=90)
    sys.stdout.write(out)
    check(run.returncode == 0, f"run {role} passed")

if standin is not None:
    check(standin.poll() is None and standin_pids == pcscd_pids(standin.pid),
          "the pcscd outside the runs is still running")
    # unshare ignores SIGTERM while it waits; stop the pcscd it started.
    for pid in standin_pids:
        os.kill(int(pid), signal.SIGTERM)
    standin.wait(10)
else:
    check(system_before <= pcscd_pids(), "the machine's pcscd is still running")
if listener is not None:
    try:
        listener.accept()
        reached = True
    except BlockingIOError:
        reached = False
    listener.close()
    check(not reached, "nothing reached the machine's loopback vpcd port")
shutil.rmtree(work, ignore_errors=True)
finish()
