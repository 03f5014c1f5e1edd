"""Every SetCOS image through the real PC/SC stack: pcscd powers it with its
own ATR, and a SELECT with the generation's class byte reaches the card."""
import os

from bench import CARDS, atr_of, check, finish, image_atr, scriptor, simctl, wait_card

for name, cla in (("setcos34", "A0"), ("setcos43", "80"), ("setcos441", "00"),
                  ("setcos441-2048", "00"), ("setcos50", "00")):
    path = os.path.join(CARDS, name + ".json")
    simctl("insert", path)
    check(wait_card(0, True) and atr_of(0) == image_atr(path), f"{name}: pcscd reads its ATR")
    # A class of another generation (SetCOS 4.3 takes the ISO class too).
    other = "00" if cla == "A0" else "A0"
    r = scriptor([f"{cla} A4 08 00 04 50 15 50 32", f"{other} A4 00 00 02 3F 00"])
    check(r[0][1] >> 8 == 0x61 and r[1][1] == 0x6E00,
          f"{name}: CLA {cla} is answered, another class is refused")
    simctl("remove")
    check(wait_card(0, False), f"{name}: taken out")
finish()
