#!/usr/bin/env bash
# The scripts' configure step (scripts/configure.sh, used by demo.sh and
# run-tests.sh) on a build folder made by a plain "cmake -S . -B build"
# (Unix Makefiles) keeps that generator instead of failing with "generator
# Ninja does not match", and gives a new folder Ninja.
#   check_configure.sh SOURCE
set -uo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$source"
. scripts/configure.sh
failed=0
generator() { sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$1/CMakeCache.txt"; }

# Configures the folder with the scripts' step; it must keep or get the
# generator named.
expect() {
  local what=$1 folder=$2 wanted=$3
  if vrn_configure "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$folder.log" 2>&1 &&
      [ "$(generator "$folder")" = "$wanted" ]; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    tail -5 "$folder.log"
    failed=1
  fi
}

cmake -S . -B "$work/plain" >"$work/plain.log" 2>&1 || { cat "$work/plain.log"; exit 1; }
expect "a folder made by plain cmake is configured again with its Makefiles" "$work/plain" "Unix Makefiles"
expect "a new folder gets Ninja" "$work/fresh" "Ninja"
exit $failed
