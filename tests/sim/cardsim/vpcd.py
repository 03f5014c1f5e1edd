"""One virtual reader slot: a card connected to vpcd over TCP.

vpcd frames every message with a 2-byte big-endian length.  One-byte
messages are controls (00 power off, 01 power on, 02 reset, 04 ATR
request); anything longer is a command APDU answered with the response.
Closing the connection takes the card out of the reader.
"""

import socket
import threading
import time
import traceback

from .card import CardError

POWER_OFF, POWER_ON, RESET, GET_ATR = 0, 1, 2, 4


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        # vpcd writes a frame's length and its bytes apart: a delayed
        # acknowledgement of the first would hold the second back 40 ms.
        # Linux clears the option again after a while, so it is set anew.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("vpcd closed the connection")
        buf += chunk
    return buf


def send_frame(sock, payload):
    sock.sendall(len(payload).to_bytes(2, "big") + payload)


class Fault:
    ACTIONS = ("sw", "delay", "tear", "drop", "flip")

    def __init__(self, action, at=1, ins=None, sw=None, ms=0):
        if action not in self.ACTIONS:
            raise ValueError(f"unknown fault {action!r}")
        if action == "sw" and sw is None:
            raise ValueError("an sw fault needs a status word")
        if at < 1:
            raise ValueError("at counts commands from 1")
        self.action, self.at, self.ins, self.sw, self.ms = action, at, ins, sw, ms

    def to_dict(self):
        return {"action": self.action, "at": self.at, "ins": self.ins,
                "sw": self.sw, "ms": self.ms}


class Slot:
    def __init__(self, index, port, host="127.0.0.1", log_path=None, stay=False):
        self.index, self.port, self.host = index, port, host
        # A card that stays: the reader going away (a test terminal's
        # process ending) leaves it in, and it connects again.
        self.stay = stay
        self.lock = threading.RLock()
        self.card = None
        self.last_card = None
        self.sock = None
        self.thread = None
        self.connected = threading.Event()
        self.powered = threading.Event()
        # The reader asked for the ATR on this connection: pcscd sees the card.
        self.seen = threading.Event()
        self.faults = []
        self.log = []
        self.count = 0
        self.log_path = log_path

    # ----- control ------------------------------------------------------------
    def status(self):
        card = self.card or self.last_card
        return {"slot": self.index, "port": self.port, "present": self.card is not None,
                "connected": self.connected.is_set(), "powered": self.powered.is_set(),
                "seen": self.seen.is_set(),
                "image": card.image_name if card else None,
                "product": card.product if card else None,
                "commands": self.count, "faults": [f.to_dict() for f in self.faults],
                # The PINs a VERIFY opened that no reset or logout closed yet.
                "verified": sorted("%02X" % ref for ref in card.verified) if card else []}

    def insert(self, card=None, wait=True, timeout=10.0):
        with self.lock:
            if self.card is not None:
                raise ValueError(f"slot {self.index} already holds a card")
            card = card or self.last_card
            if card is None:
                raise ValueError(f"slot {self.index}: no card to insert")
            card.reset()
            self.card = card
            self.connected.clear()
            self.powered.clear()
            self.seen.clear()
            self.thread = threading.Thread(target=self._run, args=(card,), daemon=True)
            self.thread.start()
        if wait and not self.powered.wait(timeout):
            raise TimeoutError(f"slot {self.index}: the reader did not power the card")

    def remove(self):
        with self.lock:
            card, sock, thread = self.card, self.sock, self.thread
            self.card = None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if thread is not None and thread is not threading.current_thread():
            thread.join(5)
        if card is not None:
            self.last_card = card

    def reset_card(self):
        with self.lock:
            card = self.card or self.last_card
            if card is None:
                raise ValueError(f"slot {self.index}: no card")
            card.reset()

    def add_fault(self, fault):
        with self.lock:
            self.faults.append(fault)

    def clear_faults(self):
        with self.lock:
            self.faults = []

    # ----- the connection -----------------------------------------------------
    def _connect(self, card):
        deadline = time.monotonic() + 30
        while self.card is card:
            try:
                s = socket.create_connection((self.host, self.port), timeout=2)
                s.settimeout(None)
                return s
            except OSError:
                if time.monotonic() > deadline and not self.stay:
                    return None
                time.sleep(0.05)
        return None

    def _run(self, card):
        while self._serve(card) and self.stay:
            card.reset()

    def _serve(self, card):
        """One connection; True when the reader went away with the card
        still in."""
        sock = self._connect(card)
        if sock is None:
            with self.lock:
                if self.card is card:
                    self.card, self.last_card = None, card
            return False
        with self.lock:
            if self.card is not card:
                sock.close()
                return False
            self.sock = sock
        self.connected.set()
        dropped = False
        try:
            while True:
                n = int.from_bytes(recv_exact(sock, 2), "big")
                msg = recv_exact(sock, n)
                if n == 1:
                    self._control(card, sock, msg[0])
                    continue
                answer = self._apdu(card, msg)
                if answer is None:
                    dropped = True
                    break
                send_frame(sock, answer)
        except (ConnectionError, OSError):
            pass
        finally:
            sock.close()
            with self.lock:
                if self.sock is sock:
                    self.sock = None
                stays = self.card is card and self.stay and not dropped
                if self.card is card and not stays:
                    self.card, self.last_card = None, card
            self.connected.clear()
            self.powered.clear()
            self.seen.clear()
        return stays

    def _control(self, card, sock, code):
        with self.lock:
            if code == GET_ATR:
                send_frame(sock, card.atr)
                self.seen.set()
            elif code in (POWER_ON, RESET):
                card.reset()
                self.powered.set()
            elif code == POWER_OFF:
                card.reset()
                self.powered.clear()

    def _take_fault(self, ins):
        for f in self.faults:
            if f.ins is not None and f.ins != ins:
                continue
            f.at -= 1
            if f.at == 0:
                self.faults.remove(f)
                return f
        return None

    def _apdu(self, card, msg):
        """The response to send, or None when the card leaves the reader."""
        with self.lock:
            self.count += 1
            fault = self._take_fault(msg[1] if len(msg) > 1 else None)
        if fault and fault.action == "delay":
            time.sleep(fault.ms / 1000.0)
        with self.lock:
            if fault and fault.action == "sw":
                answer = fault.sw.to_bytes(2, "big")
            elif fault and fault.action in ("tear", "drop"):
                if fault.action == "tear":
                    card.tear_now = True
                    try:
                        card.process(msg)
                    except CardError:
                        pass
                    finally:
                        card.tear_now = False
                answer = None
            else:
                answer = self._process(card, msg)
                # The last byte before the status word: on a secure-messaging
                # answer, its MAC.
                if fault and fault.action == "flip" and len(answer) > 2:
                    answer = answer[:-3] + bytes([answer[-3] ^ 0x01]) + answer[-2:]
            self._record(msg, answer, fault)
        return answer

    @staticmethod
    def _process(card, msg):
        """A fault of the simulator itself answers 6F00 and goes to its log,
        so the card stays in the reader and the test sees a plain failure."""
        try:
            return card.process(msg)
        except Exception:  # any bug in a command handler
            traceback.print_exc()
            return b"\x6F\x00"

    def _record(self, cmd, rsp, fault):
        entry = {"n": self.count, "c": cmd.hex().upper(),
                 "r": rsp.hex().upper() if rsp is not None else None}
        if fault:
            entry["fault"] = fault.action
        self.log.append(entry)
        if self.log_path:
            with open(self.log_path, "a", encoding="ascii") as f:
                f.write(f"{entry['n']} > {entry['c']}\n")
                f.write(f"{entry['n']} < {entry['r'] or '(card gone)'}\n")
