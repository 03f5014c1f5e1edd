"""The PKCS #15 application read as the card profile reads it: EF(DIR),
the AID, ODF and TokenInfo, and the certificate in READ BINARY chunks; the
bytes parse with openssl and equal the fixture certificate."""
import os
import subprocess

from bench import FIXTURES, IMAGE, check, finish, scriptor, simctl

AID = "A0 00 00 00 63 50 4B 43 53 2D 31 35"
simctl("insert", IMAGE)


def read_file(path_hex):
    """SELECT by path, size from the FCI (bytes 4-5), READ BINARY in 255s."""
    n = len(path_hex.replace(" ", "")) // 2
    r = scriptor([f"00 A4 08 00 {n:02X} {path_hex}", "00 C0 00 00 00"])
    fci = r[1][0]
    size = int.from_bytes(fci[4:6], "big")
    reads = [f"00 B0 {off >> 8:02X} {off & 0xFF:02X} {min(255, size - off):02X}"
             for off in range(0, size, 255)]
    answers = scriptor(reads)
    return b"".join(d for d, _ in answers), [sw for _, sw in answers]


def parses(der):
    out = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=der,
                         capture_output=True)
    return out.returncode == 0 and b"Error" not in out.stdout + out.stderr


ef_dir, sws = read_file("2F 00")
check(ef_dir[:1] == b"\x61" and bytes.fromhex(AID.replace(" ", "")) in ef_dir,
      "EF(DIR) holds the PKCS #15 application")
check(ef_dir.endswith(bytes.fromhex("51043F005015")), "... with its path 3F00 5015")
r = scriptor([f"00 A4 04 00 0C {AID}"])
check(r[0][1] >> 8 == 0x61, "SELECT by AID")

odf, _ = read_file("50 15 50 31")
check(odf == bytes.fromhex("A006300404024401A406300404024403A806300404024404"),
      "ODF: PrKDF 4401, CDF 4403, AODF 4404")
for fid in ("50 32", "44 01", "44 03", "44 04"):
    data, _ = read_file("50 15 " + fid)
    check(parses(data), f"5015/{fid.replace(' ', '')} is well-formed DER")

cert, sws = read_file("50 15 43 31")
fixture = open(os.path.join(FIXTURES, "cert.der"), "rb").read()
reads = (len(fixture) + 254) // 255
check(reads > 1 and len(sws) == reads and set(sws) == {0x9000},
      f"the certificate takes {reads} reads of at most 255 bytes")
check(cert == fixture, "the certificate read equals the fixture")
x = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"], input=cert,
                   capture_output=True, text=False)
check(b"Simulated SetCOS user" in x.stdout, "openssl parses it")
finish()
