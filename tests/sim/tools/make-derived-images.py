#!/usr/bin/python3
"""Builds the card images that take the PKCS #15 application of another
committed image (same PIN, PUK, officer key, certificate and key) onto
another product, with a TokenInfo and serial number of their own; PKCS #15
re-encoded with asn1crypto:

- cardos.json: Siemens CardOS 4.3 from setcos43.json (the 1024-bit key file
  4B01 with key reference 0), a T=1 ATR of version 4.3.0 (third byte 18,
  fifth 02), answering at once as a T=1 card does;
- cardos-write.json: the same card with the writable application of
  setcos441-write.json (EF(UnusedSpace) with room for two key files);
- setcos43-write.json: a SetCOS 4.3.1 (the ATR of setcos43.json) with the
  writable application of setcos441-write.json;
- tbc80.json: Bull TBC80 from gpk.json (PIN "1234" padded with FF, key file
  4B01 with key reference 01); a TBC80 states file sizes as 8 bytes and a
  count of 4-byte words, so every elementary file is padded with zeros to
  such a size.

    make-derived-images.py              # every image into cards/
    make-derived-images.py NAME [OUT]   # one image; OUT "-" is standard output
"""
import copy
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "card"))
import pkcs15_oracle as p15  # noqa: E402

# name: (source image, product, ATR, serial, maker, label, T=0 answers, word sizes)
IMAGES = {
    "cardos": ("setcos43", "cardos", "3BF2180002C10A31FE58C80874", "000012340C05", "Siemens",
               "Simulated CardOS", False, False),
    "cardos-write": ("setcos441-write", "cardos", "3BF2180002C10A31FE58C80874", "000012340C06",
                     "Siemens", "Simulated CardOS writable", False, False),
    "setcos43-write": ("setcos441-write", "setcos43", "3B9F94401E0067164346495345105266FF819000",
                       "000012340432", "Setec", "Simulated SetCOS 4.3 writable", False, False),
    "tbc80": ("gpk", "tbc80", "3B680000432000CF0C7A0102", "000012340080", "Bull", "Simulated TBC80",
              True, True),
}


def find(df, fid):
    return next(c for c in df["children"] if c["fid"] == fid)


def word_sized(f):
    if f["type"] == "df":
        for c in f["children"]:
            word_sized(c)
        return
    size = max(8, f["size"])
    size += -(size - 8) % 4
    f["size"] = size
    if "data" in f:
        data = bytes.fromhex(f["data"])
        f["data"] = (data + bytes(size - len(data))).hex().upper()


def build(name):
    source, product, atr, serial_hex, maker, label, t0, words = IMAGES[name]
    card = copy.deepcopy(json.load(open(os.path.join(ROOT, "cards", source + ".json"))))
    serial = bytes.fromhex(serial_hex)
    mf = card["mf"]
    info_file = find(find(mf, "5015"), "5032")
    info = p15.TokenInfo.load(bytes.fromhex(info_file["data"]))
    info["serial_number"] = serial
    info["manufacturer_id"] = maker
    info["label"] = label
    data = info.dump(force=True)
    info_file["data"], info_file["size"] = data.hex().upper(), len(data)
    find(mf, "0002")["data"] = (serial + b"\x00\x00").hex().upper()
    if words:
        word_sized(mf)
    card.update(name=name, product=product, atr=atr, t0_case4=t0)
    return card


def main():
    names = [sys.argv[1]] if len(sys.argv) > 1 else list(IMAGES)
    for name in names:
        out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "cards", name + ".json")
        text = json.dumps(build(name), indent=1) + "\n"
        if out == "-":
            sys.stdout.write(text)
        else:
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)


main()
