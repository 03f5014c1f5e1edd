#!/usr/bin/python3
"""The certificates of a card of the bench through the built module: each
one's CKA_SERIAL_NUMBER is the certificate's serial number INTEGER, tag and
length included, as openssl asn1parse finds it in the certificate (read
through PyKCS11), and pkcs11-tool -O prints the serial openssl x509 -serial
gives. Run inside the card bench's harness.

usage: check_card_serial.py MODULE IMAGE [CARD LIBRARY]"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "p11"))
from p11check import Checks, machine_root  # noqa: E402

CKA_CLASS, CKA_VALUE, CKA_SERIAL_NUMBER = 0x0, 0x11, 0x82
CKO_CERTIFICATE = 1


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout.decode()


def serial_tlv(der):
    """The serial INTEGER of a certificate: the first INTEGER directly in
    tbsCertificate, as asn1parse lists it (offset, header and length)."""
    listing = openssl("asn1parse", "-inform", "DER", data=der)
    for line in listing.splitlines():
        m = re.match(r"\s*(\d+):d=2\s+hl=(\d+)\s+l=\s*(\d+)\s+prim:\s+INTEGER", line)
        if m:
            at, head, length = (int(g) for g in m.groups())
            return der[at:at + head + length]
    return None


def main():
    module, image = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(image) as f:
        card = json.load(f)
    config = "[Pkcs11]\nWaitForSmartCardService=0\n"
    if card.get("product") == "cryptoflex":
        # Its ATR matches the eGate pattern too: only this entry names it.
        config += "[ATR]\nCryptoflex test=%s\n" % card["atr"]
    if len(sys.argv) > 3:
        config += "[Card Libraries]\n1=%s\n" % os.path.abspath(sys.argv[3])
    env = machine_root(config)
    os.makedirs(env["HOME"], exist_ok=True)
    os.environ.clear()
    os.environ.update(env)
    check = Checks()

    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    found = []
    for slot in lib.getSlotList(tokenPresent=True):
        if not lib.getTokenInfo(slot).label.strip() or slot >= 100:
            continue
        session = lib.openSession(slot)
        for handle in session.findObjects([(CKA_CLASS, CKO_CERTIFICATE)]):
            serial, value = session.getAttributeValue(handle, [CKA_SERIAL_NUMBER, CKA_VALUE])
            found.append((slot, bytes(serial), bytes(value)))
        session.closeSession()
    check("%s: the card shows certificates" % card["name"], found, repr(found))

    for slot, serial, der in found:
        expected = serial_tlv(der)
        check("slot %d: CKA_SERIAL_NUMBER %s is the certificate's INTEGER %s" % (slot, serial.hex(),
                                                                               expected.hex() if expected else "?"),
              expected is not None and serial == expected)
        text = openssl("x509", "-inform", "DER", "-noout", "-serial", data=der).strip().split("=")[1]
        listing = subprocess.run(["pkcs11-tool", "--module", module, "--slot", str(slot), "-O", "--type", "cert"],
                                 capture_output=True, text=True, env=env).stdout
        shown = [s.upper() for s in re.findall(r"serial:\s+([0-9A-Fa-f]+)", listing)]
        check("slot %d: pkcs11-tool prints the serial openssl x509 gives (%s)" % (slot, text), text in shown,
              listing)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
