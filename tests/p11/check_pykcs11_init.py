"""PyKCS11 drives the module's initialisation count: a second C_Initialize
counts, C_Finalize without one answers CKR_CRYPTOKI_NOT_INITIALIZED."""
import os
import sys
import tempfile

import PyKCS11.LowLevel as LL

NOT_INITIALIZED = 0x190


def main(module):
    root = tempfile.mkdtemp()
    os.environ["VRN_ROOT"] = os.path.join(root, "machine")
    os.environ["HOME"] = os.path.join(root, "home")
    os.environ.pop("XDG_CONFIG_HOME", None)
    lib = LL.CPKCS11Lib()
    steps = []
    steps.append(("load, which initialises", lib.Load(module), 0))
    steps.append(("finalize", lib.C_Finalize(), 0))
    steps.append(("finalize without initialize", lib.C_Finalize(), NOT_INITIALIZED))
    steps.append(("initialize", lib.C_Initialize(), 0))
    steps.append(("second initialize", lib.C_Initialize(), 0))
    info = LL.CK_INFO()
    steps.append(("get info", lib.C_GetInfo(info), 0))
    steps.append(("first finalize of two", lib.C_Finalize(), 0))
    steps.append(("get info, still initialised", lib.C_GetInfo(info), 0))
    steps.append(("second finalize", lib.C_Finalize(), 0))
    steps.append(("get info after the last finalize", lib.C_GetInfo(info), NOT_INITIALIZED))
    failed = False
    for what, got, want in steps:
        ok = got == want
        failed = failed or not ok
        print("%-36s 0x%x%s" % (what, got, "" if ok else " (wanted 0x%x)" % want))
    version = (info.cryptokiVersion.major, info.cryptokiVersion.minor)
    if version != (2, 11) or info.GetManufacturerID().strip() != "Strelmo Group":
        print("unexpected module information", version, info.GetManufacturerID())
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
