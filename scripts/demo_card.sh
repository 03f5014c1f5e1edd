#!/usr/bin/env bash
# The card part of the main job: the simulated SetCOS 4.4.1 card in a
# private PC/SC stack; the module lists it, reads its certificate and signs
# with the card's key (PIN 1234), and openssl verifies the signature with
# the public key of the certificate read from the card.
#   demo_card.sh MODULE
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'signed on the card through vrnp11\n' >"$work/msg"
echo "PKCS #11 module with the simulated card in reader 'Virtual PCD 00 00':"
"$top/tests/sim/harness" --timeout 120 --card "$top/tests/sim/cards/setcos441.json" -- sh -c "
  set -e
  pkcs11-tool --module '$module' -I
  pkcs11-tool --module '$module' -L
  pkcs11-tool --module '$module' --read-object --type cert --id 45 -o '$work/cert.der'
  pkcs11-tool --module '$module' --login --pin 1234 --sign -m SHA1-RSA-PKCS --id 45 \
    -i '$work/msg' -o '$work/sig'
  echo 'The card saw (MANAGE SECURITY ENVIRONMENT and PERFORM SECURITY OPERATION):'
  simctl log | grep -E '> 0022|> 002A' | sed 's/^/  /'
"
openssl x509 -inform DER -in "$work/cert.der" -noout -subject
openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
echo "openssl dgst -sha1 -verify (public key of the card's certificate):"
openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/sig" "$work/msg"
