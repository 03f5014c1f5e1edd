#!/bin/sh
# pkcs11-tool over a CT-API terminal of the test CT-API library holding the
# simulated SetCOS card (harness --terminal-card): the terminal's slots and
# name, its keypad as the protected authentication path, a signature after
# the PIN typed on the keypad, a cancel and a time-out that leave the card's
# tries alone, a PIN given by the application refused, and a change of PIN
# on the keypad; a logout resets the card (RESET CT of the card unit), so the
# card keeps no verified PIN.
set -eu
module=$1
ctapi=$2
pub=$3
. "$(dirname "$0")/ctapi_terminal.sh"
card_log() { simctl --ctl "$SIM_TERMINAL_CTL" log "$@"; }
tries() {
  simctl --ctl "$SIM_TERMINAL_CTL" dump |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["pins"][0]["tries"])'
}

out=$(tool -L -v)
echo "$out"
for id in 1 2 3; do
  echo "$out" | grep -q "(0x$id): DEMO1 CTSIM V0100 1" || fail "slot $id is not the terminal"
done
echo "$out" | grep -q 'manufacturer: *DEMO1$' || fail "the terminal's manufacturer"
out=$(tool -T)
echo "$out"
echo "$out" | grep -q 'token label *: Simulated SetCOS$' || fail "no token through the terminal"
echo "$out" | grep -q 'token flags *: login required, PIN pad present, token initialized, PIN initialized$' ||
  fail "the keypad is not the protected authentication path"
grep -q '^> 1 2011000000$' "$root/ctapi.log" || fail "no RESET CT"
grep -q '^> 1 2012' "$root/ctapi.log" || fail "no REQUEST ICC"

# The PIN on the keypad: the terminal gets the VERIFY with a blank PIN
# block, the card the VERIFY with the PIN typed in it.
printf 'data to sign\n' > "$root/data"
printf '1234\n' > "$root/keypad"
: > "$root/ctapi.log"
card_log --clear > /dev/null
tool --login --sign -m SHA1-RSA-PKCS --id 45 -i "$root/data" -o "$root/sig"
openssl dgst -sha1 -verify "$pub" -signature "$root/sig" "$root/data" || fail "signature does not verify"
cat "$root/ctapi.log"
grep -q '^> 1 2018010014520F01060020000108000000000000000080010A$' "$root/ctapi.log" ||
  fail "PERFORM VERIFICATION bytes"
grep -q '^keypad typed 4$' "$root/ctapi.log" || fail "nothing typed"
card_log | grep -q '^> 00200001083132333400000000$' || fail "the card did not get the typed PIN"
[ "$(tries)" = 3 ] || fail "tries after the right PIN"

# Cancel and time-out: CKR_CANCEL, the card sees no VERIFY, the tries stay.
for entry in cancel timeout; do
  printf '%s\n' "$entry" > "$root/keypad"
  card_log --clear > /dev/null
  if out=$(tool --login -O 2>&1); then fail "$entry logged in"; fi
  echo "$out"
  echo "$out" | grep -q 'CKR_CANCEL' || fail "$entry is not CKR_CANCEL"
  if card_log | grep -q '^> 0020000108'; then fail "$entry reached the card"; fi
  [ "$(tries)" = 3 ] || fail "$entry changed the tries"
done

# A PIN from the application where the keypad is required.
card_log --clear > /dev/null
if out=$(tool --login --pin 1234 -O 2>&1); then fail "a typed PIN logged in"; fi
echo "$out" | grep -q 'CKR_PIN_LEN_RANGE' || fail "a typed PIN is not CKR_PIN_LEN_RANGE"
if card_log | grep -q '^> 0020000108'; then fail "the typed PIN reached the card"; fi

# A change of PIN on the keypad, then the new PIN signs.
printf '1234 5678\n' > "$root/keypad"
: > "$root/ctapi.log"
tool --change-pin
cat "$root/ctapi.log"
grep -q '^> 1 201901001D5218' "$root/ctapi.log" || fail "no MODIFY VERIFICATION DATA"
grep -q '^> 1 201901001D5218'01060E0024000110'00000000000000000000000000000000'80010A'$' "$root/ctapi.log" ||
  fail "MODIFY VERIFICATION DATA bytes"
grep -q '^keypad typed 4 4$' "$root/ctapi.log" || fail "old and new PIN not typed"
printf '5678\n' > "$root/keypad"
tool --login --sign -m SHA1-RSA-PKCS --id 45 -i "$root/data" -o "$root/sig2"
openssl dgst -sha1 -verify "$pub" -signature "$root/sig2" "$root/data" || fail "signature after the change"

# A logout: the card forgets the PIN the keypad gave it.
printf '5678\n' > "$root/keypad"
: > "$root/ctapi.log"
terminal /usr/bin/python3 - "$module" <<'PY' || fail "login and logout on the keypad"
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION)
session.login(None)
session.logout()
PY
grep -q '^> 1 2011010100$' "$root/ctapi.log" || fail "no RESET CT of the card at the logout"
verified=$(simctl --ctl "$SIM_TERMINAL_CTL" status |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["verified"])')
[ "$verified" = "[]" ] || fail "the card still holds a verified PIN: $verified"
echo OK
