"""One of two harness runs side by side (see test_parallel.py).

usage: parallel_peer.py ROLE BARRIER_DIR   (ROLE a or b)
"""
import os
import sys
import time

from bench import IMAGE, check, finish, readers, scriptor, simctl, wait_card

role, barrier = sys.argv[1], sys.argv[2]
other = "b" if role == "a" else "a"


def mark(name):
    open(os.path.join(barrier, f"{role}.{name}"), "w").close()


def wait(name, timeout=30):
    path = os.path.join(barrier, f"{other}.{name}")
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit(f"{role}: peer never reached {name}")
        time.sleep(0.05)


simctl("insert", IMAGE)
check(wait_card(0, True), f"{role}: own card present")
mark("ready")
wait("ready")
check(readers() == {0: True, 1: False}, f"{role}: only its own two readers")
wrong = "00 20 00 01 08 39 39 39 39 00 00 00 00"
if role == "a":
    r = scriptor([wrong, wrong])
    check([sw for _, sw in r] == [0x63C2, 0x63C1], "a: its wrong PINs count down")
    simctl("remove")
    check(wait_card(0, False), "a: its card is out")
    mark("done")
    wait("done")
else:
    wait("done")
    r = scriptor(["00 20 00 01"])
    check(r[0][1] == 0x63C3, "b: the other run's wrong PINs left its card alone")
    check(readers().get(0) is True, "b: the other run's removal left its card in")
    mark("done")
finish()
