#!/bin/sh
# pkcs11-tool -L on the bench with a configured test token: the slots of the
# readers come first, the test token's slot (200) after them.
set -eu
module=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/vrn" "$root/home"
printf '[Test Tokens]\n1=Order,1234,87654321\n' >"$root/etc/vrn/vrn.ini"
out=$(VRN_ROOT=$root HOME=$root/home XDG_CONFIG_HOME= pkcs11-tool --module "$module" -L)
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }
ids=$(echo "$out" | sed -n 's/^Slot [0-9]* (0x\([0-9a-f]*\)):.*/\1/p' | tr '\n' ' ')
[ "$ids" = "1 2 3 4 5 6 c8 65 66 " ] || fail "slot order is '$ids', not the six reader slots, 0xc8 and the padding"
echo "$out" | grep -A1 '(0xc8):' | grep -q "token label *: Order" || fail "no test token in slot 200"
echo OK
