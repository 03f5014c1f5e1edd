#!/usr/bin/env bash
# The suite's main job on its embedded default: builds the suite, shows what
# it derives and reads, then loads the PKCS #11 module in real PKCS #11
# clients: with a soft token in a fresh folder (also signing through the
# main library's plug-in interface, as a web page asks), and with the
# simulated card in a private PC/SC stack, whose signature openssl verifies;
# then the desktop half in a private root: the suite installed from the
# build with its own setup, Firefox ESR logging in to a TLS server with a
# token's key, and (with Xvfb) the PIN dialog and the tray icon as PNGs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/configure.sh
vrn_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# What the job runs, not the tests (scripts/run-tests.sh builds those).
cmake --build build -j "$(nproc)" --target vrndemo >/dev/null
./build/tools/vrnxinfo
module=$top/build/p11/vrnp11.so
echo
bash scripts/demo_soft_token.sh "$top/build"
echo
bash scripts/demo_card.sh "$module"
echo
bash scripts/demo_desktop.sh "$top/build"
