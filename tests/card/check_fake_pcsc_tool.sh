#!/bin/sh
# pkcs11-tool over the module with the test PC/SC library named in the
# machine file and scripted through its environment: the reader's slots and
# the card's one transaction, seen from the library's call log.
set -eu
module=$1
fake=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/machine/etc/vrn" "$root/home"
printf '[PCSC]\nLibrary=%s\n[Smart Card Reader]\nPoll=0\n' "$fake" > "$root/machine/etc/vrn/vrn.ini"
printf 'reader Pin Pad Reader\ncard 0 3B9F96801FC00068104405014649534531C80100008F\n' > "$root/script"
fail() { echo "FAIL: $*"; exit 1; }
out=$(env -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u configvrn VRN_ROOT="$root/machine" HOME="$root/home" TMPDIR="$root" \
      VRN_FAKE_PCSC_SCRIPT="$root/script" VRN_FAKE_PCSC_LOG="$root/log" \
      pkcs11-tool --module "$module" -L)
echo "$out"
for id in 1 2 3; do
  echo "$out" | grep -q "(0x$id): Pin Pad Reader" || fail "slot $id is not the scripted reader"
done
echo "$out" | grep -A1 '(0x1): Pin Pad Reader' | grep -q 'token state\|token label' || fail "no token in slot 1"
cat "$root/log"
grep -q '^SCardConnect Pin Pad Reader share=2 protocols=3$' "$root/log" || fail "no shared connection"
grep -q '^SCardBeginTransaction$' "$root/log" || fail "no transaction"
grep -q '^SCardEndTransaction disposition=0$' "$root/log" || fail "transaction not ended leaving the card"
grep -q '^SCardDisconnect disposition=0$' "$root/log" || fail "not disconnected leaving the card"
echo OK
