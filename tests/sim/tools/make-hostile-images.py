#!/usr/bin/python3
"""Builds the hostile card images: cards/setcos441.json with PKCS #15 data
that a module must refuse without harm (PKCS #15 encoded with asn1crypto,
tests/card/pkcs15_oracle.py):

- hostile-odf.json: an EF(ODF) of 250 PrKDF entries, all naming 4401,
  and a CDF entry that names the ODF itself;
- hostile-odf-paths.json: EF(ODF) paths whose index or length runs past
  their files (the PrKDF from offset 4096, the CDF 30,000 bytes long);
- hostile-object-paths.json: the key's path with an index past the key
  file and the certificate's path with a length past the certificate.

    make-hostile-images.py              # every image into cards/
    make-hostile-images.py NAME [OUT]   # one image; OUT "-" is standard output
"""
import copy
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "card"))
import imagetool  # noqa: E402
import pkcs15_oracle as p15  # noqa: E402

APP = b"\x3F\x00\x50\x15"


def find(df, fid):
    return next(c for c in df["children"] if c["fid"] == fid)


def odf_entry(klass, path, index=None, length=None):
    fields = {"path": path}
    if index is not None:
        fields["index"] = index
    if length is not None:
        fields["length"] = length
    return imagetool.tlv(0xA0 | klass, p15.Path(fields).dump())


def set_file(df, fid, data):
    f = find(df, fid)
    f["data"] = data.hex().upper()
    f["size"] = len(data)


def odf_loop(app):
    odf = b"".join(odf_entry(0, APP + b"\x44\x01") for _ in range(250))
    odf += odf_entry(4, APP + b"\x50\x31") + odf_entry(8, APP + b"\x44\x04")
    set_file(app, "5031", odf)


def odf_paths(app):
    odf = (odf_entry(0, APP + b"\x44\x01", index=4096, length=64)
           + odf_entry(4, APP + b"\x44\x03", index=0, length=30000)
           + odf_entry(8, APP + b"\x44\x04"))
    set_file(app, "5031", odf)


def object_paths(app):
    key = p15.PrivateKeyObject.load(bytes.fromhex(find(app, "4401")["data"]))
    key["rsa"]["value"] = p15.Path({"path": APP + b"\x4B\x01", "index": 600, "length": 64})
    set_file(app, "4401", key.dump(force=True))
    cert = p15.CertificateObject.load(bytes.fromhex(find(app, "4403")["data"]))
    cert["x509"]["value"] = p15.Path({"path": APP + b"\x43\x31", "index": 0, "length": 60000})
    set_file(app, "4403", cert.dump(force=True))


IMAGES = {"hostile-odf": odf_loop, "hostile-odf-paths": odf_paths, "hostile-object-paths": object_paths}


def build(name):
    card = copy.deepcopy(json.load(open(os.path.join(ROOT, "cards", "setcos441.json"))))
    card["name"] = name
    IMAGES[name](find(card["mf"], "5015"))
    return card


imagetool.write_images({name: (lambda n=name: build(n)) for name in IMAGES})
