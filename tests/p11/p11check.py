"""Shared pieces of the module's client checks: a private machine file and
a list of named checks."""
import os
import tempfile


def machine_root(config):
    """Writes the machine file under a fresh root; returns the environment
    that points the module at it."""
    root = tempfile.mkdtemp()
    folder = os.path.join(root, "machine", "etc", "vrn")
    os.makedirs(folder)
    with open(os.path.join(folder, "vrn.ini"), "w") as file:
        file.write(config)
    env = dict(os.environ, VRN_ROOT=os.path.join(root, "machine"), HOME=os.path.join(root, "home"))
    env.pop("XDG_CONFIG_HOME", None)
    return env


class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, what, condition, detail=""):
        print(("ok   " if condition else "FAIL ") + what)
        if not condition:
            self.failures.append(what)
            if detail:
                print(detail)

    def result(self):
        if self.failures:
            print("%d checks failed" % len(self.failures))
            return 1
        print("all checks passed")
        return 0


def answer(call):
    """The CK_RV of a PyKCS11 call: CKR_OK (0) when it returns."""
    from PyKCS11 import PyKCS11Error
    try:
        call()
        return 0
    except PyKCS11Error as error:
        return error.value
