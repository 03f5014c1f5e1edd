#!/usr/bin/env bash
# C_Initialize + C_Finalize of our module with pcscd running and two
# readers: p11bench's InitializeFinalize inside the card bench
# (tests/sim/harness: a private pcscd whose vpcd gives the two readers
# "Virtual PCD 00 00" and "Virtual PCD 00 01", empty unless a card is put
# in) with one soft token. Then, when strace is at hand, what one
# initialise and finalise cost the system: connections to pcscd (each one a
# PC/SC context, and a thread in pcscd), threads started, files opened and
# looked up. A measurement, not a test: it never fails because of a figure.
#
#   bench/pcsc_init.sh [build folder] [harness options, e.g. --card IMAGE]
#                                      (default: build-bench, configured and
#                                      built when needed)
#   P11BENCH_ARGS replaces the benchmark options (default: 10 repetitions,
#   median and spread).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
shift $(($# > 0 ? 1 : 0))

. "$top/bench/bench_build.sh"
bench_build pcsc_init "$build" p11bench vrnp11 || exit 0
command -v pcscd >/dev/null || [ -x /usr/sbin/pcscd ] || { echo "pcsc_init: no pcscd (package pcscd)" >&2; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The module's defaults for readers and PC/SC; the soft token gives
# p11bench its slot.
mkdir -p "$work/machine/etc/vrn" "$work/home"
# Registered as the suite registers a new token: an empty file, which the
# module makes a new token of (a configured file that is missing is no token).
mkdir -m 700 "$work/tokens" && install -m 600 /dev/null "$work/tokens/bench.tkn"
printf '[PCSC]\nEnable=1\n[Soft Tokens]\n1=%s\n' "$work/tokens/bench.tkn" >"$work/machine/etc/vrn/vrn.ini"

# Initialises and finalises the module N times through ctypes.
cat >"$work/rounds.py" <<'PY'
import ctypes, sys

module = ctypes.CDLL(sys.argv[1])
functions = ctypes.POINTER(ctypes.c_void_p)()
if module.C_GetFunctionList(ctypes.byref(functions)) != 0:
    sys.exit("pcsc_init: no function list")
call = ctypes.CFUNCTYPE(ctypes.c_ulong, ctypes.c_void_p)
initialize, finalize = call(functions[1]), call(functions[2])  # after the version


class InitArgs(ctypes.Structure):
    _fields_ = [("mutex", ctypes.c_void_p * 4), ("flags", ctypes.c_ulong), ("reserved", ctypes.c_void_p)]


args = InitArgs(flags=2)  # CKF_OS_LOCKING_OK, as p11bench
for _ in range(int(sys.argv[2])):
    if initialize(ctypes.byref(args)) != 0 or finalize(None) != 0:
        sys.exit("pcsc_init: C_Initialize/C_Finalize failed")
PY

# Runs inside the harness: the benchmark, then the counted runs (1 and 21
# rounds: their difference is 20 rounds without the process's own start).
cat >"$work/inner.sh" <<'INNER'
#!/usr/bin/env bash
set -uo pipefail
"$P11BENCH" --benchmark_filter='^InitializeFinalize$' \
  ${P11BENCH_ARGS:---benchmark_repetitions=10 --benchmark_report_aggregates_only=true}
if command -v strace >/dev/null; then
  for n in 1 21; do
    strace -f -qq -c -o "$WORK/strace-$n.txt" -e trace=connect,clone,clone3,openat,newfstatat,statx,mkdir \
      /usr/bin/python3 "$WORK/rounds.py" "$P11_MODULE" "$n"
  done
fi
exit 0
INNER
chmod +x "$work/inner.sh"

echo "running InitializeFinalize with pcscd and two readers ..." >&2
WORK=$work P11BENCH=$build/bench/p11bench VRN_ROOT=$work/machine HOME=$work/home XDG_CONFIG_HOME= \
  P11_MODULE=$build/p11/vrnp11.so P11_TOKEN=bench P11_PIN=123456 \
  "$top/tests/sim/harness" --timeout 600 "$@" -- "$work/inner.sh" ||
  echo "pcsc_init: the card bench did not run (exit $?)" >&2

[ -f "$work/strace-21.txt" ] || exit 0
python3 - "$work/strace-1.txt" "$work/strace-21.txt" <<'PY'
import sys


def calls(path):
    counted = {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 5 and parts[0][0].isdigit():
            counted[parts[-1]] = int(parts[3])
    return counted


one, many = calls(sys.argv[1]), calls(sys.argv[2])
def each(*names):
    return sum(many.get(n, 0) - one.get(n, 0) for n in names) / 20
print("per C_Initialize+C_Finalize: %.1f connections to pcscd (each a PC/SC context and a pcscd thread), "
      "%.1f threads started, %.1f files opened, %.1f looked up, %.1f folders made"
      % (each("connect"), each("clone", "clone3"), each("openat"), each("newfstatat", "statx"), each("mkdir")))
PY
