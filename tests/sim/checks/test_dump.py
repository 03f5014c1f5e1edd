"""harness --dump leaves the cards' state behind for checks after the run;
the dump loads back as an image with the state kept."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
HARNESS = os.path.join(os.path.dirname(HERE), "harness")
sys.path.insert(0, HERE)
from bench import IMAGE, check, finish  # noqa: E402

work = tempfile.mkdtemp()
wrong = "00 20 00 01 08 39 39 39 39 00 00 00 00"
run = subprocess.run([HARNESS, "--card", IMAGE, "--dump", work, "--",
                      "scriptor", "-r", "Virtual PCD 00 00"],
                     input=wrong + "\n", capture_output=True, text=True, timeout=60)
check(run.returncode == 0 and "63 C2" in run.stdout, "the run answered 63C2")
with open(os.path.join(work, "card-0.json"), encoding="utf-8") as f:
    state = json.load(f)
check(state["pins"][0]["tries"] == 2, "the dump of reader 0 holds 2 tries")
check(not os.path.exists(os.path.join(work, "card-1.json")), "no dump for the empty reader")

run = subprocess.run([HARNESS, "--card", os.path.join(work, "card-0.json"), "--",
                      "scriptor", "-r", "Virtual PCD 00 00"],
                     input="00 20 00 01\n", capture_output=True, text=True, timeout=60)
check("63 C2" in run.stdout, "a dump inserted again keeps its counters")
bad = subprocess.run([HARNESS, "--card", "/nonexistent.json", "--", "true"],
                     capture_output=True, text=True)
check(bad.returncode != 0, "a missing image is refused")
shutil.rmtree(work)
finish()
