#!/usr/bin/env bash
# A cold card listing beside OpenSC's: `pkcs11-tool -L` with our module and
# with OpenSC's on the card bench's SetCOS card, each a fresh process, in
# rounds of one run of each in turn (the side that goes first alternating),
# our card file cache removed before each of our runs. The rounds run twice:
# quiet, and under a disk load the script makes itself (a writer in the
# same file system that writes 32 MiB and fsyncs it, over and over). Prints
# each side's median and the median ratio of the rounds (ours / OpenSC's:
# below 1 is faster). A measurement, not a test: it never fails because of a
# figure.
#
#   bench/compare_listing.sh [build folder]   (default: build-bench,
#                                              configured and built when needed)
#   LISTING_ROUNDS rounds of each kind (default 15).
#   LISTING_ROWS=file also writes the rows there as JSON (bench/compare.sh
#   puts them in its table).
#   OPENSC_MODULE the peer (default /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" 2>/dev/null && pwd || echo "${1:-$top/build-bench}")
opensc=${OPENSC_MODULE:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}

. "$top/bench/bench_build.sh"
bench_build compare_listing "$build" vrnp11 || exit 0
command -v pkcs11-tool >/dev/null || { echo "compare_listing: no pkcs11-tool (package opensc)" >&2; exit 0; }
[ -f "$opensc" ] || { echo "compare_listing: no OpenSC module at $opensc" >&2; exit 0; }

# In the build's file system, as a user's temporary folder would be: the
# load and the cache share a disk.
work=$(mktemp -d "$build/listing.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/machine" "$work/tmp"
cat >"$work/rounds.py" <<'PY'
import os, subprocess, sys, threading, time

work, ours_module, opensc, rounds, rows_file, bench = sys.argv[1:7]
rounds = int(rounds)
sys.path.insert(0, bench)
from paired import median, paired_rounds, show_rows
env = dict(os.environ, VRN_ROOT=os.path.join(work, "machine"), HOME=os.path.join(work, "home"),
           TMPDIR=os.path.join(work, "tmp"))
for name in ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "configvrn"):
    env.pop(name, None)
cache_folder = os.path.join(work, "tmp", "vrn-%d" % os.geteuid())

def listing(module):
    start = time.perf_counter()
    done = subprocess.run(["pkcs11-tool", "--module", module, "-L"], env=env, capture_output=True, text=True,
                          timeout=60)
    ms = (time.perf_counter() - start) * 1e3
    if done.returncode != 0 or "token label" not in done.stdout:
        print("compare_listing: %s failed: %s" % (module, done.stderr.strip()), file=sys.stderr)
        return None
    return ms

def ours():
    # Cold: no card file cache.
    if os.path.isdir(cache_folder):
        for name in os.listdir(cache_folder):
            if name.startswith("~vrn") or name.startswith(".~vrn"):
                os.unlink(os.path.join(cache_folder, name))
    return listing(ours_module)

def theirs():
    return listing(opensc)

class DiskLoad:
    """Writes 32 MiB and fsyncs it, over and over, in the work folder."""
    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
    def run(self):
        block = os.urandom(32 << 20)
        path = os.path.join(work, "load.bin")
        with open(path, "wb") as f:
            written = 0
            while not self.stop.is_set():
                f.write(block)
                f.flush()
                os.fsync(f.fileno())
                written += len(block)
                if written >= 256 << 20:
                    f.seek(0)
                    f.truncate()
                    written = 0
        os.unlink(path)
    def __enter__(self):
        self.thread.start()
        time.sleep(0.5)
        return self
    def __exit__(self, *args):
        self.stop.set()
        self.thread.join()

# One of each first, untimed: both find their files in the page cache, and
# the user file holds what the module records of the card.
ours(), theirs()
results = [("quiet", paired_rounds(rounds, ours, theirs))]
with DiskLoad():
    results.append(("under disk load", paired_rounds(rounds, ours, theirs)))
rows, notes = [], []
for kind, pairs in results:
    if not pairs:
        continue
    mine, peer = [a for a, _ in pairs], [b for _, b in pairs]
    ratios = [a / b for a, b in pairs]
    rows.append(("card/cold pkcs11-tool -L, %s (vs OpenSC)" % kind, "%.1f ms" % median(mine),
                 "%.1f ms" % median(peer), "%.2f" % median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios))))
    notes.append("cold listing %s, %d rounds: ours %.1f ms (%.1f-%.1f), OpenSC %.1f ms (%.1f-%.1f)" % (
        kind, len(pairs), median(mine), min(mine), max(mine), median(peer), min(peer), max(peer)))
show_rows(("listing", "ours", "OpenSC", "ratio", "range"), rows, notes, rows_file)
PY
"$top/tests/sim/harness" --timeout 600 --card "$top/tests/sim/cards/setcos441.json" -- \
  /usr/bin/python3 "$work/rounds.py" "$work" "$build/p11/vrnp11.so" "$opensc" "${LISTING_ROUNDS:-15}" \
  "${LISTING_ROWS:-}" "$top/bench"
exit 0
