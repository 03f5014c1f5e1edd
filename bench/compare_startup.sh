#!/usr/bin/env bash
# A page's first signature through the main library beside pkcs11-tool
# signing the same data on the same soft token, each a fresh process, in
# rounds of one run of each in turn (the side that goes first alternating).
# Ours is bench/plg_startup: dlopen of vrn.so, PlgInitialize, then "Sign"
# with a non-repudiation certificate and the page's PIN (a fresh login);
# pkcs11-tool logs in and signs SHA1-RSA-PKCS. Prints the medians of the
# library's load + PlgInitialize, of the "Sign" call, and of each side's
# whole process with the median ratio of the rounds (ours / pkcs11-tool's:
# below 1 is faster). A measurement, not a test: it never fails because of
# a figure.
#
#   bench/compare_startup.sh [build folder]   (default: build-bench,
#                                              configured and built when needed)
#   STARTUP_ROUNDS rounds (default 9).
#   STARTUP_ROWS=file also writes the rows there as JSON (bench/compare.sh
#   puts them in its table).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" 2>/dev/null && pwd || echo "${1:-$top/build-bench}")

. "$top/bench/bench_build.sh"
bench_build compare_startup "$build" plg_startup vrnlib vrnp11 || exit 0
command -v pkcs11-tool >/dev/null || { echo "compare_startup: no pkcs11-tool (package opensc)" >&2; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=Kp29sLx

# One soft token in a fresh folder, registered as the suite registers one
# (an empty file); no readers, no trace.
mkdir -p "$work/machine/etc/vrn" "$work/home" "$work/tmp"
mkdir -m 700 "$work/tokens" && install -m 600 /dev/null "$work/tokens/bench.tkn"
printf '[Install]\nDirectory=%s/\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n[Soft Tokens]\n1=%s\n' \
  "$build/p11" "$work/tokens/bench.tkn" >"$work/machine/etc/vrn/vrn.ini"
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u configvrn \
    VRN_ROOT="$work/machine" HOME="$work/home" TMPDIR="$work/tmp" "$@"
}
tool() { run pkcs11-tool --module "$build/p11/vrnp11.so" --slot 100 --login --pin "$pin" "$@"; }

# The key on the token (the first login sets the PIN) and a certificate of
# it with the non-repudiation usage, so that every "Sign" logs in afresh.
tool --keypairgen --key-type rsa:2048 --id 01 --label bench >/dev/null 2>&1 &&
  tool --read-object --type pubkey --id 01 -o "$work/pub.der" >/dev/null 2>&1 &&
  openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=Bench CA" 2>/dev/null &&
  openssl req -new -newkey rsa:2048 -nodes -keyout "$work/throwaway.key" -out "$work/bench.csr" \
    -subj "/CN=Bench Signer" 2>/dev/null &&
  printf 'keyUsage=critical,digitalSignature,nonRepudiation\n' >"$work/ext" &&
  openssl x509 -req -in "$work/bench.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 7 -days 2 \
    -extfile "$work/ext" -force_pubkey "$work/pub.pem" -outform DER -out "$work/cert.der" 2>/dev/null &&
  tool --write-object "$work/cert.der" --type cert --id 01 --label bench >/dev/null 2>&1 ||
  { echo "compare_startup: cannot make the token's key and certificate" >&2; exit 0; }
data="The same data for both sides"
printf '%s' "$data" >"$work/data.txt"

export STARTUP_WORK=$work STARTUP_BUILD=$build STARTUP_PIN=$pin STARTUP_DATA=$data
python3 - "${STARTUP_ROUNDS:-9}" "${STARTUP_ROWS:-}" "$top/bench" <<'PY'
import base64, os, subprocess, sys, time

rounds, rows_file = int(sys.argv[1]), sys.argv[2]
sys.path.insert(0, sys.argv[3])
from paired import median, paired_rounds, show_rows
work, build = os.environ["STARTUP_WORK"], os.environ["STARTUP_BUILD"]
pin, data = os.environ["STARTUP_PIN"], os.environ["STARTUP_DATA"]
certificate = base64.b64encode(open(os.path.join(work, "cert.der"), "rb").read()).decode()
env = dict(os.environ, VRN_ROOT=os.path.join(work, "machine"), HOME=os.path.join(work, "home"),
           TMPDIR=os.path.join(work, "tmp"))
for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "configvrn"):
    env.pop(name, None)

def timed(command):
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    return (time.perf_counter() - start) * 1e3, done

def ours():
    ms, done = timed([os.path.join(build, "bench", "plg_startup"), os.path.join(build, "main", "vrn.so"),
                      certificate, pin, data])
    if done.returncode != 0:
        print("compare_startup: plg_startup failed: %s" % done.stderr.strip(), file=sys.stderr)
        return None
    parts = dict(line.split() for line in done.stdout.splitlines())
    return ms, float(parts["load"]), float(parts["initialize"]), float(parts["sign"])

def theirs():
    ms, done = timed(["pkcs11-tool", "--module", os.path.join(build, "p11", "vrnp11.so"), "--slot", "100",
                      "--login", "--pin", pin, "--sign", "-m", "SHA1-RSA-PKCS", "--id", "01",
                      "-i", os.path.join(work, "data.txt"), "-o", os.path.join(work, "data.sig")])
    if done.returncode != 0:
        print("compare_startup: pkcs11-tool failed: %s" % done.stderr.strip(), file=sys.stderr)
        return None
    return ms

# One of each first, untimed, so that both find the files in the page cache.
ours(), theirs()
pairs = paired_rounds(rounds, ours, theirs)

rows, notes = [], []
if pairs:
    loads = [a[1] + a[2] for a, _ in pairs]
    calls = [a[3] for a, _ in pairs]
    processes = [a[0] for a, _ in pairs]
    tools = [b for _, b in pairs]
    ratios = [a[0] / b for a, b in pairs]
    spread = lambda values: "%.1f-%.1f ms" % (min(values), max(values))
    rows = [("startup/vrn.so dlopen + PlgInitialize", "%.2f ms" % median(loads), "-", "-", spread(loads)),
            ("startup/first \"Sign\" call (login included)", "%.2f ms" % median(calls), "-", "-", spread(calls)),
            ("startup/first \"Sign\" process vs pkcs11-tool --sign", "%.2f ms" % median(processes),
             "%.2f ms" % median(tools), "%.2f" % median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios)))]
    notes.append("start-up, %d rounds: dlopen vrn.so %.2f ms, PlgInitialize %.2f ms, \"Sign\" %.2f ms; "
                 "process %.2f ms beside pkcs11-tool's %.2f ms" % (
                     len(pairs), median([a[1] for a, _ in pairs]), median([a[2] for a, _ in pairs]),
                     median(calls), median(processes), median(tools)))
show_rows(("start-up", "ours", "pkcs11-tool", "ratio", "range"), rows, notes, rows_file)
PY
