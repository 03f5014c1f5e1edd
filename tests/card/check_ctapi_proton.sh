#!/bin/sh
# pkcs11-tool over a CT-API terminal of the test CT-API library holding the
# simulated Proton card (harness --terminal-card): its VERIFY carries a
# format-2 block (24 FF ..) for BCD digits, so the terminal gets the length
# nibble's place and BCD coding, and the card the digits typed in BCD.
set -eu
module=$1
ctapi=$2
pub=$3
. "$(dirname "$0")/ctapi_terminal.sh"

printf '1234\n' > "$root/keypad"
out=$(tool --login -O --type privkey)
echo "$out"
id=$(echo "$out" | sed -n 's/^ *ID: *\([0-9a-f]*\)$/\1/p' | head -1)
[ -n "$id" ] || fail "no private key after the PIN on the keypad"
cat "$root/ctapi.log"
# BCD (control 40) with the PIN one byte in (7), after its length nibble.
grep -q '^> 1 2018010014520F4007002000..0824FFFFFFFFFFFFFF80010A$' "$root/ctapi.log" ||
  fail "PERFORM VERIFICATION bytes"
grep -q '^card 002000..08241234FFFFFFFFFF$' "$root/ctapi.log" || fail "the card's VERIFY"

printf 'data to sign\n' > "$root/data"
printf '1234\n' > "$root/keypad"
tool --login --sign -m SHA1-RSA-PKCS --id "$id" -i "$root/data" -o "$root/sig"
openssl dgst -sha1 -verify "$pub" -signature "$root/sig" "$root/data" || fail "signature does not verify"
echo OK
