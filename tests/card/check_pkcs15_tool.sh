#!/bin/sh
# The PKCS #15 card through pkcs11-tool: the token's label, serial and
# manufacturer as the image's TokenInfo holds them, its objects before and
# after login with the IDs and labels of its directories, and a certificate
# read back byte for byte.
#   check_pkcs15_tool.sh MODULE IMAGE
set -eu
module=$1
image=$2
oracle=$(dirname "$0")/pkcs15_oracle.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

/usr/bin/python3 "$oracle" image "$image" >"$work/image"
field() { # kind key: the first value of the key in lines of that kind
  grep "^$1 " "$work/image" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -1
}
text() { /usr/bin/python3 -c 'import sys; print(bytes.fromhex(sys.argv[1]).decode())' "$1"; }

token=$(pkcs11-tool --module "$module" --slot 1 -T)
echo "$token"
label=$(text "$(field tokeninfo label)")
maker=$(text "$(field tokeninfo manufacturer)")
serial=$(field tokeninfo serial | tr 'a-f' 'A-F')
echo "$token" | grep -q "token label *: $label" || fail "token label is not '$label'"
echo "$token" | grep -q "token manufacturer *: $maker" || fail "manufacturer is not '$maker'"
echo "$token" | grep -q "serial num *: $serial" || fail "serial is not '$serial'"
# A card with two user PINs: a slot for each, labelled after its PIN; the
# second PIN of the two-PIN image is a transport PIN.
pins=$(grep -c "^aodf " "$work/image")
if [ "$pins" -eq 2 ]; then
  [ "$(echo "$token" | grep -c "token label *: $label (")" -eq 2 ] || fail "not two PIN slots named after their PINs"
  echo "$token" | grep -A1 '(0x2): Virtual PCD 00 00' | grep -q "token label *: $label (Authenticatio)" ||
    fail "slot 2 is not the authentication PIN's"
  echo "$token" | grep -q "user PIN to be changed" || fail "the transport PIN is not flagged"
fi

before=$(pkcs11-tool --module "$module" --slot 1 -O)
echo "$before"
cert_label=$(text "$(field cdf label)")
cert_id=$(field cdf id)
key_label=$(text "$(field prkdf label)")
echo "$before" | grep -q "label: *$cert_label" || fail "no certificate '$cert_label' before login"
echo "$before" | grep -qi "ID: *$cert_id" || fail "no ID $cert_id before login"
echo "$before" | grep -q "Private Key Object" && fail "a private key is listed before login"

after=$(pkcs11-tool --module "$module" --slot 1 --login --pin "${PIN:-1234}" -O)
echo "$after"
echo "$after" | grep -A3 "Private Key Object" | grep -q "label: *$key_label" || fail "no private key '$key_label' after login"

if [ "$pins" -eq 2 ]; then
  # The second PIN's slot: its own key after its login, never the first one's.
  second=$(pkcs11-tool --module "$module" --slot 2 --login --pin 5678 -O)
  echo "$second"
  other=$(text "$(grep "^prkdf " "$work/image" | sed -n 2p | tr ' ' '\n' | sed -n 's/^label=//p')")
  echo "$second" | grep -A3 "Private Key Object" | grep -q "label: *$other" || fail "no private key '$other' in slot 2"
  echo "$second" | grep -A3 "Private Key Object" | grep -q "label: *$key_label" && fail "slot 2 shows '$key_label'"
  echo "$after" | grep -A3 "Private Key Object" | grep -q "label: *$other" && fail "slot 1 shows '$other'"
fi

pkcs11-tool --module "$module" --slot 1 --read-object --type cert --id "$cert_id" -o "$work/cert.der"
/usr/bin/python3 "$oracle" files "$image" | awk -v p=3F0050154331 '$1 == p { print $2 }' | xxd -r -p >"$work/file.der"
cmp "$work/cert.der" "$work/file.der" || fail "the certificate read differs from the card file"
echo OK
