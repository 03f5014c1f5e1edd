"""Card changes on the card bench (run under tests/sim/harness with a card in
reader 0) with the card tool's dialog and the administration program's
window open at once, each in a process of its own that writes what it
shows: the card is taken out and put back, cycle after cycle, and every
change must be shown by both within 2 s of the simulator's report that it
is done. The card tool must show the reader with its card and without it
(the first node of its tree); the administration program the token page of
the reader's first slot and the empty view. The check lists every change
a program showed late or not at all. With --heap A B it also reports the
administration program's heap (mallinfo2) when it showed the card back
after cycle A and after cycle B, and fails when that grew by more than
--heap-limit bytes.

    check_card_changes.py CARDWATCH_WATCH ADMIN_WATCH MAIN_LIBRARY MODULE
                          [--cycles N] [--heap A B] [--heap-limit BYTES]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BOUND_MS = 2000
GIVE_UP_S = 15
SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1


class Watched:
    """A watching program: its "shown" lines as (monotonic ms, state)."""

    def __init__(self, name, command, env):
        self.name = name
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            words = line.split()
            if len(words) >= 3 and words[0] == "shown":
                with self.lock:
                    self.lines.append((int(words[1]), " ".join(words[2:])))

    def first_since(self, since_ms, wanted):
        """The first moment at or after since_ms when what the program
        shows passes wanted, with that state: since_ms itself when the state
        shown then passes already."""
        with self.lock:
            before = [line for line in self.lines if line[0] < since_ms]
            if before and wanted(before[-1][1]):
                return since_ms, before[-1][1]
            return next(((at, state) for at, state in self.lines if at >= since_ms and wanted(state)), None)

    def last(self):
        with self.lock:
            return self.lines[-1] if self.lines else None

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def now_ms():
    return int(time.monotonic() * 1000)


def simctl(action):
    done = subprocess.run(["simctl", action], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("simctl %s: %s" % (action, done.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cardwatch")
    parser.add_argument("admin")
    parser.add_argument("library")
    parser.add_argument("module")
    parser.add_argument("--cycles", type=int, default=50)
    parser.add_argument("--heap", type=int, nargs=2)
    parser.add_argument("--heap-limit", type=int, default=1 << 20)
    parser.add_argument("--admin-trace", help="the administration program's trace file")
    parser.add_argument("--tool-trace", help="the trace file of the module behind the card tool")
    options = parser.parse_args()
    if "SIM_CTL" not in os.environ:
        print("runs on the card bench only")
        return 1

    work = tempfile.mkdtemp(prefix="cardchanges-")
    tool_env = dict(os.environ, QIRO_BACKEND=options.module, QIRO_SCRIPT=os.path.join(work, "script"),
                    QIRO_STATE=os.path.join(work, "state"), QIRO_LOG=os.path.join(work, "log"),
                    VRN_ROOT=os.path.join(work, "machine"), HOME=os.path.join(work, "home"))
    for folder in ("machine", "home"):
        os.makedirs(os.path.join(work, folder))
    open(tool_env["QIRO_SCRIPT"], "w").close()
    if options.tool_trace:
        os.makedirs(os.path.join(work, "machine", "etc", "vrn"))
        with open(os.path.join(work, "machine", "etc", "vrn", "vrn.ini"), "w") as config:
            config.write("[Trace]\npkcs11=%s\n" % options.tool_trace)
    # The card tool shows the reader's first slot as the tree's first node;
    # the administration program the token page of slot 1.
    tool_in, tool_out = (lambda s: s[:1] == "1"), (lambda s: s[:1] == "0")
    admin_in, admin_out = (lambda s: s.split()[:2] == ["5", "1"]), (lambda s: s.split()[:1] == ["0"])
    tool = Watched("card tool", [options.cardwatch], tool_env)
    admin = Watched("administration program", [options.admin, options.library, options.module, "1"] +
                    ([options.admin_trace] if options.admin_trace else []), dict(os.environ))
    watched = ((tool, tool_in, tool_out), (admin, admin_in, admin_out))
    try:
        start = now_ms() - 1
        deadline = time.monotonic() + 60 * SLOWDOWN
        while time.monotonic() < deadline and not (tool.first_since(start, tool_in)
                                                    and admin.first_since(start, admin_in)):
            time.sleep(0.05)
        if not (tool.first_since(start, tool_in) and admin.first_since(start, admin_in)):
            print("FAIL both show the card at the start: card tool %s, administration program %s"
                  % (tool.last(), admin.last()))
            return 1

        missed = []
        delays = {tool.name: [], admin.name: []}
        heaps = {}
        for cycle in range(1, options.cycles + 1):
            for action in ("remove", "insert"):
                simctl(action)
                done = now_ms()
                for path in (options.admin_trace, options.tool_trace):
                    if path:
                        with open(path, "a") as trace:
                            trace.write("=== cycle %d %s done at %d\n" % (cycle, action, done))
                give_up = time.monotonic() + GIVE_UP_S * SLOWDOWN
                pending = list(watched)
                while pending and time.monotonic() < give_up:
                    pending = [w for w in pending if not w[0].first_since(done, w[1] if action == "insert"
                                                                           else w[2])]
                    time.sleep(0.02)
                for program, shown_in, shown_out in watched:
                    shown = program.first_since(done, shown_in if action == "insert" else shown_out)
                    if shown is None:
                        missed.append("cycle %d %s: the %s never showed it (it shows %s)"
                                      % (cycle, action, program.name, program.last()))
                        continue
                    delay = shown[0] - done
                    delays[program.name].append(delay)
                    if delay > BOUND_MS * SLOWDOWN:
                        missed.append("cycle %d %s: the %s showed it after %d ms" % (cycle, action, program.name,
                                                                                  delay))
                    if program is admin and action == "insert" and "heap=" in shown[1]:
                        heaps[cycle] = int(shown[1].split("heap=")[1])
        for name, values in delays.items():
            if values:
                print("%s: %d changes shown, median %d ms, longest %d ms"
                      % (name, len(values), statistics.median(values), max(values)))
        failed = False
        if missed:
            print("FAIL %d of %d changes were not shown within %d ms:" % (len(missed), 4 * options.cycles,
                                                                         BOUND_MS))
            print("\n".join(missed))
            failed = True
        else:
            print("ok   every one of %d removals and insertions shown by both within %d ms"
                  % (options.cycles, BOUND_MS))
        if options.heap:
            first, second = options.heap
            if first in heaps and second in heaps:
                growth = heaps[second] - heaps[first]
                verdict = "ok  " if growth <= options.heap_limit else "FAIL"
                print("%s the administration program's heap: %d bytes after cycle %d, %d after cycle %d "
                      "(%+d, at most %d)" % (verdict, heaps[first], first, heaps[second], second, growth,
                                             options.heap_limit))
                failed = failed or growth > options.heap_limit
            else:
                print("FAIL no heap reading after cycles %d and %d" % (first, second))
                failed = True
        return 1 if failed else 0
    finally:
        tool.stop()
        admin.stop()


if __name__ == "__main__":
    sys.exit(main())
