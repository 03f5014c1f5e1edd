"""PyKCS11 on the test build, loaded from a folder that also holds a stub
host program: the SSL-session lists in the user file after 36-byte
signatures and after the last C_Finalize, and the host program started
after a wrong PIN with one argument per value.

usage: check_startup.py TEST_MODULE"""
import configparser
import os
import shutil
import sys
import tempfile
import time

import PyKCS11

from p11check import Checks, answer, machine_root

SLOT, OTHER_SLOT = 200, 201
SERIAL_RAW = b"AB\"12;34 56'78;90"
SERIAL_GROUPED = "AB12 34 5 6789 0"


def configure(folder):
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\nPinReportError=1\n[Smart Card Reader]\nDetect=0\n"
                       "[PCSC]\nEnable=0\n[Test Tokens]\n1=Alpha,1234,87654321\n2=Beta,1234,87654321\n")
    for name in ("VRN_ROOT", "HOME"):
        os.environ[name] = env[name]
    os.environ.pop("XDG_CONFIG_HOME", None)
    user = os.path.join(folder, "user.ini")
    os.environ["configvrn"] = user
    return user


def sessions(user):
    parser = configparser.RawConfigParser()
    parser.read(user)
    return dict(parser["SSL Sessions"]) if parser.has_section("SSL Sessions") else {}


def main():
    folder = tempfile.mkdtemp()
    module = os.path.join(folder, os.path.basename(sys.argv[1]))
    shutil.copy(sys.argv[1], module)
    # The host program beside the module: one line per argument.
    report = os.path.join(folder, "report.txt")
    host = os.path.join(folder, "vrn")
    with open(host, "w") as file:
        file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > %s.part\nmv %s.part %s\n"
                   % (report, report, report))
    os.chmod(host, 0o755)
    user = configure(folder)
    pid = os.getpid()
    with open(user, "w") as file:
        file.write("[SSL Sessions]\nslot%d=312;\nslot7=12;%d;45;\n" % (SLOT, pid))
    check = Checks()

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(SLOT, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login("1234")
    session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                          (PyKCS11.CKA_PRIVATE, False), (PyKCS11.CKA_LABEL, "Card Serial Number"),
                          (PyKCS11.CKA_VALUE, SERIAL_RAW)])
    template_public = [(PyKCS11.CKA_MODULUS_BITS, 1024), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
                       (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_TOKEN, False)]
    template_private = [(PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_TOKEN, False)]
    _, private = session.generateKeyPair(template_public, template_private, PyKCS11.MechanismRSAGENERATEKEYPAIR)
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)
    session.sign(private, bytes(35), mechanism)
    check("a 35-byte signature lists nothing", sessions(user).get("slot%d" % SLOT) == "312;", str(sessions(user)))
    session.sign(private, bytes(36), mechanism)
    session.sign(private, bytes(36), mechanism)
    listed = sessions(user)
    check("two 36-byte signatures add exactly one '<pid>;' behind 312",
          listed.get("slot%d" % SLOT) == "312;%d;" % pid, str(listed))

    other = lib.openSession(OTHER_SLOT, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    other.login("1234")
    _, private2 = other.generateKeyPair(template_public, template_private, PyKCS11.MechanismRSAGENERATEKEYPAIR)
    other.sign(private2, bytes(36), mechanism)
    check("a slot without a key in [SSL Sessions] gets none", "slot%d" % OTHER_SLOT not in sessions(user))
    other.logout()

    session.logout()
    rv = answer(lambda: session.login("9999"))
    check("a wrong PIN answers CKR_PIN_INCORRECT", rv == PyKCS11.CKR_PIN_INCORRECT, str(rv))
    for _ in range(100):
        if os.path.exists(report):
            break
        time.sleep(0.05)
    program = os.path.basename(os.path.realpath("/proc/self/exe"))
    got = open(report).read().split("\n")[:-1] if os.path.exists(report) else None
    check("the host program gets -eventlog, 160, the program and the grouped serial, one argument each",
          got == ["-eventlog", "160", program, SERIAL_GROUPED], repr(got))

    session.closeSession()
    other.closeSession()
    rv = lib.lib.C_Finalize()
    listed = sessions(user)
    check("the last C_Finalize removes only this process from every list",
          rv == 0 and listed.get("slot%d" % SLOT) == "312;" and listed.get("slot7") == "12;45;", str(listed))
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
