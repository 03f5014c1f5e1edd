#!/usr/bin/python3
"""Faults around the soft token's file: a writer killed at random points, a
full file system, two processes writing at once, and destroys after creates
that must leave every private key readable.

usage: check_soft_token_faults.py MODULE"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from p11check import Checks, machine_root  # noqa: E402
from vsc_file import TokenFile, value_of  # noqa: E402

CKA_LABEL, CKA_VALUE = 0x3, 0x11
SLOT = 100

# The worker: one process driving the module through PyKCS11.
WORKER = r'''
import sys, PyKCS11
C = PyKCS11.LowLevel
lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])
action, args = sys.argv[2], sys.argv[3:]
s = lib.openSession(%d, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

def data(label, size=16):
    return s.createObject([(C.CKA_CLASS, C.CKO_DATA), (C.CKA_TOKEN, True), (C.CKA_PRIVATE, False),
                           (C.CKA_LABEL, label), (C.CKA_VALUE, b"v" * size)])

def key(label, value):
    return s.createObject([(C.CKA_CLASS, C.CKO_SECRET_KEY), (C.CKA_KEY_TYPE, C.CKK_GENERIC_SECRET),
                           (C.CKA_TOKEN, True), (C.CKA_PRIVATE, True), (C.CKA_SENSITIVE, False),
                           (C.CKA_EXTRACTABLE, True), (C.CKA_ID, label.encode()), (C.CKA_LABEL, label),
                           (C.CKA_VALUE, value)])

def text(v):
    return v if isinstance(v, str) else bytes(v).decode()

def labels():
    return sorted(text(s.getAttributeValue(h, [C.CKA_LABEL])[0]) for h in s.findObjects([(C.CKA_TOKEN, True)]))

if action == "loop":            # create data objects until killed
    for i in range(100000):
        data("%%s-%%d" %% (args[0], i))
        print(i, flush=True)
elif action == "create":        # n data objects with a prefix
    for i in range(int(args[1])):
        data("%%s-%%d" %% (args[0], i))
elif action == "fill":          # large objects until the file system is full
    n = 0
    try:
        while True:
            data("big-%%d" %% n, 4096)
            n += 1
    except PyKCS11.PyKCS11Error as e:
        print("created", n, "error", e.value)
elif action == "fullwrites":    # each write on a full file system: its answer, the file unchanged
    import hashlib
    def digest():
        with open(args[0], "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    victim = s.findObjects([(C.CKA_LABEL, "big-0")])[0]
    writes = (("create", lambda: data("one more", 4096)),
              ("change", lambda: s.setAttributeValue(victim, [(C.CKA_VALUE, b"w" * 8192)])),
              ("destroy", lambda: s.destroyObject(victim)),
              ("first login", lambda: s.login(args[1])))
    for name, write in writes:
        before = digest()
        try:
            write()
            code = "CKR_OK"
        except PyKCS11.PyKCS11Error as e:
            code = PyKCS11.CKR.get(e.value, str(e.value))
        print("write %%s=%%s %%s" %% (name, code, "unchanged" if digest() == before else "changed"))
elif action == "sequence":      # creates, destroys and changes private keys
    s.login(args[0])
    handles = {}
    for name in ("k1", "k2", "k3", "k4"):
        handles[name] = key(name, (name * 12).encode())
    s.destroyObject(handles.pop("k1"))
    handles["k5"] = key("k5", b"k5" * 12)
    s.destroyObject(handles.pop("k3"))
    s.setAttributeValue(handles["k2"], [(C.CKA_LABEL, "k2 with a much longer label")])
    handles["k6"] = key("k6", b"k6" * 12)
    s.destroyObject(handles.pop("k4"))
elif action == "values":        # label=value of every private key after login
    s.login(args[0])
    for h in s.findObjects([(C.CKA_CLASS, C.CKO_SECRET_KEY)]):
        label, value = s.getAttributeValue(h, [C.CKA_LABEL, C.CKA_VALUE])
        print(text(label) + "=" + text(value))
elif action == "labels":
    print("\n".join(labels()))
''' % SLOT


def main():
    module = os.path.abspath(sys.argv[1])
    check = Checks()
    work = tempfile.mkdtemp()
    env = {}

    # Each part works on a token file of its own.
    def token(folder, name):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
        path = os.path.join(work, folder, "tokens", name)
        env.clear()
        env.update(machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\n"
                                "Enable=0\n[Soft Tokens]\n1=%s\n" % path))
        os.makedirs(env["HOME"], exist_ok=True)
        return path

    def worker(*args, **kw):
        return subprocess.run(["/usr/bin/python3", "-c", WORKER, module] + list(args), env=env,
                              capture_output=True, text=True, timeout=300, **kw)

    def labels():
        done = worker("labels")
        return done.returncode, done.stdout.split("\n")[:-1]


    # A writer killed at random points: each change is there whole or not at all.
    rng = random.Random(7)
    whole = True
    made = 0
    for round_ in range(20):
        path = token("kill%d" % round_, "t.tkn")
        proc = subprocess.Popen(["/usr/bin/python3", "-c", WORKER, module, "loop", "r%d" % round_], env=env,
                                stdout=subprocess.PIPE, text=True)
        time.sleep(0.1 + rng.random() * 0.2)
        proc.send_signal(signal.SIGKILL)
        acknowledged = len(proc.stdout.read().split())
        proc.wait()
        rc, names = labels()
        mine = [n for n in names if n.startswith("r%d-" % round_)]
        with open(path, "rb") as f:
            parsed = TokenFile(f.read())
        intact = parsed.end == len(parsed.data)
        # The next write removes what a killed writer left behind.
        worker("create", "after", "1")
        leftovers = [n for n in os.listdir(os.path.dirname(path)) if n.startswith(".t.tkn.")]
        intact = intact and not leftovers
        expected = ["r%d-%d" % (round_, i) for i in range(len(mine))]
        made += len(mine)
        if rc != 0 or not intact or sorted(mine) != sorted(expected) or not (
                acknowledged <= len(mine) <= acknowledged + 1):
            whole = False
            print("round", round_, "acknowledged", acknowledged, "found", len(mine), "intact", intact)
    check("a writer killed at random points leaves each change wholly present or wholly absent", whole)

    print("the killed writers made %d objects" % made)

    # Two processes creating 50 objects each at once.
    token("two", "t.tkn")
    before = len(labels()[1])
    procs = [subprocess.Popen(["/usr/bin/python3", "-c", WORKER, module, "create", p, "50"], env=env)
             for p in ("a", "b")]
    codes = [p.wait(timeout=300) for p in procs]
    rc, names = labels()
    check("two processes creating 50 objects each end with 100 more",
          codes == [0, 0] and len(names) == before + 100 and
          sum(n.startswith("a-") for n in names) == 50 and sum(n.startswith("b-") for n in names) == 50,
          "%s %d %d" % (codes, before, len(names)))

    # Destroys after creates keep every private key readable after the next login.
    seq_path = token("keys", "keys.tkn")
    done = worker("sequence", "123456")
    check("creates, destroys and changes of private keys succeed", done.returncode == 0, done.stderr)
    done = worker("values", "123456")
    got = sorted(done.stdout.split("\n")[:-1])
    want = sorted(["k2 with a much longer label=" + "k2" * 12, "k5=" + "k5" * 12, "k6=" + "k6" * 12])
    check("after the next login every remaining key has its value", got == want, done.stdout + done.stderr)
    with open(seq_path, "rb") as f:
        keys = TokenFile(f.read())
    values = sorted(value_of(a, CKA_VALUE) for p, a in keys.deciphered("123456") if p == 1)
    check("the file deciphers to the same values", values == sorted(w.split("=")[1].encode() for w in want))

    # A full file system answers CKR_DEVICE_MEMORY, which says why, and
    # keeps the old file: each kind of write, once a filler has taken what
    # space the objects left, leaves its SHA-256 as it was.
    small = os.path.join(work, "small")
    full_path = token("small", "full.tkn")
    # The token registered anew inside the small file system.
    inner = ("mount -t tmpfs -o size=96k tmpfs \"$1\" && mkdir -m 700 \"$1/tokens\" && "
             "(umask 077 && : > \"$4\") && /usr/bin/python3 -c \"$2\" \"$3\" fill && "
             "{ cat /dev/zero > \"$1/filler\" 2>/dev/null; true; } && "
             "/usr/bin/python3 -c \"$2\" \"$3\" fullwrites \"$4\" 123456 && "
             "/usr/bin/python3 -c \"$2\" \"$3\" labels && od -An -tx1 -v \"$4\" | tr -d ' \\n'")
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "--fork", "sh", "-c", inner, "sh",
                           small, WORKER, module, full_path], env=env, capture_output=True, text=True, timeout=300)
    lines = done.stdout.strip().split("\n")
    writes = [line for line in lines if line.startswith("write ")]
    if done.returncode != 0 or len(lines) < 3 + len(writes) or len(writes) != 4:
        check("a full file system", False, done.stdout + done.stderr)
    else:
        created = int(lines[0].split()[1])
        error = lines[0].split("error")[1].strip()
        names = [line for line in lines[1:-1] if not line.startswith("write ")]
        kept = TokenFile(bytes.fromhex(lines[-1]))
        check("a full file system answers CKR_DEVICE_MEMORY and keeps the old file whole",
              created > 0 and error in ("CKR_DEVICE_MEMORY", "49")
              and kept.end == len(kept.data) and sum(n.startswith("big-") for n in names) == created
              and len(kept.objects) == created + 1, done.stdout[:400])
        for line in writes:
            name = line[len("write "):line.index("=")]
            check("on a full file system a %s answers CKR_DEVICE_MEMORY and the file's SHA-256 is unchanged"
                  % name, line.endswith("=CKR_DEVICE_MEMORY unchanged"), line)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
