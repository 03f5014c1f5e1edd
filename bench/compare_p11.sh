#!/usr/bin/env bash
# Runs bench/p11bench on our soft token and on SoftHSM2 in one run, paired:
# rounds of one run of each in turn (the side that goes first alternating),
# so that load on the machine falls on both alike. Prints each side's median
# and the median of the rounds' ratios with its range (our time / SoftHSM2's
# time: below 1 is faster). A measurement, not a test: it never fails
# because of a figure.
#
#   bench/compare_p11.sh [build folder]   (default: build-bench, configured
#                                          and built when needed)
#   P11BENCH_ROUNDS rounds (default 3); key generation runs in the first only.
#   P11BENCH_FILTER the benchmarks to run (a Google Benchmark filter).
#   P11BENCH_ARGS adds Google Benchmark options.
#   P11BENCH_ROWS=file also writes the rows there as JSON (bench/compare.sh
#   puts them in its table).
#   P11BENCH_LOAD busy loops (default: one a CPU; 0: none) make the load of
#   the loaded rounds: C_Initialize + C_Finalize again, in rounds of their
#   own, while the loops run. They are the script's own processes, ended
#   when the rounds are done.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
softhsm=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}

. "$top/bench/bench_build.sh"
bench_build compare_p11 "$build" p11bench vrnp11 || exit 0
[ -f "$softhsm" ] || { echo "compare_p11: no SoftHSM2 at $softhsm (package softhsm2)" >&2; exit 0; }

work=$(mktemp -d)
busy=()
trap '[ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null; rm -rf "$work"' EXIT
pin=123456

# Ours: one soft token in a fresh folder; its first login sets the PIN.
mkdir -p "$work/machine/etc/vrn" "$work/home"
# Registered as the suite registers a new token: an empty file, which the
# module makes a new token of (a configured file that is missing is no token).
mkdir -m 700 "$work/tokens" && install -m 600 /dev/null "$work/tokens/bench.tkn"
printf '[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n[Soft Tokens]\n1=%s\n' \
  "$work/tokens/bench.tkn" >"$work/machine/etc/vrn/vrn.ini"
# SoftHSM2: its own configuration and token folder.
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/softhsm" \
  >"$work/softhsm2.conf"
SOFTHSM2_CONF=$work/softhsm2.conf softhsm2-util --init-token --free --label bench --pin "$pin" --so-pin 654321 \
  >/dev/null

ours() {
  VRN_ROOT=$work/machine HOME=$work/home XDG_CONFIG_HOME= P11_MODULE=$build/p11/vrnp11.so P11_TOKEN=bench \
    P11_PIN=$pin "$build/bench/p11bench" --benchmark_format=json "$@" ${P11BENCH_ARGS:-} ||
    echo "compare_p11: p11bench failed on the soft token" >&2
}
theirs() {
  SOFTHSM2_CONF=$work/softhsm2.conf P11_MODULE=$softhsm P11_TOKEN=bench P11_PIN=$pin "$build/bench/p11bench" \
    --benchmark_format=json "$@" ${P11BENCH_ARGS:-} || echo "compare_p11: p11bench failed on SoftHSM2" >&2
}
# One round of each side, the side that goes first alternating:
# paired_round ROUND KIND [p11bench options] writes ours.KIND<ROUND>.json
# and softhsm.KIND<ROUND>.json.
paired_round() {
  local round=$1 kind=$2
  shift 2
  if [ $((round % 2)) -eq 1 ]; then
    ours "$@" >"$work/ours.$kind$round.json"
    theirs "$@" >"$work/softhsm.$kind$round.json"
  else
    theirs "$@" >"$work/softhsm.$kind$round.json"
    ours "$@" >"$work/ours.$kind$round.json"
  fi
}
rounds=${P11BENCH_ROUNDS:-3}
# The machine the figures come from, and the load that was on it before.
machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq 1 "$rounds"); do
  filter=()
  if [ -n "${P11BENCH_FILTER:-}" ]; then
    filter=(--benchmark_filter="$P11BENCH_FILTER")
  elif [ "$round" -gt 1 ]; then
    filter=(--benchmark_filter=-GenerateKeyPair)
  fi
  echo "round $round of $rounds ..." >&2
  paired_round "$round" "" "${filter[@]}"
done

# The loaded rounds: the start and end of the module while every CPU is
# busy, so a thread the module starts waits for its turn.
loops=${P11BENCH_LOAD:-$(nproc)}
start_stop='^InitializeFinalize$'
if [ "$loops" -gt 0 ] && { [ -z "${P11BENCH_FILTER:-}" ] || [[ InitializeFinalize =~ ${P11BENCH_FILTER} ]]; }; then
  for _ in $(seq 1 "$loops"); do
    bash -c 'while :; do :; done' &
    busy+=($!)
  done
  for round in $(seq 1 "$rounds"); do
    echo "loaded round $round of $rounds ($loops busy loops) ..." >&2
    paired_round "$round" load. --benchmark_filter="$start_stop"
  done
  load_during=$(cut -d' ' -f1-3 /proc/loadavg)
  kill "${busy[@]}" 2>/dev/null
  wait "${busy[@]}" 2>/dev/null
  busy=()
else
  loops=0
  load_during=-
fi

python3 - "$work" "$rounds" "${P11BENCH_ROWS:-}" "$machine" "$load_before" "$loops" "$load_during" <<'PY'
import json, os, sys

work, rounds, rows_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
machine, load_before, loops, load_during = sys.argv[4], sys.argv[5], int(sys.argv[6]), sys.argv[7]
rows, notes = [], []
# Rows a reader looks for by what they measure.
labels = {"InitializeFinalize": "C_Initialize + C_Finalize, one soft token"}

def load(path):
    try:
        rows = json.load(open(path))["benchmarks"]
    except (OSError, ValueError, KeyError):
        return {}
    return {r["name"]: r for r in rows if r.get("run_type", "iteration") == "iteration" and "error_occurred" not in r}

scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
def ms(row):
    return row["real_time"] * scale[row["time_unit"]]

def shown(value):
    # The frame's calls take nanoseconds, key generation seconds.
    if value < 0.01:
        return "%.1f ns" % (value * 1e6)
    return "%.3f ms" % value

def median(values):
    values = sorted(values)
    return values[len(values) // 2]

def paired_rows(kind, suffix):
    pairs = [(load(os.path.join(work, "ours.%s%d.json" % (kind, r))),
              load(os.path.join(work, "softhsm.%s%d.json" % (kind, r)))) for r in range(1, rounds + 1)]
    names = []
    for ours, theirs in pairs:
        for name in list(ours) + list(theirs):
            if name not in names:
                names.append(name)
    for name in names:
        a = [ms(o[name]) for o, _ in pairs if name in o]
        b = [ms(t[name]) for _, t in pairs if name in t]
        ratios = [ms(o[name]) / ms(t[name]) for o, t in pairs if name in o and name in t and ms(t[name]) > 0]
        rows.append((labels.get(name, name) + suffix, shown(median(a)) if a else "-",
                     shown(median(b)) if b else "-", "%.2f" % median(ratios) if ratios else "-",
                     "%.2f-%.2f" % (min(ratios), max(ratios)) if ratios else "-"))
    return pairs

pairs = paired_rows("", "")
if loops > 0:
    paired_rows("load.", ", loaded (%d busy loops)" % loops)
notes.append("machine: %s; load average %s before%s" % (
    machine, load_before, ", %s at the end of the loaded rounds" % load_during if loops > 0 else ""))
width = max([len(r[0]) for r in rows] + [44])
print("%-*s %14s %14s %8s %12s" % (width, "operation", "soft token", "SoftHSM2", "ratio", "range"))
for r in rows:
    print("%-*s %14s %14s %8s %12s" % ((width,) + r))
print(notes[0])
for name in ("Sign/real_time/threads:1", "Sign/real_time/threads:8"):
    ra = [o[name]["items_per_second"] for o, _ in pairs if "items_per_second" in o.get(name, {})]
    rb = [t[name]["items_per_second"] for _, t in pairs if "items_per_second" in t.get(name, {})]
    rr = [o[name]["items_per_second"] / t[name]["items_per_second"] for o, t in pairs
          if "items_per_second" in o.get(name, {}) and "items_per_second" in t.get(name, {})]
    if ra and rb:
        threads = int(name.rsplit(":", 1)[1])
        notes.append("C_Sign rate, %d thread(s), paired: soft token %.0f/s, SoftHSM2 %.0f/s (%.2fx, rounds %s)" % (
            threads, median(ra), median(rb), median(rr), " ".join("%.2f" % r for r in rr)))
        print(notes[-1])
if rows_file:
    with open(rows_file, "w") as f:
        json.dump({"rows": rows, "notes": notes}, f)
PY
