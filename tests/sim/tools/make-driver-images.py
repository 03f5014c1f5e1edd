#!/usr/bin/python3
"""Builds the card images of the GPK, GemXpresso, Proton Prisma and
CosmopolIC products in cards/: each a PKCS #15 application laid out as its
driver reads it (PIN format, key references, paths), with a key and
certificate from fixtures/.  The PKCS #15 entries are encoded with
asn1crypto (tests/card/pkcs15_oracle.py), independently of the suite's own
codec.  Same inputs, same output.

    make-driver-images.py              # every image into cards/
    make-driver-images.py NAME [OUT]   # one image; OUT "-" is standard output
"""
import hashlib
import json
import os
import sys

from asn1crypto import core, x509
from Cryptodome.PublicKey import RSA

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "card"))
import pkcs15_oracle as p15  # noqa: E402

PKCS15_AID = bytes.fromhex("A000000063504B43532D3135")
GEMPLUS_APPLET = bytes.fromhex("A0000000180C000001634200")
APP = b"\x3F\x00\x50\x15"


def tlv(tag, value):
    return p15.tlv(tag, value)


def ef(fid, data, read="always"):
    return {"fid": fid, "type": "ef", "size": len(data), "data": data.hex().upper(),
            "acl": {"read": read, "update": "never", "delete": "never"}}


def bits(*flags):
    return core.BitString(tuple(flags))


def pin_object(label, auth_id, ref, pin_type, stored, pad):
    # flags: initialized, needs-padding
    return p15.PinObject({
        "common": {"label": label, "flags": bits(0, 1)},
        "auth": {"auth_id": auth_id},
        "pin": {"pin_flags": bits(0, 0, 0, 0, 1, 1), "pin_type": pin_type, "min_length": 4,
                "stored_length": stored, "max_length": 8, "pin_reference": ref,
                "pad_char": pad, "path": {"path": b"\x3F\x00"}},
    }).dump(force=True)


def key_objects(label, key_id, cert, key, key_path, cert_path, key_reference):
    usage = bits(0, 1, 1, 0, 0, 1)  # decrypt, sign, unwrap
    key_attributes = {"id": key_id, "usage": usage, "access_flags": bits(1, 0, 1, 1, 1)}
    if key_reference is not None:
        key_attributes["key_reference"] = key_reference
    prkd = p15.PrivateKeyObject({
        "common": {"label": label + " key", "flags": bits(1), "auth_id": b"\x01"},
        "key": key_attributes,
        "subclass": {"subject_name": cert.subject},
        "rsa": {"value": {"path": key_path}, "modulus_length": key.n.bit_length()},
    }).dump(force=True)
    # The public key is read from the certificate.
    pukd = p15.PublicKeyObject({
        "common": {"label": label + " public key"},
        "key": {"id": key_id, "usage": bits(1, 0, 0, 0, 0, 0, 1)},
        "rsa": {"value": {"path": cert_path}, "modulus_length": key.n.bit_length()},
    }).dump(force=True)
    return prkd, pukd, certificate_object(label, key_id, cert, cert_path)


def certificate_object(label, key_id, cert, cert_path):
    return p15.CertificateObject({
        "common": {"label": label + " certificate"},
        "certificate": {"id": key_id},
        "x509": {"value": {"path": cert_path}, "subject": cert.subject, "issuer": cert.issuer,
                 "serial_number": cert.serial_number},
    }).dump(force=True)


def odf(paths):
    out = b""
    for klass, path in paths:
        out += tlv(0xA0 | klass, p15.Path({"path": path}).dump())
    return out


def fixture(name):
    fix = os.path.join(ROOT, "fixtures", name)
    key = RSA.import_key(open(os.path.join(fix, "key.pem"), "rb").read())
    cert_der = open(os.path.join(fix, "cert.der"), "rb").read()
    return key, cert_der, x509.Certificate.load(cert_der)


def modulus_id(key):
    """A 20-byte key identifier: SHA-1 of the modulus."""
    return hashlib.sha1(key.n.to_bytes((key.n.bit_length() + 7) // 8, "big")).digest()


def key_file(fid, key, ref, pin_ref="01"):
    return {"fid": fid, "type": "key", "size": 512, "usage": ["sign", "decrypt"], "key_ref": ref,
            "acl": {"use": "pin:" + pin_ref}, "pem": key.export_key("PEM").decode()}


# The CosmopolIC card's own private-key directory: 164 bytes with the two
# key identifiers at bytes 30-49 and 121-140 (the driver puts its own
# directory in its place).
def cosmopolic_directory(id1, id2):
    body = bytearray(b"\xA5" * 161)
    body[27:47] = id1
    body[118:138] = id2
    data = b"\x30\x81\xA1" + bytes(body)
    assert len(data) == 164 and data[30:50] == id1 and data[121:141] == id2
    return data


def build(name):
    want = IMAGES[name]
    key, cert_der, cert = fixture(want["fixture"])
    serial = bytes.fromhex(want["serial"])
    relative = want.get("relative", False)

    def path(fid):
        return bytes.fromhex(fid) if relative else APP + bytes.fromhex(fid)

    key_id = modulus_id(key) if want.get("sha1_id") else b"\x45"
    prkd, pukd, cdf = key_objects(want["label"], key_id, cert, key, path("4B01"), path("4331"),
                                  want.get("key_reference"))
    pin_type, stored, pad = want["pin_format"]
    aodf = pin_object("User PIN", b"\x01", 1, pin_type, stored, pad)
    pins = [{"ref": "01", "label": "User PIN", "value": want["pin_value"], "max_tries": 3, "tries": 3,
             "min_length": len(bytes.fromhex(want["pin_value"])),
             "max_length": len(bytes.fromhex(want["pin_value"]))}]
    files = [ef("4331", cert_der), key_file("4B01", key, "01")]
    if name.startswith("cosmopolic"):
        # A second key for the signature PIN: the card's directory names both.
        # The driver reads no public key from the card, so the key's
        # certificate (same ID) gives its modulus.
        aodf += pin_object("Signature PIN", b"\x02", 2, pin_type, stored, pad)
        pins.append(dict(pins[0], ref="02", label="Signature PIN",
                         value=b"5678".ljust(stored, pad).hex().upper()))
        sign_key, sign_der, sign_cert = fixture("rsa1024-sign")
        sign_id = modulus_id(sign_key)
        prkd = cosmopolic_directory(key_id, sign_id)
        cdf += certificate_object(want["label"] + " signature", sign_id, sign_cert, path("4332"))
        files += [ef("4332", sign_der), key_file("4B02", sign_key, "02", "02")]
    token_info = p15.TokenInfo({"version": 0, "serial_number": serial,
                                "manufacturer_id": want["maker"], "label": want["token"],
                                "token_flags": bits(0, 1, 1)}).dump()
    ef_dir = tlv(0x61, tlv(0x4F, PKCS15_AID) + tlv(0x50, b"PKCS#15") + tlv(0x51, APP))
    children = [ef("5031", odf([(0, path("4401")), (1, path("4402")), (4, path("4403")),
                                (8, path("4404"))])),
                ef("5032", token_info), ef("4401", prkd), ef("4402", pukd), ef("4403", cdf),
                ef("4404", aodf)] + files
    pkcs15 = {"fid": "5015", "type": "df", "name": PKCS15_AID.hex().upper(), "size": 12000,
              "acl": {"create": "never", "delete": "never"}, "children": children}
    mf = {"fid": "3F00", "type": "df", "size": 32000, "acl": {"create": "never", "delete": "never"},
          "children": [ef("2F00", ef_dir), ef("0002", serial + b"\x00\x00"), pkcs15]}
    if want.get("mf_name"):
        mf["name"] = want["mf_name"].hex().upper()
    return {"name": name, "product": want["product"], "atr": want["atr"], "t0_case4": True,
            "pins": pins, "mf": mf}


IMAGES = {
    # GPK: PIN "1234" padded with FF to 8 bytes, key reference 01 (BA A8 1C 01).
    "gpk": {"product": "gpk", "atr": "3BA70040188065A209010352", "fixture": "rsa1024",
            "serial": "000012340009", "label": "GPK", "maker": "Gemplus", "token": "Simulated GPK",
            "pin_format": ("ascii-numeric", 8, b"\xFF"), "pin_value": "31323334FFFFFFFF"},
    # GemXpresso: the PKI applet is the MF's name; key reference 1 (MSE 84 01 01).
    "gemxpresso": {"product": "gemxpresso", "atr": "3B7D96000080318065B0831148C883009000",
                   "fixture": "rsa1024", "serial": "000012340010", "label": "GemXpresso",
                   "maker": "Gemplus", "token": "Simulated GemXpresso", "mf_name": GEMPLUS_APPLET,
                   "key_reference": 1, "pin_format": ("ascii-numeric", 8, b"\xFF"),
                   "pin_value": "31323334FFFFFFFF"},
    # Proton: PIN "1234" as BCD padded with FF to 7 bytes (the card takes a
    # format-2 block; the card's PIN value is the digits); key reference 01
    # (80 54 00 01).
    "proton": {"product": "proton", "atr": "3B670000A52040101F9000", "fixture": "rsa1024",
               "serial": "000012340000", "label": "Prisma", "maker": "Proton", "token": "Simulated Prisma EP",
               "pin_format": ("bcd", 7, b"\xFF"), "pin_value": "31323334"},
    # CosmopolIC: paths relative to the application, 20-byte key identifiers
    # in the card's own 164-byte private-key directory.
    "cosmopolic": {"product": "snd", "atr": "3B1E96806977E30301020304010A829000", "fixture": "rsa1024",
                   "serial": "00001234000B", "label": "CosmopolIC", "maker": "Oberthur",
                   "token": "Simulated CosmopolIC", "relative": True, "sha1_id": True,
                   "pin_format": ("ascii-numeric", 8, b"\xFF"), "pin_value": "31323334FFFFFFFF"},
    "cosmopolic-2048": {"product": "snd", "atr": "3B1E96806977E30301020304010A829000", "fixture": "rsa2048",
                        "serial": "00001234020B", "label": "CosmopolIC", "maker": "Oberthur",
                        "token": "Simulated CosmopolIC 2048", "relative": True, "sha1_id": True,
                        "pin_format": ("ascii-numeric", 8, b"\xFF"), "pin_value": "31323334FFFFFFFF"},
}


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
