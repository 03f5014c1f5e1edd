#!/usr/bin/python3
"""Gives a PFX (stdin) a new MAC (stdout) keyed with the password cut to 32
characters, terminator counted, as the suite's own derivation cuts it. The
file should carry its bags unencrypted (openssl pkcs12 -export -keypbe NONE
-certpbe NONE -macalg sha1), so that only the MAC depends on the password.

usage: pkcs12_remac.py PASSWORD-HEX"""
import hashlib
import hmac
import os
import sys

from asn1crypto import pkcs12

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pkcs12_kdf_reference import derive  # noqa: E402


def main():
    text = bytes.fromhex(sys.argv[1]).decode("utf-8")
    password = (text + "\0").encode("utf-16-be")[:64]
    data = sys.stdin.buffer.read()
    pfx = pkcs12.Pfx.load(data)
    mac = pfx["mac_data"]
    if mac["mac"]["digest_algorithm"]["algorithm"].native != "sha1":
        sys.exit("the MAC is not HMAC-SHA1 (openssl pkcs12 -macalg sha1)")
    content = pfx["auth_safe"]["content"].native
    old = mac["mac"]["digest"].native
    key = derive(password, 3, mac["mac_salt"].native, mac["iterations"].native, 20)
    new = hmac.new(key, content, hashlib.sha1).digest()
    if data.count(old) != 1:
        sys.exit("the MAC digest is not unique in the file")
    sys.stdout.buffer.write(data.replace(old, new))


if __name__ == "__main__":
    main()
