#!/usr/bin/python3
"""Builds the travel-document and SEIS card images in cards/:

- passport.json: an ICAO chip (product "passport") whose LDS application
  holds EF.COM, EF.SOD, EF.DG1 (the MRZ of the Doc 9303 specimen) and a DG2
  of about 4 KB (the holder's face, a JPEG in its facial record); the MRZ
  key data of basic access control is that of the specimen,
  "L898902C<369080619406236".
- seis.json: a SetCOS 4.4 card with the SEIS electronic-ID application: the
  serial-number file 3F00 1000, two RSA keys (5E15 5E03, 5E15 5E01) and their
  certificates (5E15 5E04, 5E15 5E05), and EF(DIR) naming the application.

Same inputs, same output (the SOD bytes come from a fixed seed, the face from
fixtures/face.jpg).

    make-passport-images.py              # both images into cards/
    make-passport-images.py NAME [OUT]   # one image; OUT "-" is standard output
"""
import hashlib
import os
import struct

from Cryptodome.PublicKey import RSA

from imagetool import tlv, with_tck, write_images

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "fixtures")

LDS_AID = bytes.fromhex("A0000002471001")
SEIS_AID = bytes.fromhex("A000000037") + b"EID-01"
MRZ_KEY = "L898902C<369080619406236"
MRZ = ("P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"
       "L898902C<3UTO6908061F9406236ZE184226B<<<<<14")


def ef(fid, data, read="always"):
    return {"fid": fid, "type": "ef", "size": len(data), "data": data.hex().upper(),
            "acl": {"read": read, "update": "never", "delete": "never"}}


def filler(n, label):
    out, block = b"", label.encode()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return out[:n]


def facial_record(image):
    """An ISO/IEC 19794-5 facial record holding one JPEG: the record header,
    the facial information (eye and hair colour 0xFF, "unknown"), two
    feature points and the image information, then the image."""
    points = 2
    info = (struct.pack(">IH", 20 + 8 * points + 12 + len(image), points) + bytes([1, 0xFF, 0xFF])
            + bytes(3) + bytes(2) + bytes(3) + bytes(3))
    feature = [bytes([1, 0x51, 0, 30, 0, 40, 0, 0]), bytes([1, 0x52, 0, 60, 0, 40, 0xFF, 0xFF])]
    image_info = bytes([1, 0]) + struct.pack(">HH", 96, 120) + bytes([1, 2, 0, 0, 0, 0])
    record = info + b"".join(feature) + image_info + image
    return b"FAC\x00" + b"010\x00" + struct.pack(">IH", 14 + len(record), 1) + record


def passport():
    com = tlv(0x60, tlv(0x5F01, b"0107") + tlv(0x5F36, b"040000") + tlv(0x5C, b"\x61\x75"))
    dg1 = tlv(0x61, tlv(0x5F1F, MRZ.encode()))
    # The holder's face: a JPEG (fixtures/face.jpg, made once with
    # ImageMagick: convert -seed 7 -size 96x120 plasma:wheat-sienna -blur 0x1
    # -strip -quality 90) in its facial record.
    face = facial_record(open(os.path.join(FIXTURES, "face.jpg"), "rb").read())
    dg2 = tlv(0x75, tlv(0x7F61, tlv(0x02, b"\x01") + tlv(0x7F60, tlv(0xA1, tlv(0x80, b"\x01\x01"))
                                                        + tlv(0x5F2E, face))))
    sod = tlv(0x77, tlv(0x30, filler(400, "document security object")))
    lds = {"fid": "0100", "type": "df", "name": LDS_AID.hex().upper(), "size": 8000,
           "acl": {"create": "never", "delete": "never"},
           "children": [ef("011E", com, "sm"), ef("011D", sod, "sm"), ef("0101", dg1, "sm"),
                        ef("0102", dg2, "sm")]}
    mf = {"fid": "3F00", "type": "df", "size": 8000, "acl": {"create": "never", "delete": "never"},
          "children": [lds]}
    atr = with_tck(bytes.fromhex("3BF59100FF918171FE40004200015031"))
    return {"name": "passport", "product": "passport", "atr": atr.hex().upper(), "t0_case4": True,
            "product_data": {"mrz": MRZ_KEY}, "mf": mf}


def seis():
    keys = [RSA.import_key(open(os.path.join(FIXTURES, f, "key.pem"), "rb").read())
            for f in ("rsa1024", "rsa2048")]
    certs = [open(os.path.join(FIXTURES, f, "cert.der"), "rb").read() for f in ("rsa1024", "rsa2048")]
    key_acl = {"use": "pin:01", "read_public": "always"}
    app = {"fid": "5E15", "type": "df", "name": SEIS_AID.hex().upper(), "size": 12000,
           "acl": {"create": "never", "delete": "never"},
           "children": [
               {"fid": "5E03", "type": "key", "size": 512, "usage": ["sign", "decrypt"],
                "acl": key_acl, "pem": keys[0].export_key("PEM").decode()},
               {"fid": "5E01", "type": "key", "size": 512, "usage": ["sign"],
                "acl": key_acl, "pem": keys[1].export_key("PEM").decode()},
               ef("5E04", certs[0]), ef("5E05", certs[1]),
           ]}
    ef_dir = tlv(0x61, tlv(0x4F, SEIS_AID) + tlv(0x50, b"SEIS S1 v1.0") + tlv(0x51, b"\x3F\x00\x5E\x15"))
    serial = bytes.fromhex("5A0915123456789012345F")
    mf = {"fid": "3F00", "type": "df", "size": 32000, "acl": {"create": "never", "delete": "never"},
          "children": [ef("2F00", ef_dir), ef("1000", serial), app]}
    atr = with_tck(bytes.fromhex("3B9F94801FC30068114405014649534531C8010000"))
    return {"name": "seis", "product": "setcos44", "atr": atr.hex().upper(), "t0_case4": True,
            "pins": [{"ref": "01", "label": "PIN", "value": b"1234".ljust(8, b"\x00").hex().upper(),
                      "max_tries": 3, "tries": 3}],
            "mf": mf}


write_images({"passport": passport, "seis": seis})
