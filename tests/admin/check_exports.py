#!/usr/bin/env python3
"""The real main library exports the eight plug-in functions the loader binds,
as nm -D sees them: defined text symbols, each once."""
import subprocess
import sys

EXPECTED = {"PlgInitialize", "PlgFinalize", "PlgClear", "PlgSetParentWnd", "PlgSetProperty",
            "PlgGetProperty", "PlgEnumProperty", "PlgInvoke"}


def main():
    library = sys.argv[1]
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    found = [line.split()[-1] for line in out.splitlines()
             if len(line.split()) == 3 and line.split()[1] == "T" and line.split()[2].startswith("Plg")]
    if sorted(found) != sorted(EXPECTED):
        print(f"{library}: Plg exports {sorted(found)}, expected {sorted(EXPECTED)}")
        return 1
    print(f"{library}: {len(found)} plug-in exports: {' '.join(sorted(found))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
