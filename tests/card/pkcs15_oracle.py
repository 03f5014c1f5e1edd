#!/usr/bin/python3
"""An independent PKCS #15 codec (asn1crypto) for the codec's round trips.

  pkcs15_oracle.py samples        structures built here: "kind hex fields"
  pkcs15_oracle.py image FILE     the PKCS #15 files of a card image, likewise
  pkcs15_oracle.py decode         reads "kind hex" lines, prints "fields"
  pkcs15_oracle.py files FILE     the files of a card image: "path hex" lines
  pkcs15_oracle.py files two-pin  the files of a two-PIN PKCS #15 card built here

Fields are "key=value" words: byte strings in hex, numbers in decimal,
object identifiers dotted; bit strings without trailing zero bytes.
"""
import json
import sys

from asn1crypto import core, x509


class Path(core.Sequence):
    _fields = [("path", core.OctetString),
               ("index", core.Integer, {"optional": True}),
               ("length", core.Integer, {"implicit": 0, "optional": True})]


class SecurityCondition(core.Choice):
    pass


class SecurityConditions(core.SequenceOf):
    _child_spec = SecurityCondition


SecurityCondition._alternatives = [
    ("auth_id", core.OctetString),
    ("always", core.Null),
    ("not", SecurityCondition, {"explicit": 0}),
    ("and", SecurityConditions, {"implicit": 1}),
    ("or", SecurityConditions, {"implicit": 2}),
]


class AccessControlRule(core.Sequence):
    _fields = [("access_mode", core.BitString), ("condition", SecurityCondition)]


class AccessControlRules(core.SequenceOf):
    _child_spec = AccessControlRule


class CommonObjectAttributes(core.Sequence):
    _fields = [("label", core.UTF8String, {"optional": True}),
               ("flags", core.BitString, {"optional": True}),
               ("auth_id", core.OctetString, {"optional": True}),
               ("user_consent", core.Integer, {"optional": True}),
               ("rules", AccessControlRules, {"optional": True})]


class CommonKeyAttributes(core.Sequence):
    _fields = [("id", core.OctetString), ("usage", core.BitString),
               ("native", core.Boolean, {"default": True}),
               ("access_flags", core.BitString, {"optional": True}),
               ("key_reference", core.Integer, {"optional": True}),
               ("start_date", core.GeneralizedTime, {"optional": True}),
               ("end_date", core.GeneralizedTime, {"implicit": 0, "optional": True})]


class KeyIdentifiers(core.SequenceOf):
    _child_spec = core.Any


class CommonPrivateKeyAttributes(core.Sequence):
    _fields = [("subject_name", x509.Name, {"optional": True}),
               ("key_identifiers", KeyIdentifiers, {"implicit": 0, "optional": True})]


class CommonPublicKeyAttributes(core.Sequence):
    _fields = [("subject_name", x509.Name, {"optional": True})]


class RsaKeyAttributes(core.Sequence):
    _fields = [("value", Path), ("modulus_length", core.Integer)]


class PrivateKeyObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes), ("key", CommonKeyAttributes),
               ("subclass", CommonPrivateKeyAttributes, {"explicit": 0, "optional": True}),
               ("rsa", RsaKeyAttributes, {"explicit": 1})]


class PublicKeyObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes), ("key", CommonKeyAttributes),
               ("subclass", CommonPublicKeyAttributes, {"explicit": 0, "optional": True}),
               ("rsa", RsaKeyAttributes, {"explicit": 1})]


class CommonCertificateAttributes(core.Sequence):
    _fields = [("id", core.OctetString),
               ("authority", core.Boolean, {"default": False})]


class X509CertificateAttributes(core.Sequence):
    _fields = [("value", Path), ("subject", x509.Name, {"optional": True}),
               ("issuer", x509.Name, {"explicit": 0, "optional": True}),
               ("serial_number", core.Integer, {"optional": True})]


class CertificateObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes), ("certificate", CommonCertificateAttributes),
               ("x509", X509CertificateAttributes, {"explicit": 1})]


class CommonDataObjectAttributes(core.Sequence):
    _fields = [("application_name", core.UTF8String, {"optional": True}),
               ("application_oid", core.ObjectIdentifier, {"optional": True})]


class OidDo(core.Sequence):
    _fields = [("id", core.ObjectIdentifier), ("value", Path)]


class DataObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes), ("data", CommonDataObjectAttributes),
               ("value", Path, {"explicit": 1})]


class OidDataObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes), ("data", CommonDataObjectAttributes),
               ("oid_do", OidDo, {"explicit": 1})]


class RawTime(core.OctetString):
    """A GeneralizedTime kept as its bytes: cards write 00000000000000Z."""
    tag = 24


class PinAttributes(core.Sequence):
    _fields = [("pin_flags", core.BitString), ("pin_type", core.Enumerated),
               ("min_length", core.Integer), ("stored_length", core.Integer),
               ("max_length", core.Integer, {"optional": True}),
               ("pin_reference", core.Integer, {"implicit": 0, "optional": True}),
               ("pad_char", core.OctetString, {"optional": True}),
               ("last_pin_change", RawTime, {"optional": True}),
               ("path", Path, {"optional": True})]


PinAttributes._fields[1][1]._map = {0: "bcd", 1: "ascii-numeric", 2: "utf8"}


class CommonAuthenticationObjectAttributes(core.Sequence):
    _fields = [("auth_id", core.OctetString)]


class PinObject(core.Sequence):
    _fields = [("common", CommonObjectAttributes),
               ("auth", CommonAuthenticationObjectAttributes),
               ("pin", PinAttributes, {"explicit": 1})]


class LastUpdate(core.Choice):
    _alternatives = [("time", core.GeneralizedTime), ("reference", Path)]


class TokenInfo(core.Sequence):
    _fields = [("version", core.Integer), ("serial_number", core.OctetString),
               ("manufacturer_id", core.UTF8String, {"optional": True}),
               ("label", core.UTF8String, {"implicit": 0, "optional": True}),
               ("token_flags", core.BitString),
               ("last_update", LastUpdate, {"explicit": 5, "optional": True}),
               ("preferred_language", core.PrintableString, {"optional": True})]


class UnusedSpace(core.Sequence):
    _fields = [("path", Path), ("auth_id", core.OctetString, {"optional": True}),
               ("rules", AccessControlRules, {"optional": True})]


def tlv(tag, value):
    n = len(value)
    head = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + value


def split(data):
    """The (tag, content, whole) TLVs of a run of DER elements."""
    out = []
    while data and data[0] not in (0x00, 0xFF):
        n, head = data[1], 2
        if n & 0x80:
            count = n & 0x7F
            n, head = int.from_bytes(data[2:2 + count], "big"), 2 + count
        out.append((data[0], data[head:head + n], data[:head + n]))
        data = data[head + n:]
    return out


def content(whole):
    return split(whole)[0][1]


def bits(value):
    return value.contents[1:].rstrip(b"\x00").hex()


def put(fields, key, value):
    if isinstance(value, (bytes, bytearray)):
        value = value.hex()
    fields.append("%s=%s" % (key, value))


def path_fields(fields, prefix, path):
    put(fields, prefix, path["path"].native)
    if path["index"].native is not None:
        put(fields, prefix + "Index", path["index"].native)
    if path["length"].native is not None:
        put(fields, prefix + "Length", path["length"].native)


def common_fields(fields, common):
    if common["label"].native is not None:
        put(fields, "label", common["label"].native.encode())
    if common["flags"].native is not None:
        put(fields, "flags", bits(common["flags"]))
    if common["auth_id"].native is not None:
        put(fields, "authId", common["auth_id"].native)


def key_fields(fields, key):
    put(fields, "id", key["id"].native)
    put(fields, "usage", bits(key["usage"]))
    put(fields, "native", int(key["native"].native))
    if key["access_flags"].native is not None:
        put(fields, "accessFlags", bits(key["access_flags"]))
    if key["key_reference"].native is not None:
        put(fields, "keyReference", key["key_reference"].native)


def rule_fields(fields, rules):
    put(fields, "rules", len(rules))
    for i, rule in enumerate(rules):
        put(fields, "mode%d" % i, bits(rule["access_mode"]))
        cond = rule["condition"]
        put(fields, "cond%d" % i, cond.name + ":" + (cond.chosen.native.hex() if cond.name == "auth_id" else ""))


def describe(kind, der):
    f = []
    if kind in ("prkdf", "pukdf"):
        o = (PrivateKeyObject if kind == "prkdf" else PublicKeyObject).load(der)
        common_fields(f, o["common"])
        key_fields(f, o["key"])
        if o["subclass"].native is not None and o["subclass"]["subject_name"].native is not None:
            put(f, "subject", o["subclass"]["subject_name"].contents)
        path_fields(f, "path", o["rsa"]["value"])
        put(f, "modulus", o["rsa"]["modulus_length"].native)
    elif kind == "cdf":
        o = CertificateObject.load(der)
        common_fields(f, o["common"])
        put(f, "id", o["certificate"]["id"].native)
        put(f, "authority", int(o["certificate"]["authority"].native))
        x = o["x509"]
        path_fields(f, "path", x["value"])
        if x["subject"].native is not None:
            put(f, "subject", x["subject"].contents)
        if x["issuer"].native is not None:
            put(f, "issuer", content(x["issuer"].dump()))
        if x["serial_number"].native is not None:
            put(f, "serial", x["serial_number"].contents)
    elif kind == "dodf":
        o = {0x30: DataObject, 0xA0: DataObject, 0xA1: OidDataObject}[der[0]].load(b"\x30" + der[1:])
        put(f, "type", {0x30: 1, 0xA0: 2, 0xA1: 3}[der[0]])
        common_fields(f, o["common"])
        if o["data"]["application_name"].native is not None:
            put(f, "appName", o["data"]["application_name"].native.encode())
        if o["data"]["application_oid"].native is not None:
            put(f, "appOid", o["data"]["application_oid"].dotted)
        if der[0] == 0xA1:
            put(f, "oid", o["oid_do"]["id"].dotted)
            path_fields(f, "path", o["oid_do"]["value"])
        else:
            path_fields(f, "path", o["value"])
    elif kind == "aodf":
        o = PinObject.load(der)
        common_fields(f, o["common"])
        put(f, "pinAuthId", o["auth"]["auth_id"].native)
        p = o["pin"]
        put(f, "pinFlags", bits(p["pin_flags"]))
        put(f, "pinType", int.from_bytes(p["pin_type"].contents, "big"))
        for key, name in (("min", "min_length"), ("stored", "stored_length"), ("max", "max_length"),
                          ("reference", "pin_reference")):
            if p[name].native is not None:
                put(f, key, p[name].native)
        if p["pad_char"].native is not None:
            put(f, "pad", p["pad_char"].native[:1])
        if p["path"].native is not None:
            path_fields(f, "path", p["path"])
    elif kind == "tokeninfo":
        o = TokenInfo.load(der)
        put(f, "version", o["version"].native)
        put(f, "serial", o["serial_number"].native)
        if o["manufacturer_id"].native is not None:
            put(f, "manufacturer", o["manufacturer_id"].native.encode())
        if o["label"].native is not None:
            put(f, "label", o["label"].native.encode())
        put(f, "flags", bits(o["token_flags"]))
        if o["preferred_language"].native is not None:
            put(f, "language", o["preferred_language"].native.encode())
    elif kind == "odf":
        entries = split(der)
        put(f, "count", len(entries))
        for i, (tag, body, _) in enumerate(entries):
            put(f, "class%d" % i, tag & 0x0F)
            path_fields(f, "path%d" % i, Path.load(body))
    elif kind == "dir":
        entries = dict((tag, body) for tag, body, _ in split(content(der)))
        for key, tag in (("aid", 0x4F), ("label", 0x50), ("path", 0x51)):
            if tag in entries:
                put(f, key, entries[tag])
    elif kind == "unused":
        o = UnusedSpace.load(der)
        path_fields(f, "path", o["path"])
        if o["auth_id"].native is not None:
            put(f, "authId", o["auth_id"].native)
        if o["rules"].native is not None:
            rule_fields(f, o["rules"])
    return " ".join(f)


NAME = x509.Name.build({"common_name": "Test User", "country_name": "SE"})
ISSUER = x509.Name.build({"common_name": "Test CA"})


def samples():
    out = []

    def add(kind, value):
        der = value if isinstance(value, bytes) else value.dump(force=True)
        out.append("%s %s %s" % (kind, der.hex(), describe(kind, der)))

    private = {"private"}
    add("prkdf", PrivateKeyObject({
        "common": {"label": "Signing key", "flags": core.BitString((1, 1)), "auth_id": b"\x02"},
        "key": {"id": b"\x45\x46", "usage": core.BitString((0, 0, 1, 0, 0, 0, 0, 0, 0, 1)), "native": False,
                "access_flags": core.BitString((1, 0, 1, 1, 1)), "key_reference": 0x81},
        "subclass": {"subject_name": NAME},
        "rsa": {"value": {"path": b"\x3f\x00\x50\x15\x4b\x02", "index": 0, "length": 512},
                "modulus_length": 2048}}))
    add("pukdf", PublicKeyObject({
        "common": {"label": "Public"},
        "key": {"id": b"\x01", "usage": core.BitString((0, 0, 0, 0, 0, 0, 1))},
        "rsa": {"value": {"path": b"\x55\x01"}, "modulus_length": 1024}}))
    add("cdf", CertificateObject({
        "common": {"label": "CA certificate", "flags": core.BitString((0, 1))},
        "certificate": {"id": b"\x99", "authority": True},
        "x509": {"value": {"path": b"\x3f\x00\x50\x15\x43\x32", "index": 4, "length": 900},
                 "subject": NAME, "issuer": ISSUER, "serial_number": 0x0102030405}}))
    add("cdf", CertificateObject({
        "common": {"auth_id": b"\x03"}, "certificate": {"id": b""},
        "x509": {"value": {"path": b"\x43\x33"}, "issuer": ISSUER}}))
    add("dodf", DataObject({
        "common": {"label": "Counter", "flags": core.BitString((0, 1))},
        "data": {"application_name": "Update"}, "value": {"path": b"\x3f\x00\x50\x15\x50\x40"}}))
    add("dodf", DataObject({
        "common": {"label": "External"}, "data": {"application_name": "Ext"}, "value": {"path": b"\x50\x41"}}, implicit=0).dump(force=True))
    add("dodf", OidDataObject({
        "common": {"label": "Oid object", "flags": core.BitString((1,)), "auth_id": b"\x01"},
        "data": {"application_oid": "1.2.752.34.1"},
        "oid_do": {"id": "1.3.6.1.4.1.2.3", "value": {"path": b"\x50\x42"}}}, implicit=1).dump(force=True))
    add("aodf", PinObject({
        "common": {"label": "Signature PIN", "flags": core.BitString((1, 1)), "auth_id": b"\x01"},
        "auth": {"auth_id": b"\x02"},
        "pin": {"pin_flags": core.BitString((1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1)), "pin_type": "bcd",
                "min_length": 4, "stored_length": 8, "max_length": 12, "pin_reference": 0x82,
                "pad_char": b"\xff", "last_pin_change": b"20260101120000Z",
                "path": {"path": b"\x3f\x00\x50\x15"}}}))
    add("tokeninfo", TokenInfo({
        "version": 1, "serial_number": b"\x12\x3f", "manufacturer_id": "Maker AB",
        "label": "Card label \u00e5", "token_flags": core.BitString((0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1)),
        "last_update": {"time": "20251224101010Z"}, "preferred_language": "sv"}))
    add("tokeninfo", TokenInfo({"version": 0, "serial_number": b"", "token_flags": core.BitString(())}))
    odf = tlv(0xA0, Path({"path": b"\x44\x01"}).dump()) + tlv(0xA4, Path({"path": b"\x44\x03"}).dump()) + \
        tlv(0xA7, Path({"path": b"\x3f\x00\x50\x15\x44\x05", "index": 0, "length": 300}).dump()) + \
        tlv(0xA8, Path({"path": b"\x44\x04"}).dump())
    add("odf", odf)
    add("dir", tlv(0x61, tlv(0x4F, bytes.fromhex("A000000063504B43532D3135")) + tlv(0x50, b"Application")
                   + tlv(0x51, b"\x3f\x00\x50\x15")))
    add("unused", UnusedSpace({
        "path": {"path": b"\x3f\x00\x50\x15", "index": 1000, "length": 2000}, "auth_id": b"\x01",
        "rules": [{"access_mode": core.BitString((1,)), "condition": {"auth_id": b"\x01"}},
                  {"access_mode": core.BitString((0, 1)), "condition": {"always": None}}]}))
    add("unused", UnusedSpace({"path": {"path": b"\x50\x15", "index": 0, "length": 0}}))
    return out


def image_files(file_name):
    card = json.load(open(file_name))
    files = {}

    def walk(node, path):
        here = path + bytes.fromhex(node["fid"])
        if "data" in node:
            files[here.hex().upper()] = bytes.fromhex(node["data"])
        for child in node.get("children", []):
            walk(child, here)

    walk(card["mf"], b"")
    return files


def two_pin_files():
    """A card with a signature PIN and an authentication PIN (a transport
    PIN), their unblocking PIN, an SO PIN, a key and certificate per PIN, a
    certificate without authId for the second key and an update counter."""
    app = b"\x3f\x00\x50\x15"
    pins = [
        ("Signature", b"\x01", 1, (0, 0, 0, 0, 1, 1), None, b"\x11"),
        ("Authentication", b"\x02", 2, (0, 0, 0, 0, 1, 1), "00000000000000Z", b"\x11"),
        ("PUK", b"\x11", 0x81, (0, 0, 0, 0, 1, 1, 1), None, None),
        ("Security officer", b"\x7f", 0x8f, (0, 0, 0, 0, 1, 1, 0, 1), None, None),
    ]
    aodf = b""
    for label, auth_id, ref, flags, changed, puk in pins:
        pin = {"pin_flags": core.BitString(flags), "pin_type": "ascii-numeric", "min_length": 4,
               "stored_length": 8, "max_length": 8, "pin_reference": ref, "pad_char": b"\xff",
               "path": {"path": app}}
        if changed:
            pin["last_pin_change"] = changed.encode()
        common = {"label": label, "flags": core.BitString((0, 1))}
        if puk:
            common["auth_id"] = puk
        aodf += PinObject({"common": common, "auth": {"auth_id": auth_id}, "pin": pin}).dump(force=True)
    prkdf = b""
    cdf = b""
    for n, (label, auth_id, usage) in enumerate([("Signature key", b"\x01", (0, 0, 1, 0, 0, 0, 0, 0, 0, 1)),
                                                  ("Authentication key", b"\x02", (0, 1, 1))]):
        key_id = bytes([0x45 + n])
        prkdf += PrivateKeyObject({
            "common": {"label": label, "flags": core.BitString((1,)), "auth_id": auth_id},
            "key": {"id": key_id, "usage": core.BitString(usage),
                    "access_flags": core.BitString((1, 0, 1, 1, 1)), "key_reference": n + 1},
            "rsa": {"value": {"path": app + bytes([0x4b, n + 1])}, "modulus_length": 1024}}).dump(force=True)
        cert = {"common": {"label": label.replace("key", "certificate")},
                "certificate": {"id": key_id},
                "x509": {"value": {"path": app + bytes([0x43, 0x31 + n])}}}
        cdf += CertificateObject(cert).dump(force=True)
    dodf = DataObject({"common": {"label": "UpdateCount", "flags": core.BitString((0, 1))},
                       "data": {"application_name": "Varnel"},
                       "value": {"path": app + b"\x50\x40"}}).dump(force=True)
    odf = tlv(0xA0, Path({"path": b"\x44\x01"}).dump()) + tlv(0xA4, Path({"path": b"\x44\x03"}).dump()) + \
        tlv(0xA7, Path({"path": b"\x44\x05"}).dump()) + tlv(0xA8, Path({"path": b"\x44\x04"}).dump())
    info = TokenInfo({"version": 0, "serial_number": bytes.fromhex("0812345678"), "manufacturer_id": "Maker AB",
                      "label": "Card", "token_flags": core.BitString((0, 1))}).dump()
    ef_dir = tlv(0x61, tlv(0x4F, bytes.fromhex("A000000063504B43532D3135")) + tlv(0x50, b"Two PINs")
                 + tlv(0x51, app))
    files = {"3F002F00": ef_dir, "3F0050155031": odf + b"\x00\x00", "3F0050155032": info,
             "3F0050154401": prkdf, "3F0050154403": cdf, "3F0050154404": aodf, "3F0050154405": dodf,
             "3F0050155040": b"\x02\x01\x07", "3F0050154331": b"\x30\x00", "3F0050154332": b"\x30\x00"}
    return files


def image(file_name):
    files = image_files(file_name)
    out = []
    odf = files["3F0050155031"]
    out.append("odf %s %s" % (odf.hex(), describe("odf", odf)))
    info = files["3F0050155032"]
    out.append("tokeninfo %s %s" % (info.hex(), describe("tokeninfo", info)))
    for entry in split(files["3F002F00"]):
        out.append("dir %s %s" % (entry[2].hex(), describe("dir", entry[2])))
    kinds = {0: "prkdf", 1: "pukdf", 4: "cdf", 5: "cdf", 6: "cdf", 7: "dodf", 8: "aodf"}
    names = {5: "trustedcdf", 6: "usefulcdf"}
    for tag, body, _ in split(odf):
        kind = kinds.get(tag & 0x0F)
        target = Path.load(body)["path"].native
        full = (target if target[:2] == b"\x3f\x00" else b"\x3f\x00\x50\x15" + target).hex().upper()
        for _, _, entry in split(files[full]):
            out.append("%s %s %s" % (names.get(tag & 0x0F, kind), entry.hex(), describe(kind, entry)))
    # EF(UnusedSpace): records up to one shorter than 3 content bytes.
    for _, body, entry in split(files.get("3F0050155033", b"")):
        if len(body) < 3:
            break
        out.append("unused %s %s" % (entry.hex(), describe("unused", entry)))
    return out


def main():
    if sys.argv[1] == "samples":
        print("\n".join(samples()))
    elif sys.argv[1] == "image":
        print("\n".join(image(sys.argv[2])))
    elif sys.argv[1] == "files":
        files = two_pin_files() if sys.argv[2] == "two-pin" else image_files(sys.argv[2])
        print("\n".join("%s %s" % (path, data.hex()) for path, data in sorted(files.items())))
    else:
        for line in sys.stdin:
            if line.strip():
                kind, der = line.split()
                print(describe(kind, bytes.fromhex(der)))


if __name__ == "__main__":
    main()
