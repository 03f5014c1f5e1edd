"""Faults on the Nth command (status word, delay, torn write), the card
taken out by a torn write and put back, and the dump of its state."""
import json
import os
import subprocess
import tempfile
import time

from bench import IMAGE, check, dump, finish, scriptor, simctl, wait_card

# An image whose serial-number file anyone may write, for the torn write.
with open(IMAGE, encoding="utf-8") as f:
    image = json.load(f)
serial = next(c for c in image["mf"]["children"] if c["fid"] == "0002")
serial["acl"]["update"] = "always"
torn = "AAAAAAAA" + serial["data"][8:]
with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
    json.dump(image, f)
simctl("insert", f.name)
os.unlink(f.name)

simctl("fault", "sw", "--sw", "6A82", "--at", "2")
r = scriptor(["00 A4 00 00 02 3F 00", "00 A4 00 00 02 3F 00", "00 A4 00 00 02 3F 00"])
check([sw for _, sw in r] == [0x611A, 0x6A82, 0x611A], "6A82 on the 2nd command only")

simctl("fault", "sw", "--sw", "6581", "--ins", "B0")
r = scriptor(["00 A4 00 00 02 00 02", "00 B0 00 00 08", "00 B0 00 00 08"])
check(r[0][1] >> 8 == 0x61 and [sw for _, sw in r[1:]] == [0x6581, 0x9000],
      "an INS filter counts only READ BINARY")

simctl("fault", "delay", "--ms", "1200")
t0 = time.monotonic()
r = scriptor(["00 A4 00 00 02 3F 00"])
check(r[0][1] == 0x611A and time.monotonic() - t0 >= 1.2, "a delayed answer still comes")

simctl("fault", "tear", "--ins", "D6")
out = subprocess.run(["scriptor", "-r", os.environ["SIM_READER0"]],
                     input="00 A4 00 00 02 00 02\n00 D6 00 00 08 AA AA AA AA AA AA AA AA\n",
                     capture_output=True, text=True, timeout=30)
check("90 00" not in out.stdout.split("00 D6")[-1], "the torn UPDATE BINARY gets no answer")
check(wait_card(0, False), "the card left the reader")
data = next(c for c in dump()["mf"]["children"] if c["fid"] == "0002")["data"]
check(data == torn, "half of the data reached the file")
simctl("insert")
check(wait_card(0, True), "the same card goes back in")
r = scriptor(["00 A4 00 00 02 00 02", "00 B0 00 00 08"])
check(r[1][0].hex().upper() == torn, "it still holds the torn write")

log = json.loads(simctl("log", "--json"))
check(any(e.get("fault") == "tear" and e["r"] is None for e in log), "the log marks the tear")
finish()
