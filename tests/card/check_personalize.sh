#!/bin/sh
# Personalisation on the bench: pkcs11-tool --init-token with a section of
# the machine file as label and the officer key as SO PIN builds the
# PKCS #15 files of setcos441.json on the blank card, which then reads as
# that card through the module; the dump shows the files with the rules of
# their specifications.
#   check_personalize.sh MODULE
set -eu
module=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/machine/etc/vrn"
/usr/bin/python3 - "$root/tests/sim/cards/setcos441.json" "$work/machine/etc/vrn/vrn.ini" <<'PY'
import json, sys
card = json.load(open(sys.argv[1]))
files = {}
def walk(node, path):
    here = path + node["fid"]
    if "data" in node:
        files[here] = node["data"]
    for child in node.get("children", []):
        walk(child, here)
walk(card["mf"], "")
aid = [c for c in card["mf"]["children"] if c["fid"] == "5015"][0]["name"]
lines = ["[Base]", "3f002f00=EF:auto:ALW:SO:SO:SO:0x" + files["3F002F00"],
         "3f005015=DF:8000:ALW:SO:ALW:SO:0x" + aid,
         "[Personal]", "Erase=1", "Redirect=Base", "Label=Ignored"]
for fid in ("5031", "5032", "4404", "4401", "4403", "4331"):
    lines.append("3f005015%s=EF:auto:ALW:SO:SO:NEV:0x%s" % (fid.lower(), files["3F005015" + fid]))
open(sys.argv[2], "w").write("\n".join(lines) + "\n")
PY
cat >"$work/steps.sh" <<'SH'
#!/bin/sh
set -eu
pkcs11-tool --module "$1" --init-token --label Personal --so-pin 0123456789ABCDEF
pkcs11-tool --module "$1" --slot 1 -T >"$2/token"
pkcs11-tool --module "$1" --slot 1 -O >"$2/objects"
SH
chmod +x "$work/steps.sh"
VRN_ROOT="$work/machine" "$root/tests/sim/harness" --timeout 90 --card "$root/tests/sim/cards/setcos441-blank.json" \
  --dump "$work/dump" -- "$work/steps.sh" "$module" "$work"
cat "$work/token" "$work/objects"
grep -q 'token label *: Simulated SetCOS$' "$work/token" || fail "the personalised card has not its TokenInfo label"
grep -q 'label: *User certificate' "$work/objects" || fail "no certificate on the personalised card"
/usr/bin/python3 - "$work/dump/card-0.json" "$root/tests/sim/cards/setcos441.json" <<'PY' || fail "the dumped files"
import json, sys
def files(name):
    out = {}
    def walk(node, path):
        here = path + node["fid"]
        out[here] = node
        for child in node.get("children", []):
            walk(child, here)
    walk(json.load(open(name))["mf"], "")
    return out
made, model = files(sys.argv[1]), files(sys.argv[2])
for path in ("3F002F00", "3F0050155031", "3F0050155032", "3F0050154404", "3F0050154331"):
    node = made.get(path)
    assert node is not None, path
    assert bytes.fromhex(node["data"]).startswith(bytes.fromhex(model[path]["data"])), path
    # ALW:SO: read always, updated by the officer.
    assert node["acl"].get("read") == "always" and node["acl"].get("update") == "key:01", (path, node["acl"])
assert made["3F005015"]["name"].upper() == model["3F005015"]["name"].upper()
assert made["3F005015"]["acl"].get("create") == "always", made["3F005015"]["acl"]
PY
echo OK
