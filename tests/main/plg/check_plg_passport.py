""""ReadPassport" through the plug-in host on the card bench's travel
document (run under tests/sim/harness with passport.json in reader 0):
FileSOD, FileCOM, FileDG1 and FileDG2 equal the image's data groups, and
FilePicture is the holder's face, a file that file(1) and ImageMagick's
identify read as a JPEG image (the image's fixture, byte for byte). A wrong
access key writes nothing. With a second travel document (another holder)
in reader 1, the later slot's is read, and the earlier one when the later
refuses the key.

    harness --card passport.json -- check_plg_passport.py BUILD SOURCE
"""
import json
import os
import subprocess
import sys

from mainbench import Bench, Checks, answers

ACCESS_KEY = "L898902C<369080619406236"
SECOND_KEY = "X123456C<175050119406236"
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


def second_document(source, path, key):
    """The travel document with another holder's name in DG1 and the access
    key given: written to path; its DG1 bytes."""
    image = json.load(open(source))
    image["product_data"]["mrz"] = key

    def walk(node):
        if node.get("fid") == "0101":
            data = bytes.fromhex(node["data"])
            changed = data.replace(b"ERIKSSON", b"SVENSSON")
            assert changed != data
            node["data"] = changed.hex().upper()
            return changed
        for child in node.get("children", []):
            found = walk(child)
            if found:
                return found
    group = walk(image["mf"])
    json.dump(image, open(path, "w"))
    return group


def check_two(check, bench, sim, groups):
    """Two documents in readers 0 and 1: the later slot's is read first; one
    that refuses the key is passed over for the earlier one."""
    source = os.path.join(sim, "cards", "passport.json")
    cases = (("insert", ACCESS_KEY, "both open with the key: the later slot's document", True),
             ("swap", SECOND_KEY, "the later one refuses the key: the earlier one", False))
    for n, (how, key, what, later) in enumerate(cases):
        image = os.path.join(bench.work, "second-%d.json" % n)
        second_dg1 = second_document(source, image, key)
        moved = bench.run("simctl", "--slot", "1", how, image, *(["--gap-ms", "1000"] if how == "swap" else []))
        check("%s: the second document is in reader 1" % what, moved.returncode == 0, moved.stderr)
        path = os.path.join(bench.work, "dg1-%d.bin" % n)
        rc, lines, err = bench.plghost("set Password %s\nset FileDG1 %s\ninvoke ReadPassport\n" % (ACCESS_KEY, path),
                                       timeout=300)
        got = open(path, "rb").read() if os.path.exists(path) else b""
        check("two documents, %s is read" % what,
              answers(lines, "invoke ReadPassport") == ["0"] and got == (second_dg1 if later else groups["0101"]),
              repr(got[:48]) + "\n" + "\n".join(lines) + err)
    bench.run("simctl", "--slot", "1", "remove")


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
    check_two(check, bench, sim, groups)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
