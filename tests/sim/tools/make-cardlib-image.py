#!/usr/bin/python3
"""Builds cards/cardlib.json: the card of the test card library
(tests/card/cardlib/), an ISO 7816-4 card ("iso" product) with its own ATR
and the PKCS #15 application, PIN, PUK and key of setcos441.json; only the
token label and the serial number differ (same lengths, so the DER stays
valid).

    make-cardlib-image.py [OUT]   # OUT "-" is standard output
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
# T0 = 0A: no interface bytes (T=0), ten historical bytes "VRNLIB-SIM".
ATR = "3B0A" + b"VRNLIB-SIM".hex().upper()
SERIAL_FROM, SERIAL_TO = "000012340441", "000012340C1B"
LABEL_FROM, LABEL_TO = b"Simulated SetCOS".hex().upper(), b"Card library sim".hex().upper()


def files(node):
    yield node
    for child in node.get("children", []):
        yield from files(child)


def build():
    text = subprocess.run([sys.executable, os.path.join(HERE, "make-setcos-images.py"), "setcos441", "-"],
                          check=True, capture_output=True, text=True).stdout
    image = json.loads(text)
    image.update(name="cardlib", product="iso", atr=ATR)
    for f in files(image["mf"]):
        if f.get("fid") in ("0002", "5032"):
            data = f["data"]
            assert SERIAL_FROM in data
            f["data"] = data.replace(SERIAL_FROM, SERIAL_TO).replace(LABEL_FROM, LABEL_TO)
    return image


out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "cards", "cardlib.json")
result = json.dumps(build(), indent=1) + "\n"
if out == "-":
    sys.stdout.write(result)
else:
    with open(out, "w", encoding="utf-8") as f:
        f.write(result)
