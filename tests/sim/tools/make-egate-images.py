#!/usr/bin/python3
"""Builds the card images of the Cryptoflex family in cards/ (eGate and
Cryptoflex): the PKCS #15 application of the SetCOS images (same PIN, PUK,
certificate and key; tools/make-setcos-images.py made them), with the key
as records of the key files 0012 and 1012 of the application directory,
the private key's path 3F00 5015 0012 (key number 0), full paths in EF(ODF)
(these cards select one identifier at a time, from the current directory)
and a TokenInfo of their own.  PKCS #15 re-encoded with asn1crypto.

egate-write comes from setcos441-write (directory files with room, a public
and a private area file): its EF(UnusedSpace) offers the records after the
card's own key in 0012 (323 bytes each, a 1024-bit key's private record),
and the key files have room for four keys.

    make-egate-images.py              # every image into cards/
    make-egate-images.py NAME [OUT]   # one image; OUT "-" is standard output
"""
import copy
import json
import os
import sys

from Cryptodome.PublicKey import RSA

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "card"))
import pkcs15_oracle as p15  # noqa: E402
from cardsim.egate import key_files  # noqa: E402

APP = bytes.fromhex("3F005015")
KEY_PATH = APP + b"\x00\x12"
# A 1024-bit key's private record: length, key number, five halves.
PRIVATE_1024 = 5 * 64 + 3

# name: (product, ATR, SetCOS image it comes from, serial, maker, label)
IMAGES = {
    "egate": ("egate", "3B951840FF6201020104", "setcos441-2048", "000012340E2A",
              "Axalto", "Simulated eGate"),
    "egate-1024": ("egate", "3B951840FF6201020104", "setcos441", "000012340E10",
                   "Axalto", "Simulated eGate 1024"),
    "egate-write": ("egate", "3B951840FF6201020104", "setcos441-write", "000012340E11",
                    "Axalto", "Simulated eGate writable"),
    "cryptoflex": ("cryptoflex", "3B951840FF6204010105", "setcos441", "000012340CF1",
                   "Axalto", "Simulated Cryptoflex"),
}


def find(df, fid):
    return next(c for c in df["children"] if c["fid"] == fid)


def key_areas(unused):
    """EF(UnusedSpace) with each card key area (a key file of its own on
    SetCOS) replaced by a record of 0012 after the card's own key."""
    out, slot = b"", 1
    for _, _, whole in p15.split(unused):
        record = p15.UnusedSpace.load(whole)
        if record["path"]["index"].native is None:
            record["path"] = p15.Path({"path": KEY_PATH, "index": slot * PRIVATE_1024, "length": PRIVATE_1024})
            slot += 1
        out += record.dump(force=True)
    return out + b"\x00\x00"


def build(name):
    product, atr, source, serial_hex, maker, label = IMAGES[name]
    card = copy.deepcopy(json.load(open(os.path.join(ROOT, "cards", source + ".json"))))
    serial = bytes.fromhex(serial_hex)
    mf = card["mf"]
    app = find(mf, "5015")
    key = RSA.import_key(find(app, "4B01")["pem"])

    def data(fid):
        return bytes.fromhex(find(app, fid)["data"])

    def put(fid, value):
        # A file with room keeps it.
        f = find(app, fid)
        f["size"] = max(f["size"], len(value))
        f["data"] = (value + bytes(f["size"] - len(value))).hex().upper()

    prkd = p15.PrivateKeyObject.load(data("4401"))
    prkd["rsa"]["value"] = p15.Path({"path": KEY_PATH})
    put("4401", prkd.dump(force=True))
    info = p15.TokenInfo.load(data("5032"))
    info["serial_number"] = serial
    info["manufacturer_id"] = maker
    info["label"] = label
    put("5032", info.dump(force=True))
    odf = b""
    for tag, _, whole in p15.split(data("5031")):
        fid = p15.Path.load(p15.content(whole)).native["path"][-2:]
        odf += p15.tlv(tag, p15.Path({"path": APP + fid}).dump())
    put("5031", odf)
    writable = any(c["fid"] == "5033" for c in app["children"])
    if writable:
        put("5033", key_areas(data("5033")))

    priv, priv_size, pub, pub_size = key_files([key], room=4 if writable else 2)
    app["children"] = [c for c in app["children"] if c["fid"] != "4B01"] + [
        {"fid": "0012", "type": "sec", "size": priv_size,
         "data": (priv + bytes(priv_size - len(priv))).hex().upper(),
         "acl": {"use": "pin:01", "update": "pin:01", "delete": "key:01"}},
        {"fid": "1012", "type": "ef", "size": pub_size,
         "data": (pub + bytes(pub_size - len(pub))).hex().upper(),
         "acl": {"read": "always", "update": "pin:01", "delete": "key:01"}},
    ]
    find(mf, "0002")["data"] = (serial + b"\x00\x00").hex().upper()
    card.update(name=name, product=product, atr=atr)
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
