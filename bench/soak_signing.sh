#!/usr/bin/env bash
# The signing soak run long: threads of one process, each with two plug-in
# objects of vrn.so, signing at once with a non-repudiation certificate on
# the soft token, every signature verified by openssl cms -verify; then
# fresh processes of eight threads whose first signatures start together
# (the test main_plg_soak runs the same with small counts). Fails when one
# answer was not 0 or one signature does not verify.
#
#   bench/soak_signing.sh [build folder] [rounds] [processes] [threads]
#                         (default: the tree's build folder; 100 rounds,
#                         200 processes, 8 threads)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-100}
processes=${3:-200}
threads=${4:-8}

cmake --build "$build" --target vrnlib vrnp11 plgsoak >/dev/null || { echo "soak: build failed" >&2; exit 1; }
PYTHONPATH="$top/tests/main:$top/tests/p11" /usr/bin/python3 "$top/tests/main/plg/check_plg_soak.py" "$build" \
  --rounds "$rounds" --processes "$processes" --threads "$threads"
