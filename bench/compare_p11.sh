#!/usr/bin/env bash
# Runs bench/p11bench on our soft token and on SoftHSM2 in one run and
# prints both figures and the ratio (our time / SoftHSM2's time: below 1 is
# faster). A measurement, not a test: it never fails because of a figure.
#
#   bench/compare_p11.sh [build folder]   (default: build-bench, configured
#                                          and built when needed)
#   P11BENCH_ARGS adds Google Benchmark options (e.g. --benchmark_repetitions=5).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
softhsm=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRN_WERROR=OFF -DVRN_BENCH=ON \
    -DVRN_TESTS=OFF >/dev/null || { echo "compare_p11: cannot configure $build" >&2; exit 0; }
fi
cmake --build "$build" --target p11bench vrnp11 >/dev/null || { echo "compare_p11: build failed" >&2; exit 0; }
[ -f "$softhsm" ] || { echo "compare_p11: no SoftHSM2 at $softhsm (package softhsm2)" >&2; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=123456

# Ours: one soft token in a fresh folder; its first login sets the PIN.
mkdir -p "$work/machine/etc/vrn" "$work/home"
printf '[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n[Soft Tokens]\n1=%s\n' \
  "$work/tokens/bench.tkn" >"$work/machine/etc/vrn/vrn.ini"
echo "running p11bench on the soft token ..." >&2
VRN_ROOT=$work/machine HOME=$work/home XDG_CONFIG_HOME= P11_MODULE=$build/p11/vrnp11.so P11_TOKEN=bench \
  P11_PIN=$pin "$build/bench/p11bench" --benchmark_format=json ${P11BENCH_ARGS:-} >"$work/ours.json" ||
  echo "compare_p11: p11bench failed on the soft token" >&2

# SoftHSM2: its own configuration and token folder.
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/softhsm" \
  >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --pin "$pin" --so-pin 654321 >/dev/null
echo "running p11bench on SoftHSM2 ..." >&2
P11_MODULE=$softhsm P11_TOKEN=bench P11_PIN=$pin "$build/bench/p11bench" --benchmark_format=json \
  ${P11BENCH_ARGS:-} >"$work/softhsm.json" || echo "compare_p11: p11bench failed on SoftHSM2" >&2

python3 - "$work/ours.json" "$work/softhsm.json" <<'PY'
import json, sys

def load(path):
    try:
        rows = json.load(open(path))["benchmarks"]
    except (OSError, ValueError, KeyError):
        return {}
    return {r["name"]: r for r in rows if r.get("run_type", "iteration") == "iteration" and "error_occurred" not in r}

ours, theirs = load(sys.argv[1]), load(sys.argv[2])
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
def ms(row):
    return row["real_time"] * scale[row["time_unit"]]

def shown(value):
    # The frame's calls take nanoseconds, key generation seconds.
    if value < 0.01:
        return "%.1f ns" % (value * 1e6)
    return "%.3f ms" % value

print("%-44s %14s %14s %8s" % ("operation", "soft token", "SoftHSM2", "ratio"))
for name in sorted(ours.keys() | theirs.keys(), key=lambda n: list(ours).index(n) if n in ours else 99):
    a, b = ours.get(name), theirs.get(name)
    fa = shown(ms(a)) if a else "-"
    fb = shown(ms(b)) if b else "-"
    ratio = "%.2f" % (ms(a) / ms(b)) if a and b and ms(b) > 0 else "-"
    print("%-44s %14s %14s %8s" % (name, fa, fb, ratio))
for name in ("Sign/real_time/threads:1", "Sign/real_time/threads:8"):
    a, b = ours.get(name), theirs.get(name)
    if a and b and "items_per_second" in a and "items_per_second" in b:
        threads = int(name.rsplit(":", 1)[1])
        ra, rb = a["items_per_second"], b["items_per_second"]
        print("C_Sign rate, %d thread(s): soft token %.0f/s, SoftHSM2 %.0f/s (%.2fx)" % (threads, ra, rb, ra / rb))
PY
