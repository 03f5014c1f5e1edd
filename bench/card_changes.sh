#!/usr/bin/env bash
# Card changes on the card bench run long: the card taken out and put back
# 300 times with the card tool's dialog and the administration program's
# window open, every change to be shown by both within 2 s (the check lists
# what either missed), and the administration program's heap (mallinfo2,
# one arena so that it counts every thread's) when it showed the card back
# after cycle 10 and after the last cycle, which may differ by 100 kB at
# most (the test card_changes_shown runs 50 cycles without the heap).
#
#   bench/card_changes.sh [build folder] [cycles]
#                         (default: the tree's build folder; 300 cycles)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
cycles=${2:-300}

cmake --build "$build" --target cardwatch_watch vrnxadm_watch vrnlib vrnp11 >/dev/null ||
  { echo "card changes: build failed" >&2; exit 1; }
MALLOC_ARENA_MAX=1 "$top/tests/sim/harness" --timeout $((cycles * 8 + 120)) \
  --card "$top/tests/sim/cards/setcos441.json" -- \
  /usr/bin/python3 "$top/tests/cardwatch/check_card_changes.py" \
  "$build/tests/cardwatch/cardwatch_watch" "$build/tests/admin/vrnxadm_watch" "$build/main/vrn.so" \
  "$build/p11/vrnp11.so" --cycles "$cycles" --heap 10 "$cycles" --heap-limit 102400
