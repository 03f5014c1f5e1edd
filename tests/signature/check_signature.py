#!/usr/bin/python3
"""The signed deliverables from outside: one marker each, a signature that
openssl makes byte for byte from the digest Python computes, refusal of
any changed byte, and a file signed with the second built-in key.
usage: check_signature.py <signlib> <key folder> <signed library>..."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

MARKER = b"S" * 8 + b":"
SIGNATURE = 128
BLOCK = 65536
SIGNLIB = KEYS = None
LIBRARIES = []


def markers(data):
    found, at = [], data.find(MARKER)
    while at >= 0:
        if at == 0 or data[at - 1] != ord("S"):
            found.append(at)
        at = data.find(MARKER, at + 1)
    return found


def digest_without_signature(data):
    at = markers(data)[0] + len(MARKER)
    return hashlib.sha1(data[:at] + data[at + SIGNATURE:]).digest(), at


def openssl_sign(key, digest, folder):
    source = os.path.join(folder, "digest.bin")
    with open(source, "wb") as f:
        f.write(digest)
    return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1",
                           "-in", source], check=True, capture_output=True).stdout


def verifies(path):
    return subprocess.run([SIGNLIB, "verify", path], capture_output=True).returncode == 0


class SignatureTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="signature-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def copy(self, library):
        target = os.path.join(self.folder, os.path.basename(library))
        shutil.copyfile(library, target)
        return target

    def test_each_signed_deliverable_holds_one_marker_inside_one_block(self):
        for library in LIBRARIES:
            with open(library, "rb") as f:
                data = f.read()
            found = markers(data)
            self.assertEqual(len(found), 1, library)
            self.assertEqual(found[0] // BLOCK, (found[0] + len(MARKER) - 1) // BLOCK, library)
            self.assertTrue(verifies(library), library)

    def test_the_build_signature_is_what_openssl_makes_over_the_python_digest(self):
        for library in LIBRARIES:
            with open(library, "rb") as f:
                data = f.read()
            digest, at = digest_without_signature(data)
            expected = openssl_sign(os.path.join(KEYS, "dev-key-1.pem"), digest, self.folder)
            self.assertEqual(data[at:at + SIGNATURE], expected, library)

    def test_a_byte_changed_anywhere_is_refused(self):
        library = self.copy(LIBRARIES[0])
        with open(library, "rb") as f:
            original = f.read()
        at = markers(original)[0]
        offsets = [0, 1, at - 1, at, at + 4, at + 8, at + 9, at + 9 + SIGNATURE - 1, at + 9 + SIGNATURE,
                   len(original) // 3, len(original) // 2, len(original) - 24, len(original) - 1]
        for offset in offsets:
            changed = bytearray(original)
            changed[offset] ^= 0x01
            with open(library, "wb") as f:
                f.write(changed)
            self.assertFalse(verifies(library), "byte %d" % offset)
        with open(library, "wb") as f:
            f.write(original)
        self.assertTrue(verifies(library))

    def test_a_file_signed_with_the_second_key_verifies(self):
        library = self.copy(LIBRARIES[0])
        with open(library, "rb") as f:
            data = bytearray(f.read())
        digest, at = digest_without_signature(bytes(data))
        data[at:at + SIGNATURE] = openssl_sign(os.path.join(KEYS, "dev-key-2.pem"), digest, self.folder)
        with open(library, "wb") as f:
            f.write(data)
        self.assertTrue(verifies(library))
        # A key outside the table is refused.
        other = os.path.join(self.folder, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                        other], check=True, capture_output=True)
        data[at:at + SIGNATURE] = openssl_sign(other, digest, self.folder)
        with open(library, "wb") as f:
            f.write(data)
        self.assertFalse(verifies(library))

    def test_the_signer_refuses_a_file_with_two_markers(self):
        library = self.copy(LIBRARIES[0])
        with open(library, "ab") as f:
            f.write(b"\0" + MARKER + bytes(SIGNATURE))
        result = subprocess.run([SIGNLIB, "sign", library, os.path.join(KEYS, "dev-key-1.pem")],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("2 signature markers", result.stderr)


if __name__ == "__main__":
    SIGNLIB, KEYS = sys.argv[1], sys.argv[2]
    LIBRARIES = sys.argv[3:]
    del sys.argv[1:]
    unittest.main(verbosity=2)
