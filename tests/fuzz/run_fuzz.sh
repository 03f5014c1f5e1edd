#!/usr/bin/env bash
# Builds one libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it for a bounded time on a corpus seeded with the
# fixtures.
#   run_fuzz.sh NAME SECONDS OUTDIR SEEDDIR SOURCE...
# VRN_FUZZ_SECONDS overrides SECONDS. Exit 77 (skipped) without clang.
set -euo pipefail
name=$1
seconds=${VRN_FUZZ_SECONDS:-$2}
out=$3
seeds=$4
shift 4
top=$(cd "$(dirname "$0")/../.." && pwd)
compiler=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$compiler" ]; then
  echo "clang++ not found: $name skipped"
  exit 77
fi
mkdir -p "$out/$name.corpus"
"$compiler" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$top" "$top/tests/fuzz/$name.cpp" "$@" -o "$out/$name"
cd "$out"
# The target's scratch files stay under the build folder and go with the run.
scratch=$(mktemp -d "$out/$name.tmp.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
TMPDIR=$scratch UBSAN_OPTIONS=print_stacktrace=1 "./$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$name.corpus" "$seeds"
