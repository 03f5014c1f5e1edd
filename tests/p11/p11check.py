"""Shared pieces of the module's client checks: a private machine file and
a list of named checks."""
import os
import subprocess
import tempfile


def register_soft_tokens(config):
    """The soft tokens the text's [Soft Tokens] names in the temporary folder
    are made as the suite registers new ones: an empty file where none is."""
    inside = False
    prefix = os.path.join(tempfile.gettempdir(), "")
    for line in config.splitlines():
        if line.startswith("["):
            inside = line.strip().lower() == "[soft tokens]"
            continue
        key, equals, path = line.partition("=")
        if not inside or not equals or not key.isdigit() or not path.startswith(prefix) or os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))


def machine_root(config, register=True):
    """Writes the machine file under a fresh root, its soft tokens registered
    unless asked not to; returns the environment that points the module at
    it."""
    root = tempfile.mkdtemp()
    folder = os.path.join(root, "machine", "etc", "vrn")
    os.makedirs(folder)
    with open(os.path.join(folder, "vrn.ini"), "w") as file:
        file.write(config)
    if register:
        register_soft_tokens(config)
    env = dict(os.environ, VRN_ROOT=os.path.join(root, "machine"), HOME=os.path.join(root, "home"))
    env.pop("XDG_CONFIG_HOME", None)
    return env


def nobody_reaches(path):
    """Whether user nobody can read the path and every folder above it (a
    clone under a 0700 folder keeps the built programs from other users)."""
    nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    return subprocess.run([*nobody, "test", "-r", path], capture_output=True).returncode == 0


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
