"""What loading the main library maps: a host that loads vrn.so and makes
a plug-in object (PlgInitialize, then a property read) has libcurl,
libmspack and OpenLDAP's libldap nowhere in its /proc/self/maps, since the
library binds them at the first transfer, the first cabinet and the first
directory search; the same look finds vrn.so itself, so the look sees what
is mapped.

    check_plg_load.py BUILD
"""
import os
import sys

from mainbench import Bench, Checks, answers

LOOKED_FOR = ("libcurl", "libmspack", "libldap", "vrn.so")


def main(build):
    check = Checks()
    bench = Bench(build)
    # grep exits 0 when a mapping of the host process names the file.
    maps = os.path.join(bench.root, "maps.sh")
    with open(maps, "w") as f:
        f.write('exec /usr/bin/grep -q -- "/$1" /proc/$PPID/maps\n')
    script = "get Version\n" + "".join("run /bin/sh %s %s\n" % (maps, name) for name in LOOKED_FOR)
    rc, lines, err = bench.plghost(script)
    found = dict(zip(LOOKED_FOR, answers(lines, "run")))
    version = answers(lines, "get Version")
    check("the plug-in object answers its version", rc == 0 and version != [] and version[0] != "",
          "\n".join(lines) + err)
    check("the look finds vrn.so mapped", found.get("vrn.so") == "0", str(found))
    check("libcurl is not mapped", found.get("libcurl") == "1", str(found))
    check("libmspack is not mapped", found.get("libmspack") == "1", str(found))
    check("libldap is not mapped", found.get("libldap") == "1", str(found))
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
