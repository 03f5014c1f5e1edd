"""Shared pieces of the main library's process checks: a private root (the
machine file, a home, a temporary folder), the PKCS #11 module it names
(the real one or the suite's test module), and the programs run in it:
the host program vrn, the plug-in host and pkcs11-tool."""
import os
import re
import shutil
import subprocess
import tempfile

from p11check import Checks, register_soft_tokens  # noqa: F401 (the checks take Checks from here)

STAMP = re.compile(r"^\[\d+:\d+\] ?[\d.]+ ")


class Bench:
    def __init__(self, build, module="real", config="", script=None, readers=False):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="vrnmain-")
        self.machine = os.path.join(self.root, "machine")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        self.work = os.path.join(self.root, "work")
        self.lib = os.path.join(self.root, "lib")
        self.trace = os.path.join(self.root, "admin.txt")
        self.log = os.path.join(self.root, "calls.txt")
        self.script = os.path.join(self.root, "script.ini")
        self.control = os.path.join(self.root, "control.txt")
        for folder in (self.machine, self.home, self.tmp, self.work, self.lib):
            os.makedirs(folder, exist_ok=True)
        self.vrn = os.path.join(build, "main", "vrn")
        self.library = os.path.join(build, "main", "vrn.so")
        self.module = os.path.join(build, "p11", "vrnp11.so")
        self.test_module = os.path.join(build, "tests", "support", "p11testmodule.so")
        self.plghost_program = os.path.join(build, "tests", "support", "plghost")
        if module == "test":
            os.symlink(self.test_module, os.path.join(self.lib, "vrnp11.so"))
            install = self.lib
        else:
            install = os.path.dirname(self.module)
        with open(self.script, "w") as f:
            f.write(script or "")
        open(self.control, "w").close()
        # Without the card bench no reader is looked for, so no start waits for
        # the smart-card service. "{root}" in the text stands for the root.
        self.write_machine("[Install]\nDirectory=%s/\n[Smart Card Reader]\nDetect=%d\n[Trace]\nadmin=%s\n%s"
                           % (install, 1 if readers else 0, self.trace, config.replace("{root}", self.root)))

    def __del__(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def machine_file(self):
        return os.path.join(self.machine, "etc", "vrn", "vrn.ini")

    def user_file(self):
        return os.path.join(self.home, ".config", "vrn", "vrn.ini")

    def write_machine(self, text):
        os.makedirs(os.path.dirname(self.machine_file()), exist_ok=True)
        with open(self.machine_file(), "w") as f:
            f.write(text)
        register_soft_tokens(text)

    def env(self, **extra):
        env = dict(os.environ, VRN_ROOT=self.machine, HOME=self.home, TMPDIR=self.tmp,
                   FAKE_P11_SCRIPT=self.script, FAKE_P11_CONTROL=self.control, FAKE_P11_LOG=self.log)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "configvrn", "DISPLAY",
                     "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        env.update(extra)
        return env

    def run(self, program, *arguments, input=None, cwd=None, timeout=120, env=None):
        return subprocess.run([program, *arguments], env=env or self.env(), cwd=cwd or self.work, input=input,
                              capture_output=True, text=True, timeout=timeout)

    def vrn_command(self, *arguments, input=None, cwd=None, program=None):
        return self.run(program or self.vrn, *arguments, input=input, cwd=cwd)

    def scripted_host(self):
        """A copy of the host program beside the main library with the
        scripted dialog hook of test builds ($VRN_TEST_UI_SCRIPT answers its
        windows); None when that library is not built."""
        scripted = os.path.join(self.build, "tests", "plugin", "uiscript", "vrn.so")
        host = os.path.join(self.root, "scripted", "vrn")
        if not os.path.exists(scripted):
            return None
        if not os.path.exists(host):
            os.makedirs(os.path.dirname(host))
            shutil.copy(self.vrn, host)
            os.symlink(scripted, os.path.join(os.path.dirname(host), "vrn.so"))
        return host

    def plghost(self, script, library=None, env=None, timeout=120, prefix=()):
        result = subprocess.run([*prefix, self.plghost_program, library or self.library, "-"], input=script,
                                env=env or self.env(), cwd=self.work, capture_output=True, text=True,
                                timeout=timeout)
        return result.returncode, result.stdout.splitlines(), result.stderr

    def trace_lines(self, part=""):
        if not os.path.exists(self.trace):
            return []
        lines = [STAMP.sub("", line.rstrip("\n")) for line in open(self.trace, errors="replace")]
        return [line for line in lines if part in line]

    def clear_trace(self):
        if os.path.exists(self.trace):
            os.remove(self.trace)

    def pkcs11_tool(self, *arguments):
        return subprocess.run(["pkcs11-tool", "--module", self.module, *arguments], env=self.env(),
                              capture_output=True, text=True, timeout=60)


def answers(lines, prefix):
    """The values of the plug-in host's lines that begin with prefix and '='."""
    return [line.split("=", 1)[1] for line in lines if line.startswith(prefix + "=")]


def tool_slots(output):
    """pkcs11-tool -L: per slot its id, description and token fields."""
    slots = []
    for line in output.splitlines():
        m = re.match(r"^Slot \d+ \(0x([0-9a-f]+)\): (.*)$", line)
        if m:
            slots.append({"id": int(m.group(1), 16), "description": m.group(2).strip()})
            continue
        m = re.match(r"^\s+(token label|token manufacturer|token model|hardware version|serial num|token flags|"
                     r"pin min/max)\s*: ?(.*)$", line)
        if m and slots:
            slots[-1][m.group(1)] = m.group(2).strip()
    return slots
