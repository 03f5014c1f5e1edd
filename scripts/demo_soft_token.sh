#!/usr/bin/env bash
# The main job on a soft token in a fresh folder: the first login sets the
# PIN, a 2048-bit key pair is made on the token, a self-signed certificate is
# written beside it, data is signed through pkcs11-tool and verified by
# openssl, signed again through the plug-in interface of vrn.so as a web
# page asks for it (the plug-in host of the tests plays the browser) and
# verified by openssl cms, and a new process lists the token.
# usage: demo_soft_token.sh BUILD
set -euo pipefail
build=$1
module=$build/p11/vrnp11.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=1234
# A machine file of its own: only the one token is configured.
export VRN_ROOT=$work/machine HOME=$work/home
unset XDG_CONFIG_HOME configvrn
mkdir -p "$VRN_ROOT/etc/vrn" "$HOME"
# Registered as the suite registers a new token: an empty file, which the
# module makes a new token of (a configured file that is missing is no token).
mkdir -m 700 "$work/tokens" && install -m 600 /dev/null "$work/tokens/demo.tkn"
printf '[Install]\nDirectory=%s/\n[Smart Card Reader]\nDetect=0\n[Soft Tokens]\n1=%s/tokens/demo.tkn\n' \
  "$(dirname "$module")" "$work" >"$VRN_ROOT/etc/vrn/vrn.ini"
tool=(pkcs11-tool --module "$module" --slot 100)

echo "Soft token in a fresh folder ($work/tokens/demo.tkn, slot 100):"
"${tool[@]}" -L | sed -n 's/^  token \(label\|flags\) *: /  token \1: /p'
"${tool[@]}" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 --label demo >/dev/null 2>&1
echo "  first login set the PIN; generated a 2048-bit RSA key pair on the token"

cat >"$work/openssl.cnf" <<CNF
openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so
MODULE_PATH = $module
CNF
OPENSSL_CONF=$work/openssl.cnf openssl req -new -x509 -days 365 -engine pkcs11 -keyform engine \
  -key "pkcs11:token=demo;object=demo;type=private;pin-value=$pin" -subj "/O=Demo Org/CN=Demo User" \
  -outform DER -out "$work/cert.der" >/dev/null 2>&1
"${tool[@]}" --login --pin "$pin" --write-object "$work/cert.der" --type cert --id 01 --label demo >/dev/null 2>&1
echo "  self-signed certificate written: $(openssl x509 -inform DER -in "$work/cert.der" -noout -subject)"

printf 'Data signed on the soft token.\n' >"$work/data.txt"
"${tool[@]}" --login --pin "$pin" --sign -m SHA1-RSA-PKCS --id 01 -i "$work/data.txt" -o "$work/data.sig" \
  >/dev/null 2>&1
openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
echo "  signed data.txt (SHA1-RSA-PKCS) with pkcs11-tool; openssl says: $(openssl dgst -sha1 -verify "$work/pub.pem" \
  -signature "$work/data.sig" "$work/data.txt")"

# A page's properties and the "Sign" command, as a browser hands them over.
text='Signed for a web page: Grüße & 100%'
quoted=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$text")
"$build/tests/support/plghost" "$build/main/vrn.so" - >"$work/plg.txt" <<SCRIPT
set Certificate $(base64 -w0 "$work/cert.der")
set Password $pin
set DataToBeSigned $quoted
invoke Sign
get Signature
SCRIPT
echo "  signed through the plug-in interface of vrn.so (as a web page asks): \"Sign\" answered" \
  "$(sed -n 's/^invoke Sign=//p' "$work/plg.txt")"
sed -n 's/^get Signature=//p' "$work/plg.txt" |
  /usr/bin/python3 -c 'import sys, urllib.parse; sys.stdout.buffer.write(urllib.parse.unquote_to_bytes(sys.stdin.read().strip()))' \
    >"$work/web.p7s"
openssl x509 -inform DER -in "$work/cert.der" -out "$work/cert.pem"
echo "  openssl cms -verify says: $(openssl cms -verify -inform DER -binary -in "$work/web.p7s" -CAfile "$work/cert.pem" \
  -purpose any -out "$work/web.txt" 2>&1)"
echo "  and the signed content is: $(cat "$work/web.txt")"

echo "  after a restart, a new process lists the token's objects:"
"${tool[@]}" --login --pin "$pin" -O 2>/dev/null | sed -n 's/^\(Data object\|Certificate Object\|Private Key Object\|Public Key Object\).*/    &/p' |
  sed 's/Data object [0-9]*/Data object/'
echo "  token manufacturer is now the certificate issuer's organisation:" \
  "$("${tool[@]}" -T | sed -n 's/^  token manufacturer *: //p')"
