#!/usr/bin/env bash
# The resident taskbar as a laptop runs it: vrn with an empty command line
# over the real module with a soft token holding a certificate and a card of
# the bench in reader 0, left idle; prints the CPU it used over the idle
# seconds (share of one core) and its resident memory (VmRSS, VmHWM).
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
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/machine/etc/vrn" "$root/home" "$root/tmp" "$root/tokens"
printf '[Install]\nDirectory=%s/p11/\n[Soft Tokens]\n1=%s/tokens/t.tkn\n' "$build" "$root" \
  > "$root/machine/etc/vrn/vrn.ini"
export VRN_ROOT=$root/machine HOME=$root/home TMPDIR=$root/tmp
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$root/k.pem" -subj /CN=Bench -days 30 \
  -addext basicConstraints=critical,CA:FALSE -outform DER -out "$root/c.der" 2>/dev/null
pkcs11-tool --module "$build/p11/vrnp11.so" --login --pin 12345678 --write-object "$root/c.der" --type cert \
  --id 01 --label Bench >/dev/null 2>&1
"$build/main/vrn" &
pid=$!
# Start-up and the first round are not idle time.
sleep 5
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks)
end=$(date +%s.%N)
rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/{print $2}' "/proc/$pid/status")
threads=$(awk '/Threads/{print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true
awk -v b="$before" -v a="$after" -v s="$start" -v e="$end" -v hz="$hz" -v rss="$rss" -v hwm="$hwm" \
  -v t="$threads" 'BEGIN {
    cpu = (a - b) / hz; wall = e - s;
    printf "idle %.1f s: CPU %.3f s = %.3f %% of one core\n", wall, cpu, 100 * cpu / wall;
    printf "resident memory %.1f MB (peak %.1f MB), %d threads\n", rss / 1024, hwm / 1024, t }'
