"""The rounds of bench/compare_threads.sh for one key: plg_threads with one
thread and with eight in turn, each run's signatures verified by openssl
cms -verify against the bench's CA (content = the page's data). Prints one
JSON object: the median rates, the median ratio of the rounds (eight
threads' rate / one thread's) with its range, and a note.

    threads_rounds.py soft|card ROOT PIN ROUNDS SIGNATURES

ROOT holds the machine file, the home and cert.der; THREADS_BUILD is the
build folder, THREADS_WORK the folder with ca.pem."""
import base64
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

from paired import median

side, root, pin, rounds, signatures = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
build, work = os.environ["THREADS_BUILD"], os.environ["THREADS_WORK"]
certificate = base64.b64encode(open(os.path.join(root, "cert.der"), "rb").read()).decode()
env = dict(os.environ, VRN_ROOT=os.path.join(root, "machine"), HOME=os.path.join(root, "home"),
           TMPDIR=os.path.join(root, "tmp"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "configvrn"):
    env.pop(name, None)


def verified(folder, name):
    der = os.path.join(folder, "sig-%s.der" % name)
    with open(der, "wb") as f:
        f.write(base64.b64decode(open(os.path.join(folder, "sig-%s.b64" % name)).read()))
    content = os.path.join(folder, "content-%s.txt" % name)
    done = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-CAfile",
                           os.path.join(work, "ca.pem"), "-purpose", "any", "-out", content],
                          capture_output=True, timeout=60)
    return (done.returncode == 0 and os.path.exists(content) and
            open(content, "rb").read() == open(os.path.join(folder, "data-%s.txt" % name), "rb").read())


def one_run(threads):
    """(signatures/s, CPU seconds / seconds, signed, failed, not verified)."""
    folder = tempfile.mkdtemp(dir=work)
    count = signatures // threads
    done = subprocess.run([os.path.join(build, "bench", "plg_threads"), os.path.join(build, "main", "vrn.so"),
                           certificate, pin, str(threads), str(count), folder],
                          env=env, capture_output=True, text=True, timeout=1200)
    values = dict(line.split() for line in done.stdout.splitlines() if len(line.split()) == 2)
    signed, failed = int(values.get("signed", 0)), int(values.get("failed", threads * count))
    names = [n[4:-4] for n in os.listdir(folder) if n.startswith("sig-") and n.endswith(".b64")]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        bad = sum(1 for ok in pool.map(lambda n: verified(folder, n), names) if not ok)
    shutil.rmtree(folder, ignore_errors=True)
    seconds = float(values.get("seconds", 0)) or float("inf")
    return signed / seconds, float(values.get("cpu", 0)) / seconds, signed, max(failed, threads * count - signed), bad


def card_commands():
    """The card's VERIFY commands with a PIN since the log was cleared;
    None off the card bench."""
    if side != "card":
        return None
    done = subprocess.run(["simctl", "log", "--json"], capture_output=True, text=True, timeout=60)
    entries = json.loads(done.stdout) if done.returncode == 0 else []
    return sum(1 for e in entries if len(e.get("c", "")) > 10 and int(e["c"][2:4], 16) == 0x20)


one_run(1)  # untimed: the files in the page cache, the token's first use
if side == "card":
    subprocess.run(["simctl", "log", "--clear"], capture_output=True, timeout=60)
pairs, loads, signed, failed, bad, made = [], [], 0, 0, 0, 0
for round in range(rounds):
    loads.append(os.getloadavg()[0])
    runs = {}
    for threads in ((1, 8) if round % 2 == 0 else (8, 1)):
        runs[threads] = one_run(threads)
        signed += runs[threads][2]
        made += runs[threads][2] + threads
        failed += runs[threads][3]
        bad += runs[threads][4]
    pairs.append((runs[1], runs[8]))
loads.append(os.getloadavg()[0])
ratios = [b[0] / a[0] for a, b in pairs if a[0] > 0]
result = {
    "one": median([a[0] for a, _ in pairs]),
    "eight": median([b[0] for _, b in pairs]),
    "ratio": median(ratios) if ratios else 0.0,
    "ratio_lo": min(ratios) if ratios else 0.0,
    "ratio_hi": max(ratios) if ratios else 0.0,
}
result["note"] = ("%s, %d rounds: 1 thread %.0f/s (%.2f cores busy), 8 threads %.0f/s (%.2f cores busy), "
                  "ratio %.2f (%s); %d signatures, %d failed, %d not verified by openssl cms -verify; "
                  "load average %.1f-%.1f on %d CPUs") % (
                      side, len(pairs), result["one"], median([a[1] for a, _ in pairs]), result["eight"],
                      median([b[1] for _, b in pairs]), result["ratio"],
                      " ".join("%.2f" % r for r in ratios), signed, failed, bad, min(loads), max(loads),
                      os.cpu_count() or 0)
commands = card_commands()
if commands is not None:
    result["note"] += "; the card saw %d VERIFY commands with a PIN for %d signatures (the first ones included)" % (
        commands, made)
print(json.dumps(result))
