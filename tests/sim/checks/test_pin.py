"""Wrong PINs count down (63Cx) and block the PIN at 0 (6983); the PUK
unblocks it; the card's state shows the counters."""
from bench import IMAGE, PIN, check, dump, finish, scriptor, simctl

WRONG = "31 32 33 35 00 00 00 00"
PUK = "31 32 33 34 35 36 37 38"
simctl("insert", IMAGE)
r = scriptor(["00 20 00 01", "00 20 00 01 08 " + WRONG, "00 20 00 01",
              "00 20 00 01 08 " + WRONG, "00 20 00 01 08 " + WRONG,
              "00 20 00 01 08 " + PIN, "00 20 00 01"])
check([sw for _, sw in r] == [0x63C3, 0x63C2, 0x63C2, 0x63C1, 0x63C0, 0x6983, 0x6983],
      "63C3, 63C2, 63C2, 63C1, 63C0, then blocked even for the right PIN")
check(dump()["pins"][0]["tries"] == 0, "dump shows 0 tries")

r = scriptor(["00 2C 00 01 08 31 31 31 31 31 31 31 31",
              "00 2C 00 01 10 " + PUK + " 39 38 37 36 00 00 00 00",
              "00 20 00 01 08 " + PIN, "00 20 00 01 08 39 38 37 36 00 00 00 00",
              "00 24 00 01 10 39 38 37 36 00 00 00 00 " + PIN,
              "00 20 00 01 08 " + PIN, "00 20 00 01 04 31 32 33 34"])
check([sw for _, sw in r] == [0x6A80, 0x9000, 0x63C2, 0x9000, 0x9000, 0x9000, 0x6A80],
      "RESET RETRY COUNTER with the PUK, then CHANGE REFERENCE DATA back")
state = dump()["pins"][0]
check(state["tries"] == 3 and state["puk_tries"] == 10, "counters restored")

simctl("reset")
r = scriptor(["00 20 00 01"])
check(r[0][1] == 0x63C3, "after a card reset the PIN is no longer verified")
finish()
