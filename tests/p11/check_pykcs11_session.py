"""PyKCS11 against the test build of the module: sessions, login and
logout, creating, finding, reading, changing and destroying objects on the
test token, with every answer checked."""
import os
import sys

import PyKCS11

from p11check import Checks, answer as code, machine_root

ALPHA, BETA = 200, 201


def configure():
    env = machine_root("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                       "[Test Tokens]\n1=Alpha,1234,87654321\n2=Beta,5678,87654321\n")
    for name in ("VRN_ROOT", "HOME"):
        os.environ[name] = env[name]
    os.environ.pop("XDG_CONFIG_HOME", None)


def data_object(label, on_token, private):
    return [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, on_token),
            (PyKCS11.CKA_PRIVATE, private), (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_VALUE, label.encode())]


def main(module):
    configure()
    check = Checks()

    def labels(session):
        return sorted(session.getAttributeValue(h, [PyKCS11.CKA_LABEL])[0] for h in session.findObjects())

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    check("slot list", lib.getSlotList() == [ALPHA, BETA])
    check("slot description", lib.getSlotInfo(ALPHA).slotDescription.strip() == "Test Slot 200")
    info = lib.getTokenInfo(ALPHA)
    check("token label", info.label.strip() == "Alpha")
    check("login required", info.flags & PyKCS11.CKF_LOGIN_REQUIRED != 0)
    check("mechanism count", len(lib.getMechanismList(ALPHA)) == 21)
    check("unknown mechanism", code(lambda: lib.getMechanismInfo(ALPHA, "CKM_SHA256_RSA_PKCS")) == PyKCS11.CKR_MECHANISM_INVALID)
    check("invalid slot", code(lambda: lib.getTokenInfo(7)) == PyKCS11.CKR_SLOT_ID_INVALID)

    rw = lib.openSession(ALPHA, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    ro = lib.openSession(ALPHA, PyKCS11.CKF_SERIAL_SESSION)
    beta = lib.openSession(BETA, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    check("public read/write state", rw.getSessionInfo().state == PyKCS11.CKS_RW_PUBLIC_SESSION)
    check("private object before login",
          code(lambda: rw.createObject(data_object("p", False, True))) == PyKCS11.CKR_USER_NOT_LOGGED_IN)
    check("token object in a read-only session",
          code(lambda: ro.createObject(data_object("t", True, False))) == PyKCS11.CKR_SESSION_READ_ONLY)
    check("wrong PIN", code(lambda: rw.login("0000")) == PyKCS11.CKR_PIN_INCORRECT)
    rw.login("1234")
    check("user state", rw.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS)
    check("read-only session shares the login", ro.getSessionInfo().state == PyKCS11.CKS_RO_USER_FUNCTIONS)
    check("second login", code(lambda: ro.login("1234")) == PyKCS11.CKR_USER_ALREADY_LOGGED_IN)

    token_public = rw.createObject(data_object("token public", True, False))
    token_private = rw.createObject(data_object("token private", True, True))
    session_public = rw.createObject(data_object("session public", False, False))
    session_private = rw.createObject(data_object("session private", False, True))
    beta.createObject(data_object("beta session", False, False))
    check("handles by kind", token_public.value() >= 0x10001 and session_public.value() < 0x10000)
    everything = ["session private", "session public", "token private", "token public"]
    check("find all from the maker", labels(rw) == everything)
    check("find all from another session of the slot", labels(ro) == everything)
    check("the other slot sees its own only", labels(beta) == ["beta session"])
    found = ro.findObjects([(PyKCS11.CKA_LABEL, "token public")])
    check("find by label", [h.value() for h in found] == [token_public.value()])
    value = bytes(ro.getAttributeValue(token_public, [PyKCS11.CKA_VALUE])[0])
    check("read a value", value == b"token public")
    check("destroy from a session that did not make it",
          code(lambda: ro.destroyObject(session_public)) == PyKCS11.CKR_OBJECT_HANDLE_INVALID)
    check("read from another slot",
          code(lambda: beta.getAttributeValue(session_public, [PyKCS11.CKA_LABEL])) ==
          PyKCS11.CKR_OBJECT_HANDLE_INVALID)
    rw.setAttributeValue(token_public, [(PyKCS11.CKA_LABEL, "renamed")])
    check("changed label", ro.getAttributeValue(token_public, [PyKCS11.CKA_LABEL])[0] == "renamed")
    check("change a token object in a read-only session",
          code(lambda: ro.setAttributeValue(token_public, [(PyKCS11.CKA_LABEL, "x")])) ==
          PyKCS11.CKR_SESSION_READ_ONLY)
    check("digest through the token's engine",
          bytes(rw.digest(b"abc", PyKCS11.Mechanism(PyKCS11.CKM_SHA_1))).hex() ==
          "a9993e364706816aba3e25717850c26c9cd0d89d")
    check("mechanism without an engine",
          code(lambda: rw.digest(b"abc", PyKCS11.Mechanism(PyKCS11.CKM_MD2))) == PyKCS11.CKR_MECHANISM_INVALID)

    rw.logout()
    check("public after logout", ro.getSessionInfo().state == PyKCS11.CKS_RO_PUBLIC_SESSION)
    check("private objects gone or hidden after logout", labels(ro) == ["renamed", "session public"])
    check("the other slot keeps its objects", labels(beta) == ["beta session"])
    rw.login("1234")
    check("private token object back after login", "token private" in labels(rw))
    rw.destroyObject(token_private)
    rw.destroyObject(session_public)
    check("destroyed", labels(rw) == ["renamed"])
    check("logout twice", code(lambda: (rw.logout(), rw.logout())) == PyKCS11.CKR_USER_NOT_LOGGED_IN)

    rw.login("1234")
    rw.closeSession()
    ro.closeSession()
    again = lib.openSession(ALPHA, PyKCS11.CKF_SERIAL_SESSION)
    check("closing every session keeps the login", again.getSessionInfo().state == PyKCS11.CKS_RO_USER_FUNCTIONS)
    check("closed session", code(lambda: rw.getSessionInfo()) == PyKCS11.CKR_SESSION_HANDLE_INVALID)
    lib.closeAllSessions(ALPHA)
    check("close all", code(lambda: again.getSessionInfo()) == PyKCS11.CKR_SESSION_HANDLE_INVALID)

    # The security officer logs in only while no read-only session is open.
    so_rw = lib.openSession(BETA, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    so_ro = lib.openSession(BETA, PyKCS11.CKF_SERIAL_SESSION)
    check("SO login with a read-only session open",
          code(lambda: so_rw.login("87654321", PyKCS11.CKU_SO)) == PyKCS11.CKR_SESSION_READ_ONLY_EXISTS)
    check("the read-only session stays public", so_ro.getSessionInfo().state == PyKCS11.CKS_RO_PUBLIC_SESSION)
    so_ro.closeSession()
    so_rw.login("87654321", PyKCS11.CKU_SO)
    check("SO state once it is closed", so_rw.getSessionInfo().state == PyKCS11.CKS_RW_SO_FUNCTIONS)
    so_rw.logout()

    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
