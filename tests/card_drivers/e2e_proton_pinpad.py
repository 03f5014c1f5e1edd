"""The Proton card on a PIN-pad reader, end to end: the test PC/SC
library's pin-pad reader holds the bench's terminal card (harness
--terminal-card proton.json) and types the PIN on its keypad; pkcs11-tool
signs through the built module, openssl verifies.

    e2e_proton_pinpad.py MODULE FAKE_PCSC PUB"""
import os
import re
import subprocess
import sys

from e2e_common import check, finish, path, run, write

MODULE, FAKE, PUB = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = path("root")
os.makedirs(os.path.join(ROOT, "machine", "etc", "vrn"))
os.makedirs(os.path.join(ROOT, "home"))
with open(os.path.join(ROOT, "machine", "etc", "vrn", "vrn.ini"), "w") as f:
    f.write(f"[PCSC]\nLibrary={FAKE}\n[Smart Card Reader]\nPoll=0\nCheckPinPad=1\n")
KEYPAD = path("keypad")
LOG = path("pcsc.log")
write("script", (f"reader Pin Pad Reader\nsimcard 0 {os.environ['SIM_TERMINAL_PORT']}\n"
                 f"features 0 06 04 42 33 00 06 07 04 42 33 00 07\nkeypad 0 {KEYPAD}\n").encode())


def tool(*args):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR")}
    env.update(VRN_ROOT=os.path.join(ROOT, "machine"), HOME=os.path.join(ROOT, "home"),
               VRN_FAKE_PCSC_SCRIPT=path("script"), VRN_FAKE_PCSC_LOG=LOG)
    r = subprocess.run(["pkcs11-tool", "--module", MODULE, *args], capture_output=True, env=env, timeout=120)
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def card_log():
    out = subprocess.run(["simctl", "--ctl", os.environ["SIM_TERMINAL_CTL"], "log"], capture_output=True,
                         text=True, check=True).stdout
    return out


def control(code):
    text = open(LOG).read() if os.path.exists(LOG) else ""
    m = re.search(rf"^SCardControl {code} ([0-9A-F]*) out=", text, re.M)
    return m.group(1) if m else ""


rc, out = tool("-L", "-T")
check(rc == 0 and "PIN pad present" in out and "Prisma EP" in out,
      "pkcs11-tool -L -T: the Prisma EP token, its keypad the protected authentication path", out)

msg = write("msg", b"signed after the PIN typed on the keypad\n")
write("keypad", b"1234\n")
open(LOG, "w").close()
subprocess.run(["simctl", "--ctl", os.environ["SIM_TERMINAL_CTL"], "log", "--clear"], check=True,
               capture_output=True)
rc, out = tool("--login", "--sign", "-m", "SHA1-RSA-PKCS", "--id", "45", "-i", msg, "-o", path("sig"))
check(rc == 0, "pkcs11-tool --login --sign with the PIN from the keypad", out)
rc, out = run("openssl", "dgst", "-sha1", "-verify", PUB, "-signature", path("sig"), msg)
check(rc == 0 and "Verified OK" in out, "openssl dgst -sha1 -verify: Verified OK", out)
# BCD from byte 1, an 8-byte block, 4 to 4 digits; the VERIFY with 24 FF..
structure = control("0x42330006")
check(structure.startswith("00008908000404") and structure.endswith("0D000000" "002000010824FFFFFFFFFFFFFF"),
      "the verify structure: BCD digits after byte 0, four of them, block 24 FF..", structure)
log = card_log()
check("> 0020000108241234FFFFFFFFFF" in log, "the card got the format-2 block 24 12 34 FF..", log)

write("keypad", b"1235\n")
rc, out = tool("--login", "-O")
check(rc != 0 and "CKR_PIN_INCORRECT" in out, "a wrong PIN typed: CKR_PIN_INCORRECT", out)
finish()
