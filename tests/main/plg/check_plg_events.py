"""Slot events of a real card through the plug-in host, on the card bench
(run under tests/sim/harness with a card in reader 0): "HaveSlotEvent"
reads "true" after the card is taken out and after it is put back, and
"false" on the read after each.

    harness --card IMAGE -- check_plg_events.py BUILD
"""
import os
import sys

from mainbench import Bench, Checks, answers

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1


def main(build):
    check = Checks()
    bench = Bench(build, readers=True)
    bound = 20000 * SLOWDOWN
    # Events of the start (the card found) are read away first.
    script = ("object 1\nsleep %d\nget HaveSlotEvent\nget HaveSlotEvent\n"
              "run simctl remove\nwait HaveSlotEvent true %d\nget HaveSlotEvent\n"
              "run simctl insert\nwait HaveSlotEvent true %d\nget HaveSlotEvent\nenumall Token\n"
              % (1000 * SLOWDOWN, bound, bound))
    rc, lines, err = bench.plghost(script, timeout=180 * SLOWDOWN)
    waits = [line for line in lines if line.startswith("wait HaveSlotEvent")]
    reads = answers(lines, "get HaveSlotEvent")
    check("the card's removal and insertion each set the flag",
          len(waits) == 2 and all(w.startswith("wait HaveSlotEvent=true") for w in waits), "\n".join(lines) + err)
    check("the read after the first reads false", reads[1:2] == ["false"] and reads[2:] == ["false", "false"],
          "\n".join(lines))
    check("the card's token is listed again", any(line.startswith("enum Token 0=1;") for line in lines),
          "\n".join(lines))
    check("the event thread traced the events", bench.trace_lines("Plg - Event on slot") != [])
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
