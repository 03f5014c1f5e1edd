"""SELECT / VERIFY / MSE / PSO through scriptor on the 2048-bit SetCOS 4.4.1
image: the card's signature verifies with openssl, and a decipherment gives
back openssl's plaintext."""
import os
import subprocess
import tempfile

from bench import (IMAGE_2048 as IMAGE, PIN, PUB_2048 as PUB, SHA256_PREFIX, apdu, check,
                   finish, scriptor, simctl)

simctl("insert", IMAGE)
work = tempfile.mkdtemp()
msg, digest, sig = (os.path.join(work, n) for n in ("msg", "digest", "sig"))
with open(msg, "wb") as f:
    f.write(b"signed on the card bench\n")
subprocess.run(["openssl", "dgst", "-sha256", "-binary", "-out", digest, msg], check=True)
di = SHA256_PREFIX + open(digest, "rb").read().hex()

r = scriptor(["00 A4 08 00 04 50 15 4B 01",
              "00 22 41 B6 07 80 01 02 81 02 4B 01",
              "00 2A 9E 9A 33 " + apdu(di),
              "00 20 00 01 08 " + PIN,
              "00 2A 9E 9A 33 " + apdu(di) + " 00",
              "00 C0 00 00 00"])
check(r[0][1] == 0x611A, "SELECT of the key file answers 611A")
check(r[1][1] == 0x9000, "MSE for signing")
check(r[2][1] == 0x6982, "no signature before the PIN")
check(r[3][1] == 0x9000, "VERIFY with the right PIN")
check(r[4][1] == 0x6100, "PSO hands its 256 bytes to GET RESPONSE")
check(r[5][1] == 0x9000 and len(r[5][0]) == 256, "GET RESPONSE gives the signature")
with open(sig, "wb") as f:
    f.write(r[5][0])
v = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", PUB, "-in", digest,
                    "-sigfile", sig, "-pkeyopt", "digest:sha256"],
                   capture_output=True, text=True)
check(v.returncode == 0 and "Verified Successfully" in v.stdout,
      "openssl pkeyutl -verify accepts the signature")

plain, ct = os.path.join(work, "plain"), os.path.join(work, "ct")
with open(plain, "wb") as f:
    f.write(b"session key 0123456789")
subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", PUB, "-in", plain,
                "-out", ct], check=True)
body = "00" + open(ct, "rb").read().hex()
r = scriptor(["00 A4 08 00 04 50 15 4B 01",
              "00 20 00 01 08 " + PIN,
              "00 22 41 B8 07 80 01 02 81 02 4B 01",
              "10 2A 80 86 80 " + apdu(body[:256]),
              "00 2A 80 86 81 " + apdu(body[256:]),
              "00 C0 00 00 00"])
check([x[1] for x in r[:4]] == [0x611A, 0x9000, 0x9000, 0x9000],
      "select, verify, MSE and the first chained block")
check(r[4][1] & 0xFF00 == 0x6100 and r[5][0] == open(plain, "rb").read(),
      "chained PSO DECIPHER gives openssl's plaintext")

# One extended APDU instead of chaining; algorithm 00 leaves the padding on.
r = scriptor(["00 A4 08 00 04 50 15 4B 01", "00 20 00 01 08 " + PIN,
              "00 22 41 B8 07 80 01 00 81 02 4B 01",
              "00 2A 80 86 00 01 01 " + apdu(body) + " 00 00", "00 C0 00 00 00"])
check(r[3][1] == 0x6100 and r[4][0][:2] == b"\x00\x02"
      and r[4][0].endswith(b"\x00" + open(plain, "rb").read()),
      "extended PSO DECIPHER gives the raw block")

# Algorithm 12 as OpenSC's SetCOS 4.4 driver asks for it, the key file
# followed by the key's reference: the card wraps the SHA-1 hash in its
# DigestInfo. A hash of another length is refused.
sha1 = os.path.join(work, "sha1")
subprocess.run(["openssl", "dgst", "-sha1", "-binary", "-out", sha1, msg], check=True)
r = scriptor(["00 A4 08 00 04 50 15 4B 01", "00 20 00 01 08 " + PIN,
              "00 22 41 B6 0A 80 01 12 81 02 4B 01 84 01 00",
              "00 2A 9E 9A 14 " + apdu(open(sha1, "rb").read().hex()) + " 00", "00 C0 00 00 00",
              "00 2A 9E 9A 20 " + apdu(open(digest, "rb").read().hex()) + " 00"])
check(r[2][1] == 0x9000, "MSE with algorithm 12, the key file and a key reference")
check(r[3][1] == 0x6100 and len(r[4][0]) == 256, "PSO signs the SHA-1 hash")
with open(sig, "wb") as f:
    f.write(r[4][0])
v = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", PUB, "-in", sha1,
                    "-sigfile", sig, "-pkeyopt", "digest:sha1"], capture_output=True, text=True)
check(v.returncode == 0 and "Verified Successfully" in v.stdout,
      "openssl verifies the signature over the card's SHA-1 DigestInfo")
check(r[5][1] == 0x6700, "a 32-byte hash under algorithm 12 answers 6700")
finish()
