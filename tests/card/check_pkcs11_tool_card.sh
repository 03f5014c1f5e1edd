#!/bin/sh
# pkcs11-tool -L -T -M on the simulated SetCOS 4.4.1 card: the token's
# information from its PKCS #15 application and driver, its flags, and the
# card's mechanisms (raw RSA on the card standing in for the PKCS #1 ones)
# ahead of the software ones.
set -eu
module=$1
fail() { echo "FAIL: $*"; exit 1; }
out=$(pkcs11-tool --module "$module" -L -T -M)
echo "$out"
slot=$(echo "$out" | sed -n '/(0x1): Virtual PCD 00 00/,/^Slot /p')
expect() { echo "$slot" | grep -q "$1" || fail "slot 1 lacks: $1"; }
expect 'token label *: Simulated SetCOS$'
expect 'token manufacturer *: Setec$'
expect 'token model *: SetCOS$'
expect 'token flags *: login required, token initialized, PIN initialized$'
expect 'serial num *: 000012340441$'
expect 'pin min/max *: 4/8$'
expect 'hardware version *: 4.41$'
mechanisms=$(echo "$out" | sed -n '/^Supported mechanisms:/,$p' | tail -n +2)
[ "$(echo "$mechanisms" | head -4 | cut -d, -f1)" = "  RSA-X-509
  RSA-PKCS
  MD5-RSA-PKCS
  SHA1-RSA-PKCS" ] || fail "the card's mechanisms do not come first"
echo "$mechanisms" | grep -q '^  RSA-X-509, keySize={512,1024}, hw, encrypt, decrypt, sign' || fail "raw RSA"
echo "$mechanisms" | grep -q '^  RSA-PKCS, keySize={512,1024}, hw, encrypt, decrypt, sign' || fail "RSA-PKCS as raw RSA"
echo "$mechanisms" | grep -q '^  SHA1-RSA-PKCS, keySize={512,1024}, hw, sign, verify$' || fail "SHA1-RSA-PKCS flags"
echo "$mechanisms" | grep -q '^  MD5-RSA-PKCS, keySize={512,1024}, hw, sign, verify$' || fail "MD5-RSA-PKCS flags"
[ "$(echo "$mechanisms" | grep -c '^  RSA-X-509')" -eq 1 ] || fail "software raw RSA on a card slot"
echo "$mechanisms" | grep -q '^  SHA-1, ' || fail "software mechanisms"
echo "$mechanisms" | grep -q '^  RSA-PKCS-KEY-PAIR-GEN, ' || fail "key-pair generation"
echo OK
