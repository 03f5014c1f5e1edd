""""ReadPassport" through the plug-in host on the card bench's travel
document (run under tests/sim/harness with passport.json in reader 0):
FileSOD, FileCOM, FileDG1 and FileDG2 equal the image's data groups, and
FilePicture is the holder's face, a file that file(1) and ImageMagick's
identify read as a JPEG image (the image's fixture, byte for byte). A wrong
access key writes nothing.

    harness --card passport.json -- check_plg_passport.py BUILD SOURCE
"""
import json
import os
import subprocess
import sys

from mainbench import Bench, Checks, answers

ACCESS_KEY = "L898902C<369080619406236"
FILES = {"FileSOD": "011D", "FileCOM": "011E", "FileDG1": "0101", "FileDG2": "0102"}


def image_files(path):
    found = {}

    def walk(node):
        if node.get("type") == "ef":
            found[node["fid"]] = bytes.fromhex(node["data"])
        for child in node.get("children", []):
            walk(child)
    walk(json.load(open(path))["mf"])
    return found


def main(build, source):
    check = Checks()
    sim = os.path.join(source, "tests", "sim")
    groups = image_files(os.path.join(sim, "cards", "passport.json"))
    face = open(os.path.join(sim, "fixtures", "face.jpg"), "rb").read()
    bench = Bench(build, readers=True)
    paths = {name: os.path.join(bench.work, name + ".bin") for name in list(FILES) + ["FilePicture"]}
    script = "".join("set %s %s\n" % item for item in paths.items())
    rc, lines, err = bench.plghost("set Password wrong\n%sinvoke ReadPassport\n" % script)
    check("a wrong access key: 0 and nothing written",
          answers(lines, "invoke ReadPassport") == ["0"] and not any(os.path.exists(p) for p in paths.values()),
          "\n".join(lines) + err)
    rc, lines, err = bench.plghost("set Password %s\n%sinvoke ReadPassport\n" % (ACCESS_KEY, script), timeout=300)
    check("\"ReadPassport\" answers 0", answers(lines, "invoke ReadPassport") == ["0"], "\n".join(lines) + err)
    for name, fid in FILES.items():
        got = open(paths[name], "rb").read() if os.path.exists(paths[name]) else None
        check("%s equals the image's file %s (%d bytes)" % (name, fid, len(groups[fid])), got == groups[fid],
              repr(got[:32]) if got else "missing")
    picture = paths["FilePicture"]
    kind = subprocess.run(["file", "-b", picture], capture_output=True, text=True).stdout
    identify = subprocess.run(["/usr/bin/identify", picture], capture_output=True, text=True)
    check("FilePicture is a JPEG to file(1)", kind.startswith("JPEG image data"), kind)
    check("and ImageMagick's identify reads a 96x120 picture",
          identify.returncode == 0 and " JPEG 96x120 " in identify.stdout, identify.stdout + identify.stderr)
    check("it is the holder's face byte for byte, without the record header",
          os.path.exists(picture) and open(picture, "rb").read() == face)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
