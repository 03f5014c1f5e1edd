#!/usr/bin/python3
"""Builds the SetCOS card images in cards/: each a card with a PKCS #15
application (one PIN, one RSA key, its certificate) from a key and
certificate in fixtures/.  The PKCS #15 structures are encoded with
asn1crypto, independently of the suite's own codec.  Same inputs, same output.

    make-setcos-images.py              # every image into cards/
    make-setcos-images.py NAME [OUT]   # one image; OUT "-" is standard output
"""
import functools
import json
import os
import sys

from asn1crypto import core, x509
from Cryptodome.PublicKey import RSA

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "fixtures")

PKCS15_AID = bytes.fromhex("A000000063504B43532D3135")
USER_PIN = b"1234"
PIN_STORED_LENGTH = 8
PUK = b"12345678"
# Officer key for EXTERNAL AUTHENTICATE (test data of this image only).
SO_KEY = bytes.fromhex("00112233445566778899AABBCCDDEEFF")

KEY_PATH = bytes.fromhex("3F0050154B01")
CERT_PATH = bytes.fromhex("3F0050154331")


class Path(core.Sequence):
    _fields = [("path", core.OctetString),
               ("index", core.Integer, {"optional": True}),
               ("length", core.Integer, {"implicit": 0, "optional": True})]


class CommonObjectFlags(core.BitString):
    _map = {0: "private", 1: "modifiable"}


class CommonObjectAttributes(core.Sequence):
    _fields = [("label", core.UTF8String, {"optional": True}),
               ("flags", CommonObjectFlags, {"optional": True}),
               ("auth_id", core.OctetString, {"optional": True})]


class KeyUsageFlags(core.BitString):
    _map = {0: "encrypt", 1: "decrypt", 2: "sign", 3: "signRecover", 4: "wrap",
            5: "unwrap", 6: "verify", 7: "verifyRecover", 8: "derive",
            9: "nonRepudiation"}


class KeyAccessFlags(core.BitString):
    _map = {0: "sensitive", 1: "extractable", 2: "alwaysSensitive",
            3: "neverExtractable", 4: "local"}


class CommonKeyAttributes(core.Sequence):
    _fields = [("id", core.OctetString), ("usage", KeyUsageFlags),
               ("native", core.Boolean, {"default": True}),
               ("access_flags", KeyAccessFlags, {"optional": True}),
               ("key_reference", core.Integer, {"optional": True})]


class CommonPrivateKeyAttributes(core.Sequence):
    _fields = [("subject_name", x509.Name, {"optional": True})]


class PrivateRsaKeyAttributes(core.Sequence):
    _fields = [("value", Path), ("modulus_length", core.Integer)]


class PrivateRsaKeyObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes),
               ("class_attributes", CommonKeyAttributes),
               ("subclass_attributes", CommonPrivateKeyAttributes, {"explicit": 0}),
               ("type_attributes", PrivateRsaKeyAttributes, {"explicit": 1})]


class CommonCertificateAttributes(core.Sequence):
    _fields = [("id", core.OctetString),
               ("authority", core.Boolean, {"default": False})]


class X509CertificateAttributes(core.Sequence):
    _fields = [("value", Path), ("subject", x509.Name, {"optional": True}),
               ("issuer", x509.Name, {"explicit": 0, "optional": True}),
               ("serial_number", core.Integer, {"optional": True})]


class CertificateObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes),
               ("class_attributes", CommonCertificateAttributes),
               ("type_attributes", X509CertificateAttributes, {"explicit": 1})]


class PinFlags(core.BitString):
    _map = {0: "case-sensitive", 1: "local", 2: "change-disabled",
            3: "unblock-disabled", 4: "initialized", 5: "needs-padding",
            6: "unblockingPin", 7: "soPin"}


class PinType(core.Enumerated):
    _map = {0: "bcd", 1: "ascii-numeric", 2: "utf8"}


class PinAttributes(core.Sequence):
    _fields = [("pin_flags", PinFlags), ("pin_type", PinType),
               ("min_length", core.Integer), ("stored_length", core.Integer),
               ("max_length", core.Integer, {"optional": True}),
               ("pin_reference", core.Integer, {"implicit": 0, "optional": True}),
               ("pad_char", core.OctetString, {"optional": True}),
               ("path", Path, {"optional": True})]


class CommonAuthenticationObjectAttributes(core.Sequence):
    _fields = [("auth_id", core.OctetString)]


class PinObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes),
               ("class_attributes", CommonAuthenticationObjectAttributes),
               ("type_attributes", PinAttributes, {"explicit": 1})]


class TokenFlags(core.BitString):
    _map = {0: "readonly", 1: "loginRequired", 2: "prnGeneration", 3: "eidCompliant"}


class TokenInfo(core.Sequence):
    _fields = [("version", core.Integer), ("serial_number", core.OctetString),
               ("manufacturer_id", core.UTF8String, {"optional": True}),
               ("label", core.UTF8String, {"implicit": 0, "optional": True}),
               ("token_flags", TokenFlags)]


def tlv(tag, value):
    n = len(value)
    head = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else \
        bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + value


def odf_entry(klass, path):
    return tlv(0xA0 | klass, Path({"path": path}).dump())


def ef(fid, data, **acl):
    return {"fid": fid, "type": "ef", "size": len(data), "data": data.hex().upper(),
            "acl": {"read": "always", "update": "key:01", "delete": "key:01", **acl}}


def ef_sized(fid, data, size, **acl):
    f = ef(fid, data, **acl)
    f["size"] = size
    return f


class AccessMode(core.BitString):
    _map = {0: "read", 1: "update", 2: "execute"}


class SecurityCondition(core.Choice):
    _alternatives = [("always", core.Null), ("auth_id", core.OctetString)]


class AccessControlRule(core.Sequence):
    _fields = [("access_mode", AccessMode), ("condition", SecurityCondition)]


class AccessControlRules(core.SequenceOf):
    _child_spec = AccessControlRule


class UnusedSpace(core.Sequence):
    _fields = [("path", Path), ("auth_id", core.OctetString, {"optional": True}),
               ("rules", AccessControlRules, {"optional": True})]


# The writable layout: room in every directory file, a public and a
# private area file and two card key files listed in EF(UnusedSpace).
PUBLIC_AREA = (bytes.fromhex("3F0050154410"), 3072)
PRIVATE_AREA = (bytes.fromhex("3F0050154411"), 3072)
KEY_AREAS = (bytes.fromhex("3F0050154B02"), bytes.fromhex("3F0050154B03"))


def unused_space(auth_id):
    records = [UnusedSpace({"path": {"path": path}, "auth_id": auth_id,
                            "rules": [{"access_mode": {"execute"},
                                       "condition": ("auth_id", auth_id)}]})
               for path in KEY_AREAS]
    records.append(UnusedSpace({
        "path": {"path": PUBLIC_AREA[0], "index": 0, "length": PUBLIC_AREA[1]},
        "auth_id": auth_id,
        "rules": [{"access_mode": {"read"}, "condition": ("always", core.Null())},
                  {"access_mode": {"update"}, "condition": ("auth_id", auth_id)}]}))
    records.append(UnusedSpace({
        "path": {"path": PRIVATE_AREA[0], "index": 0, "length": PRIVATE_AREA[1]},
        "auth_id": auth_id,
        "rules": [{"access_mode": {"read", "update"}, "condition": ("auth_id", auth_id)}]}))
    return b"".join(r.dump() for r in records) + b"\x00\x00"


def with_tck(atr):
    return atr + bytes([functools.reduce(lambda a, b: a ^ b, atr[1:], 0)])


# name: (product, ATR without its check byte, T=1 (a check byte), fixture
# folder, serial number)
IMAGES = {
    "setcos441": ("setcos44", "3B9F94801FC30068114405014649534531C8010000", True,
                  "rsa1024", "000012340441"),
    "setcos441-2048": ("setcos44", "3B9F94801FC30068114405014649534531C8010000", True,
                       "rsa2048", "00001234002A"),
    "setcos34": ("setcos34", "3B1F11806A803446495345539436FF079000", False,
                 "rsa1024", "000012340340"),
    # A SetCOS 4.3.1 ATR of real cards (one OpenSC's driver knows too).
    "setcos43": ("setcos43", "3B9F94401E0067164346495345105266FF819000", False,
                 "rsa1024", "000012340431"),
    "setcos50": ("setcos50", "3B9F96801FC00068105005014649534531C8010000", True,
                 "rsa1024", "000012340501"),
    # The ATR of a SetCOS 4.4.1 that OpenSC's driver knows, so pkcs15-tool
    # reads the card as well.
    "setcos441-write": ("setcos44", "3B9F94801FC30068104405014649534531C8079000", True,
                        "rsa1024", "000012340442"),
}


def build(name):
    product, atr_hex, t1, fixture, serial_hex = IMAGES[name]
    fix = os.path.join(FIXTURES, fixture)
    serial = bytes.fromhex(serial_hex)
    key = RSA.import_key(open(os.path.join(fix, "key.pem"), "rb").read())
    cert_der = open(os.path.join(fix, "cert.der"), "rb").read()
    cert = x509.Certificate.load(cert_der)
    key_id = bytes.fromhex("45")
    auth_id = b"\x01"

    prkdf = PrivateRsaKeyObject({
        "common": {"label": "User key", "flags": {"private"}, "auth_id": auth_id},
        "class_attributes": {"id": key_id, "usage": {"decrypt", "sign", "unwrap"},
                             "access_flags": {"sensitive", "alwaysSensitive",
                                              "neverExtractable", "local"},
                             "key_reference": 0},
        "subclass_attributes": {"subject_name": cert.subject},
        "type_attributes": {"value": {"path": KEY_PATH},
                            "modulus_length": key.n.bit_length()},
    }).dump(force=True)
    cdf = CertificateObject({
        "common": {"label": "User certificate"},
        "class_attributes": {"id": key_id},
        "type_attributes": {"value": {"path": CERT_PATH}, "subject": cert.subject,
                            "issuer": cert.issuer,
                            "serial_number": cert.serial_number},
    }).dump(force=True)
    aodf = PinObject({
        "common": {"label": "User PIN", "flags": {"modifiable"}},
        "class_attributes": {"auth_id": auth_id},
        "type_attributes": {"pin_flags": {"initialized", "needs-padding"},
                            "pin_type": "ascii-numeric", "min_length": 4,
                            "stored_length": PIN_STORED_LENGTH,
                            "max_length": PIN_STORED_LENGTH, "pin_reference": 1,
                            "pad_char": b"\x00", "path": {"path": b"\x3F\x00"}},
    }).dump(force=True)
    odf = odf_entry(0, b"\x44\x01") + odf_entry(4, b"\x44\x03") + odf_entry(8, b"\x44\x04")
    token_info = TokenInfo({"version": 0, "serial_number": serial,
                            "manufacturer_id": "Setec", "label": "Simulated SetCOS",
                            "token_flags": {"loginRequired", "prnGeneration"}}).dump()
    ef_dir = tlv(0x61, tlv(0x4F, PKCS15_AID) + tlv(0x50, b"SetCOS PKCS#15")
                 + tlv(0x51, b"\x3F\x00\x50\x15"))

    children = [ef("5031", odf), ef("5032", token_info), ef("4401", prkdf),
                ef("4403", cdf), ef("4404", aodf), ef("4331", cert_der)]
    df_acl = {"create": "key:01", "delete": "key:01", "delete_child": "always"}
    df_size, mf_size = 12000, 32000
    if name == "setcos441-write":
        odf += odf_entry(1, b"\x44\x02") + odf_entry(6, b"\x44\x06") + odf_entry(7, b"\x44\x05")
        user = {"update": "pin:01"}
        children = [ef("5031", odf), ef("5032", token_info), ef("4404", aodf),
                    ef("4331", cert_der),
                    ef_sized("4401", prkdf, 1024, **user), ef_sized("4402", b"", 1024, **user),
                    ef_sized("4403", cdf, 1024, **user), ef_sized("4405", b"", 1024, **user),
                    ef_sized("4406", b"", 1024, **user),
                    ef_sized("5033", unused_space(auth_id), 512, **user),
                    ef_sized(PUBLIC_AREA[0][-2:].hex().upper(), b"", PUBLIC_AREA[1], **user),
                    ef_sized(PRIVATE_AREA[0][-2:].hex().upper(), b"", PRIVATE_AREA[1],
                             read="pin:01", update="pin:01")]
        df_acl = {"create": "pin:01|key:01", "delete": "pin:01|key:01", "delete_child": "always"}
        df_size, mf_size = 24000, 40000

    if product == "setcos44":
        key_acl = {"use": "pin:01", "generate": "pin:01", "read_public": "always"}
    else:
        key_acl = {"use": "pin:01", "update": "key:01", "delete": "key:01"}
    pkcs15 = {"fid": "5015", "type": "df", "name": PKCS15_AID.hex().upper(),
              "size": df_size,
              "acl": df_acl,
              "children": children + [
                  {"fid": "4B01", "type": "key", "size": 512, "usage": ["sign", "decrypt"],
                   "acl": key_acl, "pem": key.export_key("PEM").decode()},
              ]}
    mf = {"fid": "3F00", "type": "df", "size": mf_size,
          "acl": {"create": "key:01", "delete": "key:01", "delete_child": "always"},
          "children": [ef("2F00", ef_dir), ef("0002", serial + b"\x00\x00"), pkcs15]}
    atr = bytes.fromhex(atr_hex)
    if t1:
        atr = with_tck(atr)
    return {
        "name": name,
        "product": product,
        "atr": atr.hex().upper(),
        "t0_case4": True,
        "pins": [{"ref": "01", "label": "User PIN",
                  "value": USER_PIN.ljust(PIN_STORED_LENGTH, b"\x00").hex().upper(),
                  "max_tries": 3, "tries": 3,
                  "puk": PUK.hex().upper(), "puk_max_tries": 10, "puk_tries": 10}],
        "auth_keys": [{"ref": "01", "value": SO_KEY.hex().upper()}],
        "mf": mf,
    }


# The blank card for personalisation: an MF with the serial file only; the
# officer key is printable so that it can be typed as an SO PIN.
BLANK_SO_KEY = b"0123456789ABCDEF"


def build_blank():
    atr = with_tck(bytes.fromhex("3B9F94801FC30068104405014649534531C8079000"))
    serial = bytes.fromhex("000012340443")
    mf = {"fid": "3F00", "type": "df", "size": 32000,
          "acl": {"create": "key:01", "delete": "key:01", "delete_child": "key:01"},
          "children": [ef("0002", serial + b"\x00\x00")]}
    return {"name": "setcos441-blank", "product": "setcos44", "atr": atr.hex().upper(),
            "t0_case4": True, "pins": [],
            "auth_keys": [{"ref": "01", "value": BLANK_SO_KEY.hex().upper()}], "mf": mf}


def main():
    names = [sys.argv[1]] if len(sys.argv) > 1 else list(IMAGES) + ["setcos441-blank"]
    for name in names:
        out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "cards", name + ".json")
        card = build_blank() if name == "setcos441-blank" else build(name)
        text = json.dumps(card, indent=1) + "\n"
        if out == "-":
            sys.stdout.write(text)
        else:
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)


main()
