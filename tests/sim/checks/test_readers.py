"""The virtual readers are listed; a card's ATR comes with insertion and
goes with removal; a swapped card shows its own ATR."""
import json
import os
import subprocess
import tempfile

from bench import IMAGE, atr_of, check, finish, image_atr, readers, simctl, wait_card

check(readers() == {0: False, 1: False}, "two empty virtual readers")
scan = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True, timeout=20)
check("Virtual PCD 00 00" in scan.stdout and "Virtual PCD 00 01" in scan.stdout,
      "pcsc_scan -r lists both readers")

simctl("insert", IMAGE)
check(wait_card(0, True), "inserted card is present")
check(atr_of(0) == image_atr(), "reader 0 shows the image's ATR")
check(readers().get(1) is False, "reader 1 stays empty")

simctl("remove")
check(wait_card(0, False), "removed card is gone")
check(atr_of(0) is None, "no ATR without a card")

with open(IMAGE, encoding="utf-8") as f:
    other = json.load(f)
other["atr"] = "3B02145001"
with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
    json.dump(other, f)
simctl("insert", IMAGE, slot=1)
check(wait_card(1, True) and atr_of(1) == image_atr(), "a card in reader 1")
simctl("swap", f.name, "--gap-ms", "800", slot=1)
check(wait_card(1, True) and atr_of(1) == bytes.fromhex("3B02145001"),
      "swapped card shows its own ATR")
os.unlink(f.name)
finish()
