"""The simulator process: reader slots plus a control socket.

Control requests are one JSON object a line on a Unix socket; each gets
one JSON line back: {"ok": true, ...} or {"ok": false, "error": text}.
"""

import argparse
import json
import os
import signal
import socket
import threading
import time

from .products import card_from_image, load_image
from .vpcd import Slot, Fault


class Simulator:
    def __init__(self, port, slots, log_dir=None, stay=False):
        self.slots = [Slot(i, port + i, log_path=os.path.join(log_dir, f"apdu-{i}.log")
                           if log_dir else None, stay=stay) for i in range(slots)]
        self.stopping = threading.Event()

    def slot(self, req):
        i = int(req.get("slot", 0))
        if not 0 <= i < len(self.slots):
            raise ValueError(f"no slot {i}")
        return self.slots[i]

    def handle(self, req):
        op = req.get("op")
        if op == "status":
            return {"slots": [s.status() for s in self.slots]}
        slot = self.slot(req)
        if op == "insert":
            card = card_from_image(load_image(req["image"])) if req.get("image") else None
            slot.insert(card, wait=req.get("wait", True))
            return slot.status()
        if op == "remove":
            slot.remove()
            return slot.status()
        if op == "swap":
            card = card_from_image(load_image(req["image"]))
            slot.remove()
            time.sleep(float(req.get("gap_ms", 0)) / 1000.0)
            slot.insert(card, wait=req.get("wait", True))
            return slot.status()
        if op == "reset":
            slot.reset_card()
            return slot.status()
        if op == "fault":
            sw = req.get("sw")
            ins = req.get("ins")
            slot.add_fault(Fault(req["action"], at=int(req.get("at", 1)),
                                 ins=int(ins, 16) if ins is not None else None,
                                 sw=int(sw, 16) if sw is not None else None,
                                 ms=int(req.get("ms", 0))))
            return slot.status()
        if op == "hold":
            # The harness restarts pcscd: the card stays in and connects again.
            slot.stay = bool(req.get("on"))
            return slot.status()
        if op == "clear-faults":
            slot.clear_faults()
            return slot.status()
        if op == "dump":
            with slot.lock:
                card = slot.card or slot.last_card
                if card is None:
                    raise ValueError(f"slot {slot.index}: no card")
                return {"image": card.to_image()}
        if op == "log":
            with slot.lock:
                entries = list(slot.log)
                if req.get("clear"):
                    slot.log.clear()
            return {"log": entries}
        raise ValueError(f"unknown request {op!r}")

    def serve_client(self, conn):
        with conn, conn.makefile("rwb") as stream:
            for line in stream:
                try:
                    req = json.loads(line)
                    if req.get("op") == "quit":
                        answer = {"ok": True}
                        self.stopping.set()
                    else:
                        answer = {"ok": True, **self.handle(req)}
                except Exception as e:  # every failure goes back to the client
                    answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                stream.write(json.dumps(answer).encode() + b"\n")
                stream.flush()

    def serve(self, ctl_path):
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(ctl_path):
            os.unlink(ctl_path)
        old = os.umask(0o077)
        try:
            srv.bind(ctl_path)
        finally:
            os.umask(old)
        srv.listen(8)
        srv.settimeout(0.2)
        try:
            while not self.stopping.is_set():
                try:
                    conn, _ = srv.accept()
                except socket.timeout:
                    continue
                conn.settimeout(None)
                threading.Thread(target=self.serve_client, args=(conn,), daemon=True).start()
        finally:
            srv.close()
            os.unlink(ctl_path)
            for s in self.slots:
                s.remove()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Card simulator for vpcd")
    ap.add_argument("--ctl", required=True, help="control socket path")
    ap.add_argument("--port", type=lambda v: int(v, 0), default=0x8C7B,
                    help="vpcd port of slot 0 (slot 1 is the next port)")
    ap.add_argument("--slots", type=int, default=2)
    ap.add_argument("--log-dir", help="folder for the APDU logs")
    ap.add_argument("--insert", action="append", default=[], metavar="SLOT=IMAGE",
                    help="card image to insert at start")
    ap.add_argument("--stay", action="store_true",
                    help="cards stay in when the reader goes away, and connect again")
    args = ap.parse_args(argv)
    sim = Simulator(args.port, args.slots, args.log_dir, stay=args.stay)
    signal.signal(signal.SIGTERM, lambda *_: sim.stopping.set())
    signal.signal(signal.SIGINT, lambda *_: sim.stopping.set())
    for item in args.insert:
        slot, _, path = item.partition("=")
        sim.slots[int(slot)].insert(card_from_image(load_image(path)), wait=False)
    sim.serve(args.ctl)
