#!/usr/bin/env bash
# Pages of one process signing at once through the main library: one
# thread beside eight (bench/plg_threads, each thread with a plug-in object
# of its own), in rounds of one run of each in turn (the side that goes
# first alternating), every signature verified by openssl cms -verify
# against the CA that issued the certificate, with its content the page's
# data. Two keys:
#   - a 2048-bit key on the soft token with a digitalSignature certificate
#     (no logout and no login between signatures: they share the token's
#     step),
#   - on the card bench's CosmopolIC card (tests/sim/harness), the key of
#     its second slot, which logs the slot out after each signature, with a
#     digitalSignature certificate the bench issues for it: every signature
#     logs in with the page's PIN again, one at a time.
# Prints each side's median rate, the median of the rounds' ratios (eight
# threads' rate / one thread's: above 1 is faster), the CPU the eight
# threads kept busy, and the machine's load. A measurement, not a test: it
# never fails because of a figure (a signature that fails or does not
# verify is reported).
#
#   bench/compare_threads.sh [build folder]   (default: build-bench,
#                                              configured and built when needed)
#   THREADS_ROUNDS rounds (default 5); THREADS_SIGNATURES signatures of a
#   run (default 800), THREADS_CARD_SIGNATURES on the card (default 24);
#   THREADS_NO_CARD=1 leaves the card out.
#   THREADS_ROWS=file also writes the rows there as JSON (bench/compare.sh
#   puts them in its table).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build-bench}" 2>/dev/null && pwd || echo "${1:-$top/build-bench}")

. "$top/bench/bench_build.sh"
bench_build compare_threads "$build" plg_threads vrnlib vrnp11 || exit 0
command -v pkcs11-tool >/dev/null || { echo "compare_threads: no pkcs11-tool (package opensc)" >&2; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A CA for the bench's certificates.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=Bench Threads CA" 2>/dev/null &&
  printf 'keyUsage=critical,digitalSignature\n' >"$work/digital.ext" ||
  { echo "compare_threads: cannot make the CA" >&2; exit 0; }

# A machine file for a root: no trace; the readers only for the card.
root() {
  mkdir -p "$1/machine/etc/vrn" "$1/home" "$1/tmp"
  printf '[Install]\nDirectory=%s/\n%s' "$build/p11" "$2" >"$1/machine/etc/vrn/vrn.ini"
}
run() {
  local at=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u configvrn \
    VRN_ROOT="$at/machine" HOME="$at/home" TMPDIR="$at/tmp" "$@"
}
# A digitalSignature certificate of the CA for the public key (DER) in $2.
issue() {
  openssl pkey -pubin -inform DER -in "$2" -out "$1/pub.pem" 2>/dev/null &&
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1/throwaway.key" -out "$1/signer.csr" \
      -subj "/CN=Bench Threads Signer" 2>/dev/null &&
    openssl x509 -req -in "$1/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "$3" -days 2 \
      -extfile "$work/digital.ext" -force_pubkey "$1/pub.pem" -outform DER -out "$1/cert.der" 2>/dev/null
}

# The soft token: a key made on it (the first login sets the PIN) and its
# certificate.
soft=$work/soft
pin=Kp29sLx
mkdir -m 700 -p "$soft/tokens" && install -m 600 /dev/null "$soft/tokens/bench.tkn"
root "$soft" "$(printf '[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n[Soft Tokens]\n1=%s\n' "$soft/tokens/bench.tkn")"
tool() { run "$soft" pkcs11-tool --module "$build/p11/vrnp11.so" --slot 100 --login --pin "$pin" "$@"; }
tool --keypairgen --key-type rsa:2048 --id 01 --label bench >/dev/null 2>&1 &&
  tool --read-object --type pubkey --id 01 -o "$soft/pub.der" >/dev/null 2>&1 &&
  issue "$soft" "$soft/pub.der" 11 &&
  tool --write-object "$soft/cert.der" --type cert --id 01 --label bench >/dev/null 2>&1 ||
  { echo "compare_threads: cannot make the soft token's key and certificate" >&2; exit 0; }

export THREADS_WORK=$work THREADS_BUILD=$build
python3 "$top/bench/threads_rounds.py" soft "$soft" "$pin" "${THREADS_ROUNDS:-5}" "${THREADS_SIGNATURES:-800}" \
  >"$work/soft.json" || echo "compare_threads: the soft token's rounds failed" >&2

# The card: inside the card bench, the second slot's public key read, its
# certificate issued, then the rounds with the signature PIN.
if [ -z "${THREADS_NO_CARD:-}" ]; then
  card=$work/card
  root "$card" ""
  cat >"$work/card.sh" <<EOF
#!/usr/bin/env bash
set -u
tool() { env VRN_ROOT="$card/machine" HOME="$card/home" TMPDIR="$card/tmp" pkcs11-tool --module "$build/p11/vrnp11.so" --slot 2 "\$@"; }
id=\$(tool --list-objects --type pubkey 2>/dev/null | awk '/ID:/ { print \$2; exit }')
tool --read-object --type pubkey --id "\$id" -o "$card/pub.der" >/dev/null 2>&1 || exit 3
$(declare -f issue)
work=$work
issue "$card" "$card/pub.der" 12 || exit 3
exec python3 "$top/bench/threads_rounds.py" card "$card" 5678 "${THREADS_ROUNDS:-5}" "${THREADS_CARD_SIGNATURES:-24}"
EOF
  chmod +x "$work/card.sh"
  "$top/tests/sim/harness" --timeout 1200 --card "$top/tests/sim/cards/cosmopolic.json" -- "$work/card.sh" \
    >"$work/card.json" || echo "compare_threads: the card's rounds failed" >&2
fi

python3 - "$work" "${THREADS_ROWS:-}" "$top/bench" <<'PY'
import json, os, sys

work, rows_file = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from paired import show_rows
rows, notes = [], []
for side, name in (("soft", "threads/soft token, digitalSignature key: 8 threads vs 1 (signatures/s)"),
                   ("card", "threads/card, key that logs out after use: 8 threads vs 1 (signatures/s)")):
    try:
        result = json.load(open(os.path.join(work, side + ".json")))
    except (OSError, ValueError):
        continue
    rows.append((name, "%.0f" % result["eight"], "%.0f" % result["one"], "%.2f" % result["ratio"],
                 "%.2f-%.2f" % (result["ratio_lo"], result["ratio_hi"])))
    notes.append(result["note"])
show_rows(("threads", "8 threads", "1 thread", "ratio", "range"), rows, notes, rows_file)
PY
