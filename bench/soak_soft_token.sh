#!/usr/bin/env bash
# The soft-token soak run long: threads signing, searching, creating and
# destroying token objects while one thread logs out and in, every handle's
# label checked and every code held to the ones PKCS #11 names for the race
# (the test p11_soft_token_soak runs the same for a few seconds). Prints the
# counts of the run; fails when the soak found a fault.
#
#   bench/soak_soft_token.sh [build folder] [seconds] [threads]
#                            (default: build-soak, configured and built when
#                            needed; 150 seconds; 16 threads)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-soak}
seconds=${2:-150}
threads=${3:-16}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRN_WERROR=OFF -DVRN_BENCH=OFF \
    >/dev/null || { echo "soak: cannot configure $build" >&2; exit 1; }
fi
cmake --build "$build" --target p11_soft_token_soak >/dev/null || { echo "soak: build failed" >&2; exit 1; }
program=$(find "$build" -name p11_soft_token_soak -type f -perm -u+x | head -n 1)
[ -n "$program" ] || { echo "soak: no p11_soft_token_soak in $build" >&2; exit 1; }

VRN_SOAK_SECONDS=$seconds VRN_SOAK_THREADS=$threads "$program" --gtest_brief=1
