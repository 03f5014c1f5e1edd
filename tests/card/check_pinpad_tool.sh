#!/bin/sh
# pkcs11-tool over the pin-pad reader of the test PC/SC library holding the
# simulated SetCOS card (harness --terminal-card): the keypad as the
# protected authentication path, the verify and modify structures byte for
# byte, a signature after the PIN typed on the keypad, a change of PIN there,
# a cancel and a time-out.
set -eu
module=$1
fake=$2
pub=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/machine/etc/vrn" "$root/home"
# VRN_TEST_TRACE names a module trace file when a run needs one.
printf "[PCSC]\nLibrary=%s\n[Smart Card Reader]\nPoll=0\nCheckPinPad=1\n[Trace]\nFile=${VRN_TEST_TRACE:-}\n" "$fake" > "$root/machine/etc/vrn/vrn.ini"
cat > "$root/script" <<EOF
reader Pin Pad Reader
simcard 0 $SIM_TERMINAL_PORT
features 0 06 04 42 33 00 06 07 04 42 33 00 07
keypad 0 $root/keypad
EOF
fail() { echo "FAIL: $*"; exit 1; }
tool() {
  env -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u configvrn VRN_ROOT="$root/machine" HOME="$root/home" \
      VRN_FAKE_PCSC_SCRIPT="$root/script" VRN_FAKE_PCSC_LOG="$root/log" \
      pkcs11-tool --module "$module" "$@"
}
card_log() { simctl --ctl "$SIM_TERMINAL_CTL" log "$@"; }
tries() {
  simctl --ctl "$SIM_TERMINAL_CTL" dump |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["pins"][0]["tries"])'
}
# The data of the control call with that code.
control() { sed -n "s/^SCardControl $1 \([0-9A-F]*\) out=.*/\1/p" "$root/log"; }

out=$(tool -L -T)
echo "$out"
echo "$out" | grep -q '(0x1): Pin Pad Reader' || fail "no slot for the reader"
echo "$out" | grep -q 'token label *: Simulated SetCOS$' || fail "no token through the reader"
echo "$out" | grep -q 'token flags *: login required, PIN pad present, token initialized, PIN initialized$' ||
  fail "the keypad is not the protected authentication path"

printf 'data to sign\n' > "$root/data"
printf '1234\n' > "$root/keypad"
: > "$root/log"
card_log --clear > /dev/null
tool --login --sign -m SHA1-RSA-PKCS --id 45 -i "$root/data" -o "$root/sig"
openssl dgst -sha1 -verify "$pub" -signature "$root/sig" "$root/data" || fail "signature does not verify"
# Time-outs 0, ASCII, 8-byte block, no length field, 4 to 8 digits, the
# validation key, messages FF, language 0x0409, index 0, no prologue, 13
# bytes of VERIFY with its blank block.
[ "$(control 0x42330006)" = 0000020800080402FF0904000000000D00000000200001080000000000000000 ] || fail "verify structure: $(control 0x42330006)"
grep -q '^keypad typed 4$' "$root/log" || fail "nothing typed"
card_log | grep -q '^> 00200001083132333400000000$' || fail "the card did not get the typed PIN"

printf '1234 5678\n' > "$root/keypad"
: > "$root/log"
tool --change-pin
# The same, and the current PIN at 0, the new at 8, confirm the new and
# enter the current, three messages, 21 bytes of CHANGE REFERENCE DATA.
[ "$(control 0x42330007)" = 000002080000080804030203090400000000000015000000002400011000000000000000000000000000000000 ] || fail "modify structure: $(control 0x42330007)"
grep -q '^keypad typed 4 4$' "$root/log" || fail "old and new PIN not typed"

# A cancel is CKR_CANCEL; a time-out is the status word 64 00 for the card
# driver, a failure. Neither reaches the card nor costs a try.
for entry in cancel:CKR_CANCEL timeout:CKR_DEVICE_ERROR; do
  printf '%s\n' "${entry%%:*}" > "$root/keypad"
  card_log --clear > /dev/null
  if out=$(tool --login -O 2>&1); then fail "$entry logged in"; fi
  echo "$out" | grep -q "${entry#*:}" || fail "$entry: $out"
  if card_log | grep -q '^> 0020000108'; then fail "$entry reached the card"; fi
  [ "$(tries)" = 3 ] || fail "$entry changed the tries"
done

printf '5678\n' > "$root/keypad"
tool --login --sign -m SHA1-RSA-PKCS --id 45 -i "$root/data" -o "$root/sig2"
openssl dgst -sha1 -verify "$pub" -signature "$root/sig2" "$root/data" || fail "signature after the change"
echo OK
