"""pcscd restarted under the cards (simctl pcscd stop/start/restart): the
readers come back with the same cards in them (their ATRs, their stored
state such as a PIN's tries) and the cards answer again."""
import subprocess

from bench import IMAGE, PIN, atr_of, check, finish, image_atr, readers, scriptor, simctl, wait_card

WRONG = "31 31 31 31 00 00 00 00"


def pcscd(*words):
    answer = subprocess.run(["simctl", "pcscd", *words], capture_output=True, text=True, check=False)
    if answer.stderr:
        print(answer.stderr.strip(), flush=True)
    return answer


def tries():
    """The PIN's tries as an empty VERIFY tells them (63Cx)."""
    (_, sw), = scriptor(["00 20 00 01"])
    return sw - 0x63C0 if sw & 0xFFF0 == 0x63C0 else None


simctl("insert", IMAGE)
simctl("insert", IMAGE, slot=1)
check(wait_card(0, True) and wait_card(1, True), "two cards in")
(_, sw), = scriptor([f"00 20 00 01 08 {WRONG}"])
check(sw == 0x63C2, "a wrong PIN before the restart leaves two tries")

for gap in ("0", "1500"):
    rc = pcscd("restart", "--gap-ms", gap).returncode
    check(rc == 0, f"restart with a gap of {gap} ms returns once the cards are back")
    check(readers() == {0: True, 1: True}, "both readers listed again, each with its card")
    check(atr_of(0) == image_atr() and atr_of(1) == image_atr(), "the cards show their ATRs")
    check(tries() == 2, "the same card: its PIN still has two tries")

(_, sw), = scriptor([f"00 20 00 01 08 {PIN}"])
check(sw == 0x9000, "the card verifies its PIN after the restarts")
check(pcscd("stop").returncode == 0 and not readers(), "pcscd stopped: no readers")
check(pcscd("start").returncode == 0 and readers() == {0: True, 1: True}, "pcscd started again, the cards in")
check(tries() == 3, "the PIN's tries are back to three")
answer = pcscd("start")
check(answer.returncode != 0 and "running" in answer.stderr, "a second start is refused")
simctl("remove")
check(wait_card(0, False), "a card taken out after the restart leaves")
simctl("insert")
check(wait_card(0, True) and atr_of(0) == image_atr(), "and comes back")
finish()
