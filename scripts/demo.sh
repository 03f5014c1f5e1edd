#!/usr/bin/env bash
# The suite's main job on its embedded default: builds the suite and shows
# what it derives and reads.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
./build/tools/vrnxinfo
