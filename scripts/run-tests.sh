#!/usr/bin/env bash
# Builds the suite and runs every test: the normal build, then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
cd "$top"
. scripts/configure.sh

vrn_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
(cd build && ctest -j "$jobs" --output-on-failure)

vrn_configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVRN_SANITIZE=ON -DVRN_BENCH=OFF
cmake --build build-asan -j "$jobs"
# The suite answers a failed allocation with an error code; let ASan return
# null as the allocator would instead of aborting.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 ctest -j "$jobs" -L unit --output-on-failure)

# Tests labelled tsan run once more under ThreadSanitizer.
vrn_configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRN_TSAN=ON -DVRN_BENCH=OFF
cmake --build build-tsan -j "$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" -L tsan --output-on-failure --no-tests=ignore)
