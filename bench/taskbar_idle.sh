#!/usr/bin/env bash
# The resident taskbar as a laptop runs it: vrn with an empty command line
# over the real module with a soft token holding a certificate and a card of
# the bench in reader 0, left idle. Prints the CPU it used over the idle
# seconds (share of one core, from the kernel's per-thread run times in
# nanoseconds and from the process's clock ticks), its wake-ups per second
# by thread and its resident memory (VmRSS, VmHWM). A measurement, not a
# test: it never fails because of a figure.
#   bench/taskbar_idle.sh [build folder] [idle seconds, default 60]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-60}
if [ -z "${SIM_CTL:-}" ]; then
  exec "$top/tests/sim/harness" --timeout $((seconds + 120)) --card "$top/tests/sim/cards/setcos441.json" -- \
    "$0" "$build" "$seconds"
fi
root=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$root"' EXIT
mkdir -p "$root/machine/etc/vrn" "$root/home" "$root/tmp" "$root/tokens"
# Registered as the suite registers a new token: an empty file, which the
# module makes a new token of (a configured file that is missing is no token).
install -m 600 /dev/null "$root/tokens/t.tkn"
printf '[Install]\nDirectory=%s/p11/\n[Soft Tokens]\n1=%s/tokens/t.tkn\n[Trace]\nadmin=%s/admin.txt\n' \
  "$build" "$root" "$root" > "$root/machine/etc/vrn/vrn.ini"
export VRN_ROOT=$root/machine HOME=$root/home TMPDIR=$root/tmp
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$root/k.pem" -subj /CN=Bench -days 30 \
  -addext basicConstraints=critical,CA:FALSE -outform DER -out "$root/c.der" 2>/dev/null
if ! pkcs11-tool --module "$build/p11/vrnp11.so" --login --pin 12345678 --write-object "$root/c.der" --slot 100 \
  --type cert --id 01 --label Bench >"$root/tool.txt" 2>&1; then
  echo "taskbar_idle: the soft token did not take the certificate:" >&2
  cat "$root/tool.txt" >&2
  pkcs11-tool --module "$build/p11/vrnp11.so" -L >&2
  exit 1
fi
"$build/main/vrn" &
pid=$!
# Start-up and the first round are not idle time: wait until the soft
# token's certificate is in MY (the card's own is a self-signed root, which
# without a user to ask stays out of ROOT), then a little.
my=$root/home/.local/share/vrn/certstores/MY
for _ in $(seq 300); do
  [ "$(ls "$my"/*.cer 2>/dev/null | wc -l)" -ge 1 ] && break
  sleep 0.1
done
echo "certificates in MY: $(ls "$my"/*.cer 2>/dev/null | wc -l)"
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# Per thread: name, run time (ns), voluntary and involuntary switches.
threads() {
  for t in /proc/"$pid"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" "$(awk '{print $1}' "$t/schedstat")" \
      "$(awk '/^(non)?voluntary_ctxt_switches/{s += $2} END {print s}' "$t/status")"
  done
}
hz=$(getconf CLK_TCK)
# The run's own pcscd: what the module's card polling costs it.
pcscd=$(pgrep -x pcscd | head -1 || true)
pcscd_ticks() { [ -n "$pcscd" ] && awk '{print $14 + $15}' "/proc/$pcscd/stat" || echo 0; }
threads >"$root/before.txt"
pcscd_before=$(pcscd_ticks)
before=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks)
pcscd_after=$(pcscd_ticks)
end=$(date +%s.%N)
threads >"$root/after.txt"
rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/{print $2}' "/proc/$pid/status")
count=$(awk '/Threads/{print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true
pid=
awk -v b="$before" -v a="$after" -v s="$start" -v e="$end" -v hz="$hz" -v rss="$rss" -v hwm="$hwm" \
  -v t="$count" -v pb="$pcscd_before" -v pa="$pcscd_after" 'BEGIN {
    cpu = (a - b) / hz; wall = e - s;
    printf "idle %.1f s: CPU by clock ticks %.3f s = %.3f %% of one core\n", wall, cpu, 100 * cpu / wall;
    printf "the smart-card service meanwhile: %.3f s = %.3f %% of one core\n", (pa - pb) / hz,
           100 * (pa - pb) / hz / wall;
    printf "resident memory %.1f MB (peak %.1f MB), %d threads\n", rss / 1024, hwm / 1024, t }'
# Threads alive over the whole idle time: their run time and wake-ups.
awk -v wall="$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')" '
  NR == FNR { ns[$1] = $3; sw[$1] = $4; next }
  ($1 in ns) { d = $3 - ns[$1]; w = $4 - sw[$1]; total += d; wakes += w;
               printf "  thread %-16s %8.3f ms CPU, %6.1f wake-ups/s\n", $2, d / 1e6, w / wall }
  END { printf "CPU by run times %.3f s = %.4f %% of one core, %.1f wake-ups/s\n", total / 1e9,
               100 * total / 1e9 / wall, wakes / wall }' "$root/before.txt" "$root/after.txt"
