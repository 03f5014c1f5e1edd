#!/usr/bin/env bash
# The suite's main job on its embedded default: builds the suite, shows what
# it derives and reads, then loads the PKCS #11 module in real PKCS #11
# clients: with a soft token in a fresh folder (also signing through the
# main library's plug-in interface, as a web page asks), and with the
# simulated card in a private PC/SC stack, whose signature openssl verifies.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
./build/tools/vrnxinfo
module=$top/build/p11/vrnp11.so
echo
bash scripts/demo_soft_token.sh "$top/build"
echo
bash scripts/demo_card.sh "$module"
