"""A key pair the writable SetCOS card refuses, asked for after a user
login: a private key that is not private gets a public area of the card,
whose placeholder file only the security officer may replace. The module
answers why (CKR_USER_NOT_LOGGED_IN), not a wrong PIN nor the filter's
CKR_GENERAL_ERROR; the card keeps its own objects.

    test_key_refused.py MODULE   (run under the harness with the image in reader 0)
"""
import subprocess
import sys

from bench import check, finish

SCRIPT = """
import PyKCS11, sys
from PyKCS11 import LowLevel as C
lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])
s = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login("1234")
for name, private, key_id in (("not private", False, b"\x51"),):
    pub = [(C.CKA_CLASS, C.CKO_PUBLIC_KEY), (C.CKA_KEY_TYPE, C.CKK_RSA), (C.CKA_TOKEN, True),
           (C.CKA_MODULUS_BITS, 1024), (C.CKA_PUBLIC_EXPONENT, (1, 0, 1)), (C.CKA_VERIFY, True),
           (C.CKA_ID, key_id)]
    priv = [(C.CKA_CLASS, C.CKO_PRIVATE_KEY), (C.CKA_KEY_TYPE, C.CKK_RSA), (C.CKA_TOKEN, True),
            (C.CKA_PRIVATE, private), (C.CKA_SIGN, True), (C.CKA_ID, key_id)]
    try:
        s.generateKeyPair(pub, priv, mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
        print(name, "CKR_OK")
    except PyKCS11.PyKCS11Error as e:
        print(name, PyKCS11.CKR[e.value])
"""


def main():
    done = subprocess.run(["/usr/bin/python3", "-c", SCRIPT, sys.argv[1]], capture_output=True, text=True,
                          timeout=300)
    lines = done.stdout.split("\n")
    check("not private CKR_USER_NOT_LOGGED_IN" in lines,
          "a private key that is not private, after a user login: CKR_USER_NOT_LOGGED_IN (%s)"
          % (done.stdout + done.stderr).strip())
    listed = subprocess.run(["pkcs11-tool", "--module", sys.argv[1], "--login", "--pin", "1234", "-O"],
                            capture_output=True, text=True, timeout=120)
    check(listed.returncode == 0 and "Private Key Object" in listed.stdout and "ID:         51" not in listed.stdout,
          "the card's own key is listed, and no key of the refused pair")
    finish()


if __name__ == "__main__":
    main()
