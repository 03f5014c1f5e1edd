#!/usr/bin/env bash
# bench/ui_first_paint.sh [build folder] [runs]: time from a show call to a
# dialog's first paint, offscreen and on X11 (a fresh Xvfb through
# xvfb-run), for the first dialog of a process and for later ones. Each run
# is a new process; prints min / median / max in milliseconds.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
program="$build/bench/ui_first_paint"
[ -x "$program" ] || { echo "ui_first_paint: build $program first" >&2; exit 1; }

summary() {  # label, then the figures on stdin
  sort -n | awk -v label="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { printf "%-16s no figures\n", label; exit }
    printf "%-16s min %7.2f  median %7.2f  max %7.2f ms  (%d)\n", label, v[1], v[int((NR + 1) / 2)], v[NR], NR }'
}

measure() {  # platform label, then the command that runs the program
  local label=$1; shift
  local out; out=$(mktemp)
  for _ in $(seq "$runs"); do "$@" >> "$out"; done
  awk '$1 == "first" { print $2 }' "$out" | summary "$label first"
  awk '$1 == "later" { print $2 }' "$out" | summary "$label later"
  rm -f "$out"
}

measure offscreen env QT_QPA_PLATFORM=offscreen "$program" 20
if command -v xvfb-run > /dev/null; then
  measure xcb env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY xvfb-run -a "$program" 20
else
  echo "xcb: xvfb-run is not installed" >&2
fi
