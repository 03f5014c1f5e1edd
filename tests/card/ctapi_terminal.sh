# Sourced by the CT-API checks (after module=, ctapi=): a private machine
# file naming the test CT-API library as terminal "1,1,<library>" with
# pin-pad checks on and PC/SC off, and pkcs11-tool run against it with the
# terminal's card on SIM_TERMINAL_PORT, its keypad file "$root/keypad" and
# its log "$root/ctapi.log" (terminal runs any command so). VRN_TEST_TRACE
# names a module trace file when a run needs one.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/machine/etc/vrn" "$root/home"
printf "[PCSC]\nEnable=0\n[Smart Card Reader]\nPoll=0\nCheckPinPad=1\n[CTAPI]\n1=1,1,%s\n[Trace]\nFile=${VRN_TEST_TRACE:-}\n" "$ctapi" \
  > "$root/machine/etc/vrn/vrn.ini"
fail() { echo "FAIL: $*"; exit 1; }
# A command in the terminal's environment.
terminal() {
  env -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u configvrn VRN_ROOT="$root/machine" HOME="$root/home" \
      VRN_CTAPI_SIM_PORT="$SIM_TERMINAL_PORT" VRN_CTAPI_SIM_KEYPAD="$root/keypad" \
      VRN_CTAPI_SIM_LOG="$root/ctapi.log" "$@"
}
tool() { terminal pkcs11-tool --module "$module" "$@"; }
