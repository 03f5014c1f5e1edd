"""OpenSC's own test of a PKCS #11 module, `pkcs11-tool --test --login`, on
every slot of the bench's card that holds a private key, for each image:
random numbers, digests, every signature mechanism with every key that
may sign, verification and decryption, judged by pkcs11-tool itself
("No errors"). Every private key answers CKA_ALWAYS_AUTHENTICATE, and the
verification part finds its key: a key that asks for the PIN at each use
(CosmopolIC's signature key) signs each time after a context-specific
login and stays usable for the next test.

    test_pkcs11_tool.py MODULE IMAGE...   (run under the harness, no --card)

A card's slots follow its PINs: the n-th slot of the reader logs in with
the image's n-th PIN.
"""
import os
import subprocess
import sys

from bench import CARDS, check, finish, present_image

READER_SLOTS = (1, 2, 3)


def tool(module, *arguments):
    return subprocess.run(["pkcs11-tool", "--module", module, *arguments], capture_output=True, text=True,
                          timeout=300)


def test_image(module, image, first):
    name = os.path.basename(image)
    pins = present_image(image, first)
    slots = tool(module, "-T").stdout
    tested = 0
    for index, slot in enumerate(READER_SLOTS):
        if "(0x%x):" % slot not in slots or index >= len(pins):
            continue
        listed = tool(module, "--slot", str(slot), "--login", "--pin", pins[index], "-O")
        if "Private Key Object" not in listed.stdout:
            continue
        tested += 1
        run = tool(module, "--slot", str(slot), "--test", "--login", "--pin", pins[index])
        output = run.stdout + run.stderr
        check(run.returncode == 0 and "No errors" in output,
              "%s, slot %d: pkcs11-tool --test --login finds no errors%s"
              % (name, slot, "" if run.returncode == 0 and "No errors" in output else ":\n" + output))
        verify = output.partition("Verify (currently only for RSA)")[2].partition("Decryption")[0]
        tested_all = "ALWAYS_AUTHENTICATE) failed" not in output and "No private key found" not in verify \
            and ": OK" in verify
        check(tested_all, "%s, slot %d: CKA_ALWAYS_AUTHENTICATE answered, the keys verified%s"
              % (name, slot, "" if tested_all else ":\n" + output))
    check(tested > 0, "%s: a slot with a private key was tested" % name)


def main():
    module = sys.argv[1]
    for i, image in enumerate(sys.argv[2:]):
        test_image(module, image if os.path.isabs(image) else os.path.join(CARDS, image), i == 0)
    finish()


if __name__ == "__main__":
    main()
