#!/usr/bin/python3
"""Builds cards/setcos441-two-pin.json: the SetCOS 4.4.1 card of
cards/setcos441.json with a second user PIN.  PIN 1 ("Signature PIN",
1234) guards the 1024-bit key of fixtures/rsa1024 (ID 45), PIN 2
("Authentication PIN", 5678, reference 02, a transport PIN) the 2048-bit key
of fixtures/rsa2048 (ID 46); each key has its certificate.  The PKCS #15
entries are encoded with asn1crypto (tests/card/pkcs15_oracle.py), the
rest of the card is the one-PIN image as its builder made it.
"""
import copy
import json
import os
import sys

from asn1crypto import core, x509
from Cryptodome.PublicKey import RSA

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "card"))
import pkcs15_oracle as p15  # noqa: E402

APP = b"\x3F\x00\x50\x15"
PIN_STORED_LENGTH = 8
PINS = [  # label, authId, reference, PIN, key fixture, key ID, key file, certificate file
    ("Signature PIN", b"\x01", 1, b"1234", "rsa1024", b"\x45", "4B01", "4331"),
    ("Authentication PIN", b"\x02", 2, b"5678", "rsa2048", b"\x46", "4B02", "4332"),
]


def ef(fid, data):
    return {"fid": fid, "type": "ef", "size": len(data), "data": data.hex().upper(),
            "acl": {"read": "always", "update": "key:01", "delete": "key:01"}}


def build():
    card = json.load(open(os.path.join(ROOT, "cards", "setcos441.json")))
    card = copy.deepcopy(card)
    card["name"] = "setcos441-two-pin"
    aodf = prkdf = cdf = b""
    files = []
    pins = []
    for n, (label, auth_id, ref, pin, fixture, key_id, key_file, cert_file) in enumerate(PINS):
        fix = os.path.join(ROOT, "fixtures", fixture)
        key = RSA.import_key(open(os.path.join(fix, "key.pem"), "rb").read())
        cert_der = open(os.path.join(fix, "cert.der"), "rb").read()
        cert = x509.Certificate.load(cert_der)
        attributes = {"pin_flags": p15.core.BitString((0, 0, 0, 0, 1, 1)), "pin_type": "ascii-numeric",
                      "min_length": 4, "stored_length": PIN_STORED_LENGTH, "max_length": PIN_STORED_LENGTH,
                      "pin_reference": ref, "pad_char": b"\x00", "path": {"path": b"\x3F\x00"}}
        if n == 1:
            attributes["last_pin_change"] = b"00000000000000Z"
        aodf += p15.PinObject({"common": {"label": label, "flags": core.BitString((0, 1))},
                               "auth": {"auth_id": auth_id}, "pin": attributes}).dump(force=True)
        key_label = label.replace("PIN", "key")
        prkdf += p15.PrivateKeyObject({
            "common": {"label": key_label, "flags": core.BitString((1,)), "auth_id": auth_id},
            "key": {"id": key_id, "usage": core.BitString((0, 1, 1, 0, 0, 1)),
                    "access_flags": core.BitString((1, 0, 1, 1, 1)), "key_reference": n},
            "subclass": {"subject_name": cert.subject},
            "rsa": {"value": {"path": APP + bytes.fromhex(key_file)}, "modulus_length": key.n.bit_length()},
        }).dump(force=True)
        cdf += p15.CertificateObject({
            "common": {"label": label.replace("PIN", "certificate")},
            "certificate": {"id": key_id},
            "x509": {"value": {"path": APP + bytes.fromhex(cert_file)}, "subject": cert.subject,
                     "issuer": cert.issuer, "serial_number": cert.serial_number},
        }).dump(force=True)
        files.append(ef(cert_file, cert_der))
        files.append({"fid": key_file, "type": "key", "size": 512,
                      "usage": ["sign", "decrypt"],
                      "acl": {"use": "pin:%02x" % ref, "generate": "pin:%02x" % ref, "read_public": "always"},
                      "pem": key.export_key("PEM").decode()})
        one = copy.deepcopy(card["pins"][0])
        one.update({"ref": "%02X" % ref, "label": label,
                    "value": pin.ljust(PIN_STORED_LENGTH, b"\x00").hex().upper()})
        pins.append(one)
    app = card["mf"]["children"][2]
    kept = [c for c in app["children"] if c["fid"] in ("5031", "5032")]
    app["children"] = kept + [ef("4401", prkdf), ef("4403", cdf), ef("4404", aodf)] + files
    card["pins"] = pins
    return card


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "cards", "setcos441-two-pin.json")
    text = json.dumps(build(), indent=1) + "\n"
    if out == "-":
        sys.stdout.write(text)
    else:
        with open(out, "w", encoding="utf-8") as f:
            f.write(text)


main()
