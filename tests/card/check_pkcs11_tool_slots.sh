#!/bin/sh
# pkcs11-tool lists three slots for each virtual reader, the card's token in
# the first slot of reader 0 only.
set -eu
module=$1
out=$(pkcs11-tool --module "$module" -L)
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }
for id in 1 2 3; do
  echo "$out" | grep -q "(0x$id): Virtual PCD 00 00" || fail "slot $id is not reader 0"
done
for id in 4 5 6; do
  echo "$out" | grep -q "(0x$id): Virtual PCD 00 01" || fail "slot $id is not reader 1"
done
[ "$(echo "$out" | grep -c 'Virtual PCD')" -eq 6 ] || fail "not six reader slots"
# The slot after each reader line: a token only in slot 1.
echo "$out" | grep -A1 '(0x1): Virtual PCD 00 00' | grep -q 'token state\|token label' || fail "no token in slot 1"
for id in 2 3 4 5 6; do
  echo "$out" | grep -A1 "(0x$id): Virtual PCD" | grep -q '(empty)' || fail "slot $id is not empty"
done
echo OK
