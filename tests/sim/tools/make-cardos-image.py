#!/usr/bin/python3
"""Builds cards/cardos.json, the Siemens CardOS 4.3 card of the bench: the
PKCS #15 application of setcos43.json (tools/make-setcos-images.py made it:
same PIN, PUK, officer key, certificate and 1024-bit key file 4B01 with key
reference 0) on the cardos product, a T=1 ATR of version 4.3.0, and a
TokenInfo and serial number of its own.  PKCS #15 re-encoded with asn1crypto.

    make-cardos-image.py [OUT]        # OUT "-" is standard output
"""
import copy
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "card"))
import pkcs15_oracle as p15  # noqa: E402

# T=1; the third byte 18 and the fifth 02 name version 4.3.0.
ATR = "3BF2180002C10A31FE58C80874"
SERIAL = bytes.fromhex("000012340C05")


def find(df, fid):
    return next(c for c in df["children"] if c["fid"] == fid)


def build():
    card = copy.deepcopy(json.load(open(os.path.join(ROOT, "cards", "setcos43.json"))))
    mf = card["mf"]
    app = find(mf, "5015")
    info_file = find(app, "5032")
    info = p15.TokenInfo.load(bytes.fromhex(info_file["data"]))
    info["serial_number"] = SERIAL
    info["manufacturer_id"] = "Siemens"
    info["label"] = "Simulated CardOS"
    data = info.dump(force=True)
    info_file["data"], info_file["size"] = data.hex().upper(), len(data)
    find(mf, "0002")["data"] = (SERIAL + b"\x00\x00").hex().upper()
    card.update(name="cardos", product="cardos", atr=ATR, t0_case4=False)
    return card


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "cards", "cardos.json")
    text = json.dumps(build(), indent=1) + "\n"
    if out == "-":
        sys.stdout.write(text)
    else:
        with open(out, "w", encoding="utf-8") as f:
            f.write(text)


main()
