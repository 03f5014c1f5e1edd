"""Helpers for checks that run inside the harness (see ../harness)."""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
SIM = os.path.dirname(HERE)
CARDS = os.path.join(SIM, "cards")
# The main SetCOS 4.4.1 image (RSA-1024) and its 2048-bit twin.
IMAGE = os.path.join(CARDS, "setcos441.json")
IMAGE_2048 = os.path.join(CARDS, "setcos441-2048.json")
FIXTURES = os.path.join(SIM, "fixtures", "rsa1024")
FIXTURES_2048 = os.path.join(SIM, "fixtures", "rsa2048")
PUB = os.path.join(FIXTURES, "pub.pem")
PUB_2048 = os.path.join(FIXTURES_2048, "pub.pem")
PIN = "31 32 33 34 00 00 00 00"
SHA256_PREFIX = "3031300d060960864801650304020105000420"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("all checks passed", flush=True)


def simctl(*words, slot=0):
    out = subprocess.run([os.path.join(SIM, "simctl"), "--slot", str(slot), *words],
                         check=True, capture_output=True, text=True)
    return out.stdout


def present_image(image, first):
    """Puts the image's card into the reader, the first one inserted, a later
    one in place of the last; the image's PINs as texts."""
    if first:
        simctl("insert", image)
    else:
        simctl("swap", image, "--gap-ms", "500")
    with open(image, encoding="utf-8") as f:
        return [pin_text(p["value"]) for p in json.load(f).get("pins", [])]


def pin_text(value):
    """The PIN of an image: its bytes without the padding (00 or FF)."""
    return bytes.fromhex(value).rstrip(b"\x00").rstrip(b"\xff").decode()


def dump(slot=0):
    return json.loads(simctl("dump", slot=slot))


def image_atr(path=IMAGE):
    with open(path, encoding="utf-8") as f:
        return bytes.fromhex(json.load(f)["atr"])


def readers():
    """{reader index: card present} from opensc-tool -l."""
    out = subprocess.run(["opensc-tool", "-l"], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"^(\d+)\s+(Yes|No)\s", line)
        if m:
            found[int(m.group(1))] = m.group(2) == "Yes"
    return found


def wait_card(index, present, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if readers().get(index) == present:
            return True
        time.sleep(0.1)
    return False


def atr_of(index):
    out = subprocess.run(["opensc-tool", "-r", str(index), "-a"], capture_output=True,
                         text=True)
    text = out.stdout.strip()
    return bytes.fromhex(text.replace(":", "")) if out.returncode == 0 and text else None


def scriptor(lines, reader=None):
    """Runs APDUs through scriptor; returns [(data, sw)] one per command."""
    reader = reader or os.environ["SIM_READER0"]
    out = subprocess.run(["scriptor", "-r", reader], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, timeout=60)
    answers, current = [], None
    for line in out.stdout.splitlines():
        if line.startswith("< "):
            current = line[2:]
        elif current is not None:
            current += " " + line
        else:
            continue
        if " : " in current or current.strip().endswith(":"):
            hexpart = current.split(" : ")[0].split(":")[0]
            raw = bytes.fromhex(hexpart.replace(" ", ""))
            answers.append((raw[:-2], int.from_bytes(raw[-2:], "big")))
            current = None
    if len(answers) != len(lines):
        raise RuntimeError(f"scriptor answered {len(answers)} of {len(lines)} commands:\n"
                           f"{out.stdout}\n{out.stderr}")
    return answers


def apdu(hexbytes):
    """Spaced hexadecimal as scriptor reads it."""
    h = hexbytes.replace(" ", "")
    return " ".join(h[i:i + 2] for i in range(0, len(h), 2))
