#!/usr/bin/python3
"""The card file cache on the bench: a cold listing writes the cache file
once, renamed into place and never flushed; a second insertion reads only
EF(DIR) and EF(TokenInfo) (they name the card) from the card; the cache file
is private and an INI file; a link planted at its path is refused. Run under
tests/sim/harness."""
import configparser
import json
import os
import re
import shutil
import stat
import subprocess
import sys

MODULE = sys.argv[1]
SERIAL = "000012340441"
# Read before the card is named, so never from the cache: EF(DIR) finds the
# application, EF(TokenInfo) holds the serial.
BEFORE_IDENTITY = {"2F00", "5032"}


def run_tool():
    subprocess.run(["pkcs11-tool", "--module", MODULE, "-O"], check=True, stdout=subprocess.DEVNULL)


def files_read():
    """The file ids READ BINARY was sent for, from the simulator's log."""
    log = json.loads(subprocess.run(["simctl", "log", "--json"], check=True, capture_output=True,
                                    text=True).stdout)
    selected, read = None, set()
    for entry in log:
        apdu = bytes.fromhex(entry["c"].replace(" ", ""))
        if len(apdu) >= 7 and apdu[1] == 0xA4 and apdu[4] >= 2:
            data = apdu[5:5 + apdu[4]]
            selected = data[-2:].hex().upper() if apdu[2] != 0x04 else None
        elif len(apdu) >= 4 and apdu[1] == 0xB0 and selected:
            read.add(selected)
    return read


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


cache = os.path.join(os.environ["TMPDIR"], f"vrn-{os.geteuid()}", "~vrn" + SERIAL)

# A cold listing: the file is written once, after the card was read, by a
# rename and without an fsync of the file or its folder.
if shutil.which("strace"):
    calls = os.path.join(os.environ["TMPDIR"], "listing.strace")
    subprocess.run(["strace", "-f", "-y", "-qq", "-o", calls, "-e",
                    "trace=rename,renameat,renameat2,fsync,fdatasync,sync_file_range",
                    "pkcs11-tool", "--module", MODULE, "-L"], check=True, stdout=subprocess.DEVNULL)
    lines = open(calls, encoding="utf-8", errors="replace").read().splitlines()
    renames = [line for line in lines if re.search(r"rename\w*\(.*\"[^\"]*/~vrn%s\"" % SERIAL, line)]
    flushes = [line for line in lines if "sync" in line.split("(")[0] and "vrn-%d" % os.geteuid() in line]
    if len(renames) != 1:
        fail("a cold listing wrote the cache %d times: %s" % (len(renames), renames))
    if flushes:
        fail("the cache was flushed: %s" % flushes)
    os.unlink(cache)
else:
    print("strace is missing: the count of writes is not checked")
subprocess.run(["simctl", "log", "--clear"], check=True, stdout=subprocess.DEVNULL)
run_tool()
first = files_read()
if "5031" not in first:
    fail(f"first insertion did not read EF(ODF): {sorted(first)}")
info = os.lstat(cache)
if not stat.S_ISREG(info.st_mode) or stat.S_IMODE(info.st_mode) != 0o600:
    fail(f"cache file mode {oct(info.st_mode)}")
parser = configparser.ConfigParser()
parser.read_file(open(cache, encoding="ascii"))
entry = parser[SERIAL].get("3F0050155031", "")
if entry[10:11] != ":" or not entry[:10].isdigit():
    fail(f"EF(ODF) entry {entry!r}")

subprocess.run(["simctl", "log", "--clear"], check=True, stdout=subprocess.DEVNULL)
run_tool()
second = files_read()
if not second <= BEFORE_IDENTITY:
    fail(f"second insertion read cached files again: {sorted(second - BEFORE_IDENTITY)}")

# A link at the cache path: not followed, its target untouched, the card read.
decoy = os.path.join(os.environ["TMPDIR"], "decoy")
with open(decoy, "w", encoding="ascii") as f:
    f.write(f"[{SERIAL}]\n3F0050155031=9999999999:00\n")
os.unlink(cache)
os.symlink(decoy, cache)
subprocess.run(["simctl", "log", "--clear"], check=True, stdout=subprocess.DEVNULL)
run_tool()
if "5031" not in files_read():
    fail("a linked cache file answered")
if open(decoy, encoding="ascii").read() != f"[{SERIAL}]\n3F0050155031=9999999999:00\n":
    fail("the link's target was changed")
if not os.path.islink(cache):
    fail("the link was replaced")
print("OK")
