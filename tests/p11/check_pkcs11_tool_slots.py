"""OpenSC's pkcs11-tool against the module: the padded empty slots for
several InsertEmptySlots values, and the mechanism, token and object lists
of the test token on the test build."""
import re
import subprocess
import sys

from p11check import Checks, machine_root


def run_tool(module, config, *arguments):
    result = subprocess.run(["pkcs11-tool", "--module", module, *arguments], env=machine_root(config),
                            capture_output=True,
                            text=True, timeout=30)
    return result.returncode, result.stdout + result.stderr


def listed_slots(output):
    return [(int(m.group(1), 16), m.group(2).strip()) for m in re.finditer(r"^Slot \d+ \(0x([0-9a-f]+)\): (.*)$",
                                                                            output, re.M)]


def main(module, test_module):
    check = Checks()

    for configured, padded in ((0, 0), (3, 3), (16, 16), (40, 16)):
        rc, out = run_tool(module, "[Pkcs11]\nInsertEmptySlots=%d\n[Smart Card Reader]\nDetect=0\n" % configured, "-L")
        expected = [(i, "Empty Slot") for i in range(1, padded + 1)]
        expected += [(100 + i, "Empty Slot") for i in range(padded)]
        # pkcs11-tool fails when there is no slot at all.
        check("InsertEmptySlots=%d lists %d empty slots" % (configured, 2 * padded),
              (rc == 0 or not expected) and listed_slots(out) == expected and
              (expected or "No slots." in out), out)

    tokens = ("[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
              "[Test Tokens]\n1=Alpha,1234,87654321,seed\n2=Beta,5678,87654321\n")
    rc, out = run_tool(module, tokens, "-L")
    check("the shipped module has no test token", listed_slots(out) == [] and "No slots." in out, out)

    rc, out = run_tool(test_module, tokens, "-L")
    check("the test build lists its tokens", listed_slots(out) == [(200, "Test Slot 200"), (201, "Test Slot 201")], out)
    check("token label and flags", re.search(r"token label\s+: Alpha", out) is not None and
          "login required" in out, out)

    rc, out = run_tool(test_module, tokens, "-T")
    check("-T lists the present tokens", rc == 0 and out.count("token label") == 2, out)

    rc, out = run_tool(test_module, tokens, "--slot", "200", "-M")
    mechanisms = re.findall(r"^  (\S+), keySize", out, re.M)
    check("-M lists the 21 software mechanisms", rc == 0 and len(mechanisms) == 21, out)
    check("-M in list order", mechanisms[:2] == ["MD5", "SHA-1"] and "RC4-KEY-GEN" in out, out)

    rc, out = run_tool(test_module, tokens, "--slot", "200", "-O")
    check("-O without login shows the public object only",
          rc == 0 and "'Public Data'" in out and "Private Data" not in out, out)
    rc, out = run_tool(test_module, tokens, "--slot", "200", "--login", "--pin", "1234", "-O")
    check("-O after login shows both", rc == 0 and "'Public Data'" in out and "'Private Data'" in out, out)
    rc, out = run_tool(test_module, tokens, "--slot", "200", "--login", "--pin", "0000", "-O")
    check("a wrong PIN is refused", rc != 0 and "CKR_PIN_INCORRECT" in out, out)
    rc, out = run_tool(test_module, tokens, "--slot", "201", "-O")
    check("the other token has no objects", rc == 0 and "Data object" not in out, out)

    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
