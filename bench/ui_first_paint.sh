#!/usr/bin/env bash
# bench/ui_first_paint.sh [build folder] [runs]: time from a show call to a
# dialog's first paint, offscreen and on X11, for the first dialog of a
# process and for later ones, beside a plain Qt dialog of the same controls
# (bench/qt_first_paint, whose first figure includes making its
# QApplication, as the suite's first show call starts Qt). Each run is a new
# process, the two programs in turn; prints min / median / max in
# milliseconds.
#
# X11 is one Xvfb for all runs, started with -noreset: a bare Xvfb resets
# itself whenever its last client leaves, and the suite's display probe,
# the only client of a bare server, would otherwise pay that reset (about
# 20 ms) in the first dialog, which no desktop with other clients does.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
ours="$build/bench/ui_first_paint"
plain="$build/bench/qt_first_paint"
for program in "$ours" "$plain"; do
  [ -x "$program" ] || { echo "ui_first_paint: build $program first" >&2; exit 1; }
done

summary() {  # label and unit (default ms), then the figures on stdin
  sort -n | awk -v label="$1" -v unit="${2-ms}" '{ v[NR] = $1 } END {
    if (NR == 0) { printf "%-26s no figures\n", label; exit }
    printf "%-26s min %7.2f  median %7.2f  max %7.2f %s  (%d)\n", label, v[1], v[int((NR + 1) / 2)], v[NR], unit, NR }'
}

# The runs of both programs in turn (the first alternating), each run's
# lines prefixed with its program's name.
rounds() {
  for run in $(seq "$runs"); do
    if [ $((run % 2)) -eq 1 ]; then order=("$ours" "$plain"); else order=("$plain" "$ours"); fi
    for program in "${order[@]}"; do
      "$program" 20 | sed "s|^|$(basename "$program") |"
    done
  done
}

report() {  # platform label; the rounds' lines on stdin
  local out; out=$(mktemp)
  cat > "$out"
  for side in ui_first_paint qt_first_paint; do
    local name=suite; [ "$side" = qt_first_paint ] && name=plain-qt
    for kind in first later; do
      awk -v side="$side" -v kind="$kind" '$1 == side && $2 == kind { print $3 }' "$out" |
        summary "$1 $name $kind"
    done
  done
  # The ratio of the first dialogs, run by run (a run's two programs
  # follow each other).
  paste <(awk '$1 == "ui_first_paint" && $2 == "first" { print $3 }' "$out") \
        <(awk '$1 == "qt_first_paint" && $2 == "first" { print $3 }' "$out") |
    awk '$2 > 0 { print $1 / $2 }' | summary "$1 first ratio" ""
  rm -f "$out"
}

QT_QPA_PLATFORM=offscreen rounds | report offscreen
if command -v xvfb-run > /dev/null; then
  # The rounds as a command text of their own (xvfb-run's shell drops
  # exported functions).
  export ours plain runs
  env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    bash -c "$(declare -f rounds); rounds" | report xcb
else
  echo "xcb: xvfb-run is not installed" >&2
fi
