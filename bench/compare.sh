#!/usr/bin/env bash
# Runs the suite's benchmark programs and openssl speed on the same
# algorithms, one core, in one run, and prints our figure, OpenSSL's and the
# ratio (our time / OpenSSL's time: below 1 is faster). RSA comes from the
# paired cases of bench_rsa (ours and libcrypto's in one process, median
# ratio, its quartiles as the spread); openssl speed covers the rest, and RSA
# only when bench_rsa was built without libcrypto. A measurement, not a
# test: it never fails because of a figure.
#
#   bench/compare.sh [build folder]   (default: build-bench, configured and
#                                      built when it holds no benchmarks)
#   BENCH_CPU=n pins both sides to CPU n (default 1).
#   BENCH_NO_P11=1 leaves out the soft token's figures (bench/compare_p11.sh,
#   paired with SoftHSM2).
#   BENCH_NO_CARD=1 leaves out the card's APDU counts (bench/apdu_count on the
#   card bench's SetCOS image, beside OpenSC's module on the same calls).
#   BENCH_NO_STARTUP=1 leaves out the main library's start-up
#   (bench/compare_startup.sh, beside pkcs11-tool).
#   BENCH_NO_LISTING=1 leaves out the cold card listing beside OpenSC's,
#   quiet and under a disk load (bench/compare_listing.sh).
#   BENCH_NO_THREADS=1 leaves out the pages of one process signing at once
#   (bench/compare_threads.sh: eight threads beside one; its card row also
#   goes with BENCH_NO_CARD=1).
#
# One table: the algorithms beside libcrypto, the soft token beside
# SoftHSM2 (rows "softtoken/"), the card traffic beside OpenSC (rows
# "card/", APDUs: counts, not times) and a cold card listing's time beside
# OpenSC's, quiet and under a disk load (rows "card/cold"), a page's first signature through
# vrn.so beside pkcs11-tool's on the same soft token (rows "startup/"), eight
# threads of one process signing through vrn.so beside one thread (rows
# "threads/": the ratio is eight threads' rate over one's, above 1 is
# faster). RC4 has two rows: BM_PairedRc4
# alone on the CPU, BM_PairedRc4SlowState beside a busy loop on the sibling thread of that CPU's core, or
# on the CPU itself where the core has none (the line rc4_slow_state says which). RSA has two rows a case: "(IFMA)" on
# the paths the CPU has, "(no IFMA)" with both sides kept off AVX-512 IFMA
# (bench_rsa run again with VRN_BENCH_MONT_PATHS=mulx and
# OPENSSL_ia32cap=":~0x200000"); on a CPU without IFMA the first run is
# already that case, and the IFMA rows say "n/a (no IFMA)".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
cpu=${BENCH_CPU:-1}

if [ ! -f "$build/CMakeCache.txt" ]; then
  # The build type of the deliverables; warnings do not stop a measurement.
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRN_WERROR=OFF -DVRN_BENCH=ON \
    -DVRN_TESTS=OFF >/dev/null ||
    { echo "compare: cannot configure $build" >&2; exit 0; }
fi
# The benchmark programs only, not the whole tree.
targets=(p11bench apdu_count vrnp11)
for source in "$top"/bench/bench_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" --target "${targets[@]}" >/dev/null ||
  echo "compare: build failed in $build; measuring what is there" >&2

pin=()
if command -v taskset >/dev/null && taskset -c "$cpu" true 2>/dev/null; then pin=(taskset -c "$cpu"); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shopt -s nullglob
programs=("$build"/bench/bench_*)
if [ ${#programs[@]} -eq 0 ]; then
  echo "compare: no benchmark programs in $build/bench (is libbenchmark-dev installed?)" >&2
  exit 0
fi
for program in "${programs[@]}"; do
  [ -x "$program" ] || continue
  echo "running $(basename "$program") ..." >&2
  "${pin[@]}" "$program" --benchmark_format=json --benchmark_min_time=0.5 >"$work/$(basename "$program").json" ||
    echo "compare: $(basename "$program") failed" >&2
done
# RSA once more off IFMA, where the CPU has it (its own folder: the rows
# below are read from bench_*.json in $work).
mkdir -p "$work/noifma"
if grep -qw avx512ifma /proc/cpuinfo && [ -x "$build/bench/bench_rsa" ]; then
  echo "running bench_rsa without IFMA ..." >&2
  VRN_BENCH_MONT_PATHS=mulx OPENSSL_ia32cap=":~0x200000" "${pin[@]}" "$build/bench/bench_rsa" \
    --benchmark_filter='Public|Private' --benchmark_format=json --benchmark_min_time=0.5 \
    >"$work/noifma/bench_rsa.json" || echo "compare: bench_rsa without IFMA failed" >&2
fi

speed() { "${pin[@]}" openssl speed -mr "$@" 2>/dev/null >>"$work/openssl.txt"; }
: >"$work/openssl.txt"
# openssl speed only for what the programs could not pair with libcrypto.
if ! grep -qs '"ours_MBps"' "$work/bench_hashes.json"; then
  echo "running openssl speed ..." >&2
  speed -seconds 1 -bytes 1048576 sha1 md5
  speed -seconds 1 -bytes 1048576 -evp des-ede3-cbc
  speed -seconds 1 -bytes 1048576 -provider legacy -provider default rc4 rc2 des
fi
grep -qs '"ratio"' "$work/bench_rsa.json" || speed -seconds 1 rsa1024 rsa2048 rsa4096

# The soft token's login, start-up (alone, under load and with 200 objects)
# and look-up beside SoftHSM2's, paired the same way.
if [ -z "${BENCH_NO_P11:-}" ]; then
  echo "running compare_p11.sh ..." >&2
  P11BENCH_ROUNDS=${P11BENCH_ROUNDS:-5} P11BENCH_FILTER=${P11BENCH_FILTER:-'LoginLogout|InitializeFinalize|FindObjects200|Sign/'} \
    P11BENCH_ROWS=$work/p11.json "$top/bench/compare_p11.sh" "$build" >/dev/null
fi
# The card's APDUs: ours and OpenSC's module on the same calls, each in a
# card bench run of its own (an empty card file cache).
if [ -z "${BENCH_NO_CARD:-}" ] && [ -x "$build/bench/apdu_count" ]; then
  echo "counting APDUs on the card bench ..." >&2
  image=$top/tests/sim/cards/setcos441.json
  opensc=${OPENSC_MODULE:-/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so}
  "$top/tests/sim/harness" --timeout 120 --card "$image" -- "$build/bench/apdu_count" "$build/p11/vrnp11.so" 1234 \
    >"$work/apdu.ours.json" || echo "compare: apdu_count failed on our module" >&2
  if [ -f "$opensc" ]; then
    "$top/tests/sim/harness" --timeout 120 --card "$image" -- "$build/bench/apdu_count" "$opensc" 1234 \
      >"$work/apdu.opensc.json" || echo "compare: apdu_count failed on OpenSC" >&2
  fi
fi

# A cold card listing (pkcs11-tool -L) with our module and OpenSC's on the
# card bench's SetCOS card, quiet and under a disk load, in paired rounds.
if [ -z "${BENCH_NO_LISTING:-}" ]; then
  echo "running compare_listing.sh ..." >&2
  LISTING_ROWS=$work/listing.json "$top/bench/compare_listing.sh" "$build" >/dev/null
fi

# A page's first signature through the main library in a fresh process
# (dlopen of vrn.so, PlgInitialize, "Sign") beside pkcs11-tool's, in paired
# rounds.
if [ -z "${BENCH_NO_STARTUP:-}" ]; then
  echo "running compare_startup.sh ..." >&2
  STARTUP_ROWS=$work/startup.json "$top/bench/compare_startup.sh" "$build" >/dev/null
fi

# Pages of one process signing at once: eight threads beside one, on the
# soft token and on the card bench's key that logs out after use.
if [ -z "${BENCH_NO_THREADS:-}" ]; then
  echo "running compare_threads.sh ..." >&2
  THREADS_ROWS=$work/threads.json THREADS_NO_CARD=${BENCH_NO_CARD:-} "$top/bench/compare_threads.sh" "$build" \
    >/dev/null
fi

python3 - "$work" <<'PY'
import glob, json, os, re, subprocess, sys

work = sys.argv[1]
# The CPU and the path each side takes.
flags = set()
model = "?"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name") and model == "?":
        model = line.split(":", 1)[1].strip()
    if line.startswith("flags"):
        flags = set(line.split(":", 1)[1].split())
        break
wanted = ["sha_ni", "bmi2", "adx", "avx2", "avx512f", "avx512ifma", "aes"]
print("cpu: %s; %s" % (model, " ".join(f if f in flags else "no-" + f for f in wanted)))
try:
    cap = subprocess.run(["openssl", "info", "-cpusettings"], capture_output=True, text=True).stdout.strip()
except OSError:
    cap = "?"
print("openssl: %s" % cap)
ifma = "avx512ifma" in flags
for path in sorted(glob.glob(os.path.join(work, "bench_*.json"))) + glob.glob(os.path.join(work, "noifma", "*.json")):
    try:
        context = json.load(open(path)).get("context", {})
    except ValueError:
        continue
    side = " (no IFMA run)" if os.path.dirname(path).endswith("noifma") else ""
    for key in ("ours_montgomery", "openssl_ia32cap", "ours_sha1", "rc4_slow_state"):
        if key in context:
            print("%s%s: %s" % (key, side, context[key]))
ssl_bytes, ssl_rsa = {}, {}
for line in open(os.path.join(work, "openssl.txt")):
    parts = line.strip().split(":")
    if parts[0] == "+F" and len(parts) >= 4:
        ssl_bytes[parts[2].lower()] = float(parts[-1])
    elif parts[0] == "+F2" and len(parts) >= 5:
        ssl_rsa[int(parts[2])] = (float(parts[3]), float(parts[4]))

# Our benchmark name (without the argument) -> openssl's name.
byte_peers = {"BM_Sha1": "sha1", "BM_Md5": "md5", "BM_Des": "des-cbc", "BM_Des3": "des-ede3-cbc",
              "BM_Rc2": "rc2-cbc", "BM_Rc4": "rc4"}
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
rows = []

def paired(name, b):
    return (name, "%.0f op/s" % (1e6 / b["ours_us"]), "%.0f op/s" % (1e6 / b["openssl_us"]),
            "%.2f" % b["ratio"], "%.2f-%.2f" % (b["ratio_lo"], b["ratio_hi"]))

# bench_rsa's paired cases by name, from the run off IFMA: the first run
# itself where the CPU has no IFMA.
def load_benchmarks(path):
    try:
        return {b["name"].replace("/manual_time", ""): b for b in json.load(open(path)).get("benchmarks", [])}
    except (OSError, ValueError):
        return {}
rsa_noifma = load_benchmarks(os.path.join(work, "noifma" if ifma else "", "bench_rsa.json"))
for path in sorted(glob.glob(os.path.join(work, "bench_*.json"))):
    try:
        report = json.load(open(path))
    except ValueError:
        continue
    for b in report.get("benchmarks", []):
        name = b["name"].replace("/manual_time", "")
        if "ratio" in b and b.get("ours_MBps") and b.get("openssl_MBps"):
            rows.append((name, "%.1f MB/s" % b["ours_MBps"], "%.1f MB/s" % b["openssl_MBps"],
                         "%.2f" % b["ratio"], "%.2f-%.2f" % (b["ratio_lo"], b["ratio_hi"])))
            continue
        if "ratio" in b and b.get("ours_us") and b.get("openssl_us"):
            if os.path.basename(path) != "bench_rsa.json":
                rows.append(paired(name, b))
                continue
            rows.append(paired(name + " (IFMA)", b) if ifma else
                        (name + " (IFMA)", "n/a (no IFMA)", "-", "-", "-"))
            other = rsa_noifma.get(name)
            if other and other.get("ours_us") and other.get("openssl_us"):
                rows.append(paired(name + " (no IFMA)", other))
            continue
        base = name.split("/")[0]
        seconds = b["real_time"] * scale.get(b.get("time_unit", "ns"), 1e-9)
        if base in byte_peers and "bytes_per_second" in b and name.endswith("/1048576"):
            ours = b["bytes_per_second"] / 1e6
            peer = ssl_bytes.get(byte_peers[base])
            if not peer:
                continue  # paired above, or openssl speed has no figure
            rows.append((name, "%.1f MB/s" % ours, "%.1f MB/s" % (peer / 1e6) if peer else "-",
                         "%.2f" % (peer / 1e6 / ours) if peer else "-", "-"))
            continue
        bits = re.search(r"(1024|2048|4096)", name)
        if "rsa" in name.lower() and bits and seconds > 0:
            ours = 1.0 / seconds
            sign, verify = ssl_rsa.get(int(bits.group(1)), (None, None))
            if re.search(r"Private|Sign|Decrypt|Crt", name):
                peer = sign
            elif re.search(r"Public|Verify|Encrypt", name):
                peer = verify
            else:
                continue  # key generation and the like: openssl speed has no figure
            rows.append((name, "%.0f op/s" % ours, "%.0f op/s" % peer if peer else "-",
                         "%.2f" % (peer / ours) if peer else "-", "-"))

notes = []
try:
    p11 = json.load(open(os.path.join(work, "p11.json")))
    rows += [tuple(["softtoken/" + r[0]] + list(r[1:])) for r in p11["rows"]]
    notes += p11["notes"]
except (OSError, ValueError, KeyError):
    pass

def counts(side):
    try:
        return json.load(open(os.path.join(work, "apdu.%s.json" % side)))
    except (OSError, ValueError):
        return {}
ours, opensc = counts("ours"), counts("opensc")
for key, name in (("listing", "cold start-up + listing"), ("token_info", "first C_GetTokenInfo"),
                  ("signature", "one SHA1-RSA-PKCS signature"), ("restart", "second start-up + listing")):
    if key in ours:
        peer = opensc.get(key)
        rows.append(("card/%s (APDUs)" % name, "%d" % ours[key], "%d" % peer if peer is not None else "-",
                     "%.2f" % (ours[key] / peer) if peer else "-", "-"))

# The scripts that write their own rows and notes: the cold listing, the
# start-up, the threads.
for name in ("listing.json", "startup.json", "threads.json"):
    try:
        written = json.load(open(os.path.join(work, name)))
        rows += [tuple(r) for r in written["rows"]]
        notes += written["notes"]
    except (OSError, ValueError, KeyError):
        pass

# Rows of further measurements go here, each (benchmark, ours, peer, ratio,
# spread) as above.

if not rows:
    print("no comparable benchmarks found")
    sys.exit(0)
# The peer: libcrypto (paired) or openssl speed for the algorithms, SoftHSM2
# for softtoken/, OpenSC for card/, pkcs11-tool for startup/, one thread of
# the same process for threads/. The fifth column is the paired spread
# (quartiles of the ratio; the range of the rounds for softtoken/,
# card/cold, startup/ and threads/, of our times where startup/ has no
# peer), "-" for figures from openssl speed and for counts.
header = ("benchmark", "ours", "peer", "ratio", "spread")
widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
def show(r):
    print("  ".join(r[i].ljust(widths[i]) if i == 0 else r[i].rjust(widths[i]) for i in range(5)))
show(header)
for r in rows:
    show(r)
for n in notes:
    print(n)
PY
exit 0
