"""The plug-in object's token operations and data objects through the
plug-in host, against the real module and judged by pkcs11-tool, openssl,
base64 and cmp: on the soft token (run as is) or on the simulated card
(run under tests/sim/harness with --card).

- "TokenInfo", "Slot" and "Token" records against pkcs11-tool -L -T;
- "Key" records against pkcs11-tool -O --type pubkey (usage 64 and 144 on
  the soft token);
- "Object" records against pkcs11-tool --read-object | base64;
- soft token only: the data-object commands against pkcs11-tool's
  --write-object and --read-object, 300 "CreateObject" calls on an object
  that is there leaving the module's session count where it was, "CKA_"
  reads of keys refused for a page the allowed-servers list refuses,
  "Export" of the token file (base64 -d | cmp) and "ChangePassword".

    check_plg_token.py BUILD [--card]
"""
import base64
import os
import re
import subprocess
import sys

from mainbench import Bench, Checks, answers, tool_slots

PIN = "1234"


def grouped(serial):
    """A card's serial as the suite shows it: in groups of four."""
    return " ".join(serial[i:i + 4] for i in range(0, len(serial), 4))


def expected_record(slot, path):
    """The token record the tool's facts give: a card's serial (its
    serial-number object holds the token's) in groups of four."""
    major, minor = (int(x) for x in slot["hardware version"].split("."))
    model = slot["token model"]
    version = "%d.%d.%d" % (major, minor // 10, minor % 10) if model.startswith("SetCOS") else "%d.%d" % (major, minor)
    flags = slot.get("token flags", "")
    state = 0 if "user PIN locked" in flags else 1 if "final try" in flags else 2 if "count low" in flags else 3
    low, high = slot["pin min/max"].split("/")
    serial = slot["serial num"] if slot["id"] >= 100 else grouped(slot["serial num"])
    return "%d;%s;%s;%s;%s %s;%s;%s;%s;%d" % (slot["id"], slot["token label"], serial,
                                              slot["token manufacturer"], model, version, path, low, high, state)


def public_keys(output):
    """pkcs11-tool -O --type pubkey: label, ID and usage words of each key."""
    keys = []
    for line in output.splitlines():
        if line.startswith("Public Key Object"):
            keys.append({"bits": re.search(r"(\d+) bits", line).group(1)})
        m = re.match(r"^\s+(label|ID|Usage):\s*(.*)$", line)
        if m and keys:
            keys[-1][m.group(1)] = m.group(2).strip()
    return keys


def usage_byte(words):
    verify, wrap, encrypt = "verify" in words, "wrap" in words, "encrypt" in words
    if verify and not wrap and not encrypt:
        return 0x40
    return (0x80 if verify else 0) | (0x20 if wrap else 0) | (0x10 if encrypt else 0)


def read_object(bench, slot, kind, label, login=False):
    extra = ["--login", "--pin", PIN] if login else []
    result = subprocess.run(["pkcs11-tool", "--module", bench.module, "--slot", str(slot), *extra, "--read-object",
                             "--type", kind, "--label", label], env=bench.env(), capture_output=True, timeout=60)
    return result.returncode, result.stdout


def check_records(check, bench, slot, where, path=""):
    tool = tool_slots(bench.pkcs11_tool("-L", "-T").stdout)
    facts = [s for s in tool if s["id"] == slot][0]
    rc, lines, err = bench.plghost("set ActiveSlot %d\nget TokenInfo\nenumall Slot\nenumall Token\nenumall Key\n"
                                   "enumall Object\nset CKA_CLASS 0x00000001\nenumall Object\n" % slot)
    info = answers(lines, "get TokenInfo")
    check("%s: \"TokenInfo\" agrees with pkcs11-tool -L -T" % where,
          info == [expected_record(facts, path)], "%s\n%s" % (info, facts))
    tokens = [line.split("=", 1)[1] for line in lines if line.startswith("enum Token ")]
    check("%s: the \"Token\" record is the same" % where, expected_record(facts, path) in tokens, str(tokens))
    slots = [line.split("=", 1)[1] for line in lines if line.startswith("enum Slot ")]
    check("%s: the \"Slot\" record holds the description and the label" % where,
          "%d;%s;%s" % (slot, facts["description"], facts["token label"]) in slots, str(slots))
    if path == "":
        check("%s: a card's record has ';;' after its model" % where, ";;" in info[0], info[0])

    keys = public_keys(bench.pkcs11_tool("--slot", str(slot), "-O", "--type", "pubkey").stdout)
    records = [line.split("=", 1)[1] for line in lines if line.startswith("enum Key ")]
    wanted = ["%d;%d;%s;%s;rsa;%d;%s;" % (slot, slot, k["ID"].upper(), k["label"].replace(";", " "),
                                         usage_byte(k["Usage"]), k["bits"]) for k in keys]
    check("%s: \"Key\" records agree with pkcs11-tool -O --type pubkey" % where,
          sorted(r for r in records if r.startswith("%d;" % slot)) == sorted(wanted) and wanted,
          "%s\n%s" % (records, wanted))

    objects = [line.split("=", 1)[1] for line in lines if line.startswith("enum Object ")]
    certs = [o for o in objects if " (" in o.split(";", 1)[0]]
    check("%s: \"Object\" lists a certificate with its display name" % where, certs != [], str(objects))
    for record in certs:
        label = record.split(";", 1)[0].rsplit(" (", 1)[0]
        rc, der = read_object(bench, slot, "cert", label)
        check("%s: certificate '%s' equals pkcs11-tool --read-object | base64" % (where, label),
              rc == 0 and record.split(";", 1)[1] == base64.b64encode(der).decode(), record[:80])
    return lines


def check_soft(check, build):
    bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/a.tkn\n")
    slot = 100
    tool = lambda *a: bench.pkcs11_tool("--slot", str(slot), "--login", "--pin", PIN, *a)
    r = tool("--keypairgen", "--key-type", "rsa:1024", "--label", "signing", "--id", "11")
    check("pkcs11-tool makes a key pair", r.returncode == 0, r.stderr)
    # Public keys that only verify, and that verify and encrypt (pkcs11-tool
    # cannot turn the token's other usages off): made through the plug-in.
    pem = os.path.join(bench.work, "pub.pem")
    subprocess.run(["openssl", "genrsa", "-out", pem, "1024"], check=True, capture_output=True)
    modulus = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-modulus"], check=True, capture_output=True,
                             text=True).stdout.strip().split("=")[1]
    make = "".join("set Password %s\nset CKA_CLASS 0x00000002\nset CKA_KEY_TYPE 0x00000000\nset CKA_TOKEN 0x01\n"
                   "set CKA_LABEL %s\nset CKA_ID 0x%s\nset CKA_MODULUS 0x%s\nset CKA_PUBLIC_EXPONENT 0x010001\n"
                   "set CKA_VERIFY 0x01\nset CKA_WRAP 0x00\nset CKA_ENCRYPT 0x%s\ninvoke CreateObject\n"
                   % (PIN, label, key_id, modulus, encrypt)
                   for label, key_id, encrypt in (("key;one", "21", "00"), ("key two", "22", "01")))
    rc, lines, err = bench.plghost(make)
    check("the plug-in creates two public keys", answers(lines, "invoke CreateObject") == ["0", "0"],
          "\n".join(lines) + err)
    cert = os.path.join(bench.work, "c.der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                    os.path.join(bench.work, "k.pem"), "-outform", "DER", "-out", cert, "-subj",
                    "/O=Plug-in Bench/CN=Plug-in Check", "-days", "30"], check=True, capture_output=True)
    check("pkcs11-tool writes the certificate",
          tool("--write-object", cert, "--type", "cert", "--label", "Cert", "--id", "13").returncode == 0)
    value = bytes(range(256)) + b"after the zero bytes"
    data = os.path.join(bench.work, "v.bin")
    open(data, "wb").write(value)
    check("pkcs11-tool writes the data object",
          tool("--write-object", data, "--type", "data", "--label", "Data").returncode == 0)

    check_records(check, bench, slot, "soft token", bench.root + "/tokens/a.tkn")
    keys = public_keys(bench.pkcs11_tool("--slot", str(slot), "-O", "--type", "pubkey").stdout)
    check("the soft token's keys show the usages 64 and 144 (and 176)",
          sorted(usage_byte(k["Usage"]) for k in keys) == [64, 144, 176], str(keys))

    encoded = base64.b64encode(value).decode()
    copy = bytes(reversed(value))
    rc, lines, err = bench.plghost(
        "set CKA_CLASS 0x00000000\nset CKA_LABEL Data\nset Base64 1\nget CKA_VALUE\nset Base64 0\nget CKA_VALUE\n"
        "set Password %s\nset CKA_CLASS 0x00000000\nset CKA_TOKEN 0x01\nset CKA_PRIVATE 0x00\nset CKA_LABEL Made\n"
        "set Base64 1\nset CKA_VALUE %s\ninvoke CreateObject\n"
        "set CKA_CLASS 0x00000000\nset CKA_LABEL Made\nset Base64 1\nget CKA_VALUE\n"
        % (PIN, base64.b64encode(copy).decode()))
    reads = answers(lines, "get CKA_VALUE")
    check("\"CKA_VALUE\" with Base64 equals base64 of the file pkcs11-tool wrote", reads[:1] == [encoded], str(reads))
    check("without flags the value ends at its first zero byte", reads[1:2] == [""], str(reads))
    check("\"CreateObject\" answers 0", answers(lines, "invoke CreateObject") == ["0"], "\n".join(lines) + err)
    rc, made = read_object(bench, slot, "data", "Made")
    check("pkcs11-tool --read-object of the created object equals the bytes (cmp)", rc == 0 and made == copy,
          repr(made[:40]))
    check("and it reads back through the plug-in", reads[2:3] == [base64.b64encode(copy).decode()], str(reads))

    create = ("set CKA_CLASS 0x00000000\nset CKA_LABEL Made\nset CKA_VALUE x\ninvoke CreateObject\n") * 300
    rc, lines, err = bench.plghost("set Password %s\nsessions %s %d\n%ssessions %s %d\n"
                                   % (PIN, bench.module, slot, create, bench.module, slot), timeout=600)
    counts = answers(lines, "sessions %d" % slot)
    results = answers(lines, "invoke CreateObject")
    check("300 \"CreateObject\" calls on an existing object each answer 48",
          len(results) == 300 and set(results) == {"48"}, str(sorted(set(results))))
    check("and leave the module's session count where it was (%s)" % counts,
          len(counts) == 2 and counts[0] != "none" and counts[0] == counts[1], str(counts))

    rc, lines, err = bench.plghost(
        "set Password %s\nset CKA_CLASS 0x00000000\nset CKA_LABEL Made\nset Base64 1\nset CKA_VALUE %s\n"
        "invoke UpdateObject\nset Password %s\nset CKA_CLASS 0x00000000\nset CKA_LABEL Fresh\nset CKA_PRIVATE 0x00\n"
        "set CKA_TOKEN 0x01\nset CKA_VALUE fresh\ninvoke UpdateObject\n"
        "set CKA_CLASS 0x00000000\nset CKA_LABEL Made\ninvoke UpdateObject\n"
        % (PIN, encoded, PIN))
    updates = answers(lines, "invoke UpdateObject")
    check("\"UpdateObject\" changes the value, creates a missing object, and answers 48 without a value",
          updates == ["0", "0", "48"], "\n".join(lines) + err)
    check("pkcs11-tool reads the new value", read_object(bench, slot, "data", "Made") == (0, value))
    check("and the object it created", read_object(bench, slot, "data", "Fresh") == (0, b"fresh"))
    rc, lines, err = bench.plghost("set Password %s\nset CKA_CLASS 0x00000000\nset CKA_LABEL Fresh\n"
                                   "invoke DestroyObject\n" % PIN)
    check("\"DestroyObject\" removes it", answers(lines, "invoke DestroyObject") == ["0"] and
          read_object(bench, slot, "data", "Fresh")[1] == b"", "\n".join(lines))

    # The same key read by a host without a page address and by a refused
    # page, the token logged in for both.
    read_key = "set CKA_CLASS 0x00000003\nset CKA_LABEL signing\nset Base64 1\nget CKA_MODULUS\n"
    rc, lines, err = bench.plghost("object 1\nset Password %s\ninvoke Login\n%sinvoke Reset\nenumall Object\nobject 2\nset Server "
                                   "https://other.example/\n%sinvoke Reset\nenumall Object\n" % (PIN, read_key, read_key))
    moduli = answers(lines, "get CKA_MODULUS")
    second = next((i for i, line in enumerate(lines) if line.startswith("object 2")), len(lines))
    labels = [[line.split("=", 1)[1].split(";", 1)[0] for line in part if line.startswith("enum Object ")]
              for part in (lines[:second], lines[second:])]
    check("\"Object\" lists the private key for the host without a page address, not for the refused page",
          labels[0].count("signing") == 2 and labels[1].count("signing") == 1, str(labels))
    check("and the records' values are traced by their length only",
          bench.trace_lines("Plg - Enum property 'Object:0' (") != [] and
          bench.trace_lines("Plg - Enum property 'Object:0'='") == [])
    check("a host without a page address reads a private key's modulus", len(moduli) == 2 and len(moduli[0]) > 100,
          str(moduli))
    check("a refused page reads nothing of it", moduli[1:] == [""], str(moduli))
    check("and the search is traced as refused", bench.trace_lines("PlgObject - Keys are not searched") != [])

    out = os.path.join(bench.work, "out.tkn")
    rc, lines, err = bench.plghost("set FileName %s\ninvoke Export\n" % out)
    decoded = subprocess.run("base64 -d '%s' | cmp - '%s/tokens/a.tkn'" % (out, bench.root), shell=True,
                             capture_output=True, text=True)
    check("\"Export\" of the soft token: base64 -d out.tkn | cmp - <token file>",
          answers(lines, "invoke Export") == ["0"] and decoded.returncode == 0, decoded.stdout + decoded.stderr)

    rc, lines, err = bench.plghost("set Password %s\nset NewPassword 5678\ninvoke ChangePassword\n" % PIN)
    check("\"ChangePassword\" answers 0", answers(lines, "invoke ChangePassword") == ["0"], "\n".join(lines))
    check("and pkcs11-tool logs in with the new PIN",
          bench.pkcs11_tool("--slot", str(slot), "--login", "--pin", "5678", "-O").returncode == 0 and
          bench.pkcs11_tool("--slot", str(slot), "--login", "--pin", PIN, "-O").returncode != 0)


def check_card(check, build):
    bench = Bench(build, readers=True)
    check_records(check, bench, 1, "simulated card")


def main(build, card):
    check = Checks()
    if card:
        check_card(check, build)
    else:
        check_soft(check, build)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--card" in sys.argv[2:]))
