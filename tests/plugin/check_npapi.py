"""The Netscape plug-in and its scripting peers in the plug-in host nphost.

Over the stand-in main library that logs every call: the version rule,
"Server" first (the browser's document origin, else the sentinel) and the
attributes from the last to the first, streams in chunks and a refused
chunk, bytes with a zero byte as DataToBeSigned, DirectActivation at the
first window, the scriptable peer (one peer, its interface id, the
QueryInterface identities, "AllAccess", a detached peer inert) and the
LiveConnect natives through the host's Java environment.

Over the real vrn.so with the soft token: a download answered by a later
stream (the Sign before it fails rather than sign nothing), then "Sign"
with the PIN typed into the PIN dialog, the form posted with its header
lines to a loopback capture server and its signature accepted by openssl
cms -verify; the sentinel refusing a guarded command.

The class and the type library: javap -v -p on the LiveConnect class and a
parse of the XPCOM type library.

    check_npapi.py BUILD
"""
import http.server
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "main"))
import signbench as sb  # noqa: E402
from mainbench import Bench, Checks  # noqa: E402


class Host:
    """nphost over a copy of the library under its Netscape name, beside a
    main library."""

    def __init__(self, build, bench, main_library, name):
        self.bench = bench
        self.folder = os.path.join(bench.root, name)
        os.makedirs(self.folder, exist_ok=True)
        shutil.copy2(os.path.join(build, "plugin", "vrnplg.so"), os.path.join(self.folder, "npvrnplg.so"))
        for link, target in (("vrn.so", main_library), ("vrnp11.so", bench.module)):
            if not os.path.lexists(os.path.join(self.folder, link)):
                os.symlink(target, os.path.join(self.folder, link))
        self.program = os.path.join(build, "tests", "plugin", "nphost")

    def run(self, script, env, timeout=180):
        result = subprocess.run([self.program, os.path.join(self.folder, "npvrnplg.so"), "-"], input=script, env=env,
                                cwd=self.bench.work, capture_output=True, text=True, timeout=timeout)
        return result.stdout.splitlines(), result.stderr


def sets(log):
    out = []
    for line in log:
        m = re.match(r"PlgSetProperty handle=\d+ name='(.*)' value='(.*)' length=\d+$", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def check_stub(check, build):
    bench = Bench(build)
    host = Host(build, bench, os.path.join(build, "tests", "admin", "stub-full", "vrn.so"), "stub")
    log = os.path.join(bench.root, "stub.log")
    script_file = os.path.join(bench.root, "stub.script")
    with open(script_file, "w") as f:
        f.write("get Known=value\nenum Object 2=record2\ninvoke Sign=5\ninvoke Install=6\n")
    env = bench.env(VRN_STUB_LOG=log, VRN_STUB_SCRIPT=script_file)

    def run(script):
        if os.path.exists(log):
            os.remove(log)
        lines, err = host.run(script, env)
        return lines, err, [line.rstrip("\n") for line in open(log)] if os.path.exists(log) else []

    for version, answer, notify in (("0100", "init=0,8", None), ("0008", "init=0,0", "urlnotify=0 javaclass=0"),
                                    ("000E", "init=0,0", "urlnotify=1 javaclass=1")):
        lines, err, _ = run("version %s\ninit\n" % version)
        check("browser version 0x%s: NP_Initialize answers %s" % (version, answer[-1]),
              lines and lines[0].startswith(answer + " version=13") and (notify is None or notify in lines[0]),
              "\n".join(lines) + err)

    lines, err, calls = run("init\nnew a=1 b=2 Server=http://evil.example/ type=application/x-vrn\n")
    check("no document origin: Server is the sentinel, then the attributes last to first without the page's Server",
          sets(calls) == [("Server", "about:unknown"), ("type", "application/x-vrn"), ("b", "2"), ("a", "1")],
          "\n".join(calls) + err)
    lines, err, calls = run("origin http://shop.example:8080\ninit\nnew a=1\n")
    check("the browser's document origin is the Server", sets(calls) == [("Server", "http://shop.example:8080"),
                                                                         ("a", "1")], "\n".join(calls))

    lines, err, calls = run("init\nnew\nstream http://d/ A\\x00\\x20 4096\n")
    check("a stream of 0x41 0x00 0x20 becomes DataToBeSigned A%00%20",
          ("DataToBeSigned", "A%00%20") in sets(calls) and "stream write=3 destroy=0" in lines, "\n".join(calls))
    lines, err, calls = run("init\nnew\nstream http://d/ 01234567890123456789 10\n"
                            "open http://e/\nwrite 0 0123456789\nwrite 15 xxxxx\nwrite 10 abcde\nclose\n")
    check("10 + 10 bytes in two chunks at 0 and 10 give the 20 bytes",
          "stream write=10,10 destroy=0" in lines and ("DataToBeSigned", "01234567890123456789") in sets(calls),
          "\n".join(lines))
    check("a chunk beyond the bytes held is refused with -1, one that follows them is taken",
          [line for line in lines if line.startswith("write=")] == ["write=10", "write=-1", "write=5"] and
          sets(calls)[-1] == ("DataToBeSigned", "0123456789abcde"), "\n".join(lines) + "\n".join(calls))

    lines, err, calls = run("init\nnew DirectActivation=true\nwindow none\nwindow native\nwindow native\nwindow null\n")
    invoked = [line for line in calls if "PlgInvoke" in line or "PlgSetParentWnd" in line]
    check("DirectActivation: the first window, and only it, hands the parent over and runs Sign",
          len(invoked) == 0 and lines[-4:] == ["window=0", "window=0", "window=0", "window=1"], "\n".join(lines))
    lines, err, calls = run("init\nnew DirectActivation=true\nwindow native\nwindow native\n")
    invoked = [re.sub(r"handle=\d+ ", "", line) for line in calls if "PlgInvoke" in line or "PlgSetParentWnd" in line]
    check("DirectActivation: parent first, then one Sign, nothing at the next window",
          invoked == ["PlgSetParentWnd window=4096", "PlgInvoke command='Sign'"], "\n".join(calls))

    lines, err, calls = run("init\nnew\ngetvalue 1\ngetvalue 2\ngetvalue 3\n")
    check("the plug-in's name and description are the product's, other variables answer 1",
          lines[-3:] == ["getvalue 1=0 Varnel", "getvalue 2=0 Varnel", "getvalue 3=1 "], "\n".join(lines))

    lines, err, calls = run("init\nnew\npeer\npeer\npeer-qi\npeer-check canCreateWrapper\npeer-check canCallMethod\n"
                            "peer-check canGetProperty\npeer-check canSetProperty\npeer-check null\n"
                            "peer-call GetProperty Known\npeer-call EnumProperty Object|2\n"
                            "peer-call SetProperty server|http://evil.example/\npeer-call SetBuffer abc\n"
                            "peer-call SetProperty DataToBeSigned|abc\npeer-call Sign\npeer-call Invoke Sign\n"
                            "destroy\npeer-call GetProperty Known\npeer-call Invoke Sign\npeer-call SetBuffer x\n"
                            "memory\n")
    peers = [line for line in lines if line.startswith("peer=")]
    check("the scriptable peer: one peer, one more reference each time, the interface id from NPN_MemAlloc",
          peers == ["peer=0 refs=2 iid=E4B19D27-3C60-4F1A", "peer=0 refs=3 iid=E4B19D27-3C60-4F1A"] and
          "peer same=1" in lines, "\n".join(lines))
    check("QueryInterface: the checked component is another pointer leading back to the peer; nsISupports is the "
          "peer; others none",
          "peer-qi checked-differs=1 back-is-peer=1 supports-is-peer=1 unknown=80004002 out=1 null=80004003" in lines,
          "\n".join(lines))
    checks = [line for line in lines if line.startswith("peer-check")]
    check("every can* answers AllAccess from NPN_MemAlloc, a null out pointer NS_ERROR_NULL_POINTER",
          checks == ["peer-check %s=0x00000000 AllAccess" % m for m in
                     ("canCreateWrapper", "canCallMethod", "canGetProperty", "canSetProperty")] +
          ["peer-check null=0x80004003 (null)"], "\n".join(checks))
    calls_text = [re.sub(r"handle=\d+ ", "", line) for line in calls]
    check("peer calls reach the object; a page's Server is dropped; SetBuffer is SetProperty DataToBeSigned",
          "peer-call GetProperty=0x00000000 value" in lines and "peer-call EnumProperty=0x00000000 record2" in lines and
          calls_text.count("PlgSetProperty name='DataToBeSigned' value='abc' length=3") == 2 and
          not any("evil" in line for line in calls_text), "\n".join(lines) + "\n".join(calls_text))
    signs = [line for line in lines if line.startswith("peer-call Sign") or line.startswith("peer-call Invoke")]
    check("Sign and Invoke(\"Sign\") give the same result",
          signs[:2] == ["peer-call Sign=0x00000000 5", "peer-call Invoke=0x00000000 5"], "\n".join(signs))
    after = lines[lines.index("destroy=0") + 1:]
    check("a peer kept after its instance went answers NS_OK, gives nothing and changes nothing",
          after[:3] == ["peer-call GetProperty=0x00000000 (null)", "peer-call Invoke=0x00000000 -99",
                        "peer-call SetBuffer=0x00000000"] and
          not any("'x'" in line for line in calls), "\n".join(after))
    check("every block the plug-in took from NPN_MemAlloc was handed over", "memory live=0" in lines,
          "\n".join(lines))

    lines, err, calls = run("java-call GetProperty Known\ninit\nnew\njava-call GetProperty Known\n"
                            "java-call GetProperty Unknown\njava-call EnumProperty Object|2\n"
                            "java-call SetProperty SERVER|http://evil.example/\njava-call SetBuffer abc\n"
                            "java-call Invoke Sign\njava-call Sign\njava-call GetProperty (null)\ndestroy\n"
                            "java-call GetProperty Known\n")
    java = [re.sub(r" globalrefs=\d+", "", line) for line in lines if line.startswith("java-call")]
    check("natives before the classes are bound give nothing",
          java[0] == "java-call GetProperty=(null)", "\n".join(java))
    check("natives: texts through the bridge's strings, an unknown name an empty string, Server dropped, "
          "SetBuffer as DataToBeSigned, Sign as Invoke Sign",
          java[1:9] == ["java-call GetProperty='value'", "java-call GetProperty=''", "java-call EnumProperty='record2'",
                        "java-call SetProperty=done", "java-call SetBuffer=done", "java-call Invoke=5",
                        "java-call Sign=5", "java-call GetProperty=''"] and
          ("DataToBeSigned", "abc") in sets(calls) and not any("evil" in line for line in calls), "\n".join(java))
    # The plug-in table's reference to the class stays while the library is loaded.
    check("the class references are released with the instance; a native then finds no instance",
          java[-1] == "java-call GetProperty=(null)" and lines[-1].endswith("globalrefs=1"), "\n".join(lines))


class Capture(http.server.BaseHTTPRequestHandler):
    posts = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        Capture.posts.append((dict(self.headers), self.rfile.read(length)))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def do_GET(self):
        data = b"Streamed \x00 data \xfe"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def check_real(check, build):
    bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/signer.tkn\n")
    pki = sb.Pki(os.path.join(bench.root, "pki"))
    public = sb.soft_token_key(bench, "signer")
    cert = pki.issue(public, "/O=Bench Org/CN=Web Signer", "digitalSignature,nonRepudiation", "signer")
    sb.write_certificate(bench, cert, "signer")
    judge = os.path.join(bench.root, "judge")
    os.makedirs(judge, exist_ok=True)
    host = Host(build, bench, os.path.join(build, "tests", "plugin", "uiscript", "vrn.so"), "real")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Capture)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    env = bench.env(QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts,
                    VRN_TEST_UI_SCRIPT="dialog 203: set 446 %s, png npapi-enter-pin, click 1; box *: answer 1"
                    % sb.SOFT_PIN)
    try:
        origin = "http://127.0.0.1:%d" % port
        script = ("origin %s\ninit\nnew type=application/x-vrn DataURL=%s/data.bin PostURL=%s/post WindowName=_self\n"
                  "peer\npeer-call SetProperty Certificate|%s\npeer-call Sign\ndeliver\npeer-call Sign\n"
                  "peer-call GetProperty Signature\ndestroy\nshutdown\n" % (origin, origin, origin, sb.b64(cert)))
        lines, err = host.run(script, env)
        signs = [line for line in lines if line.startswith("peer-call Sign=")]
        check("the Sign before the requested stream arrives fails; the download was asked of the browser",
              len(signs) == 2 and signs[0] != "peer-call Sign=0x00000000 0" and
              "geturl %s/data.bin target=(null)" % origin in lines, "\n".join(lines) + err)
        check("after the stream the Sign signs", signs[-1:] == ["peer-call Sign=0x00000000 0"], "\n".join(lines) + err)
        posts = [line for line in lines if line.startswith("post ")]
        check("the post goes through NPN_PostURLNotify to the page's address and window",
              len(posts) == 1 and posts[0].startswith("post url=%s/post window=_self" % origin) and
              "posted=200" in lines, "\n".join(posts))
        m = re.search(r" length=(\d+) file=0 text=(.*)$", posts[0]) if posts else None
        text = sb.unescape(m.group(2)) if m else ""
        head, _, body = text.partition("\n\n")
        check("the posted text: the two header lines with the body's length, then the body",
              m is not None and head == "Content-type:\tapplication/x-www-form-urlencoded\nContent-length:\t%d" %
              len(body) and int(m.group(1)) == len(text), repr(text[:200]))
        captured = Capture.posts[-1] if Capture.posts else ({}, b"")
        check("the capture server got the form's type and the body, by its length",
              captured[0].get("Content-type", captured[0].get("Content-Type")) ==
              "application/x-www-form-urlencoded" and captured[1] == body.encode("latin-1"), str(captured[0]))
        fields = dict(pair.split("=", 1) for pair in captured[1].decode("latin-1").split("&") if "=" in pair)
        der = urllib.parse.unquote_to_bytes(fields.get("SignedData", ""))
        verified, said, content = sb.cms_verify(judge, der)
        check("the posted signature verifies with openssl cms -verify over the streamed bytes",
              verified and content == b"Streamed \x00 data \xfe", said)
        check("the PIN was typed into the PIN dialog", os.path.exists(os.path.join(artifacts, "npapi-enter-pin.png")))

        lines, err = host.run("init\nnew\npeer\npeer-call Invoke Install\n", env)
        check("no document origin: the sentinel Server has the guarded command Install refused (6)",
              "peer-call Invoke=0x00000000 6" in lines, "\n".join(lines) + err)
    finally:
        server.shutdown()


def check_class(check, build):
    path = os.path.join(build, "plugin", "res", "rcdata", "np.class")
    result = subprocess.run(["javap", "-v", "-p", path], capture_output=True, text=True, timeout=120)
    out = result.stdout
    check("javap reads the class: npvrnplg, from npvrnplg.java, below netscape.plugin.Plugin",
          result.returncode == 0 and re.search(r"public class npvrnplg extends netscape\.plugin\.Plugin", out) and
          'SourceFile: "npvrnplg.java"' in out and "super_class: #" in out, out[:600] + result.stderr)
    expected = {"GetProperty": "(Ljava/lang/String;)Ljava/lang/String;",
                "SetProperty": "(Ljava/lang/String;Ljava/lang/String;)V",
                "EnumProperty": "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                "Invoke": "(Ljava/lang/String;)I", "Sign": "()I", "SetBuffer": "(Ljava/lang/String;)V"}
    found = {}
    for m in re.finditer(r"\n  public native \S+ (\w+)\([^)]*\);\n    descriptor: (\S+)\n    flags: \((0x\w+)\) "
                         r"ACC_PUBLIC, ACC_NATIVE", out):
        found[m.group(1)] = m.group(2)
    check("the six natives with their signatures, public and native", found == expected, str(found))
    check("a public constructor without arguments", re.search(r"\n  public npvrnplg\(\);\n    descriptor: \(\)V", out)
          is not None, out[:400])


def check_type_library(check, build):
    data = open(os.path.join(build, "plugin", "res", "rcdata", "nsI.xpt"), "rb").read()
    check("the type library's magic and version 1.2", data[:16] == b"XPCOM\nTypeLib\r\n\x1a" and data[16:18] == b"\1\2",
          repr(data[:20]))
    count, length, directory, pool = struct.unpack(">HIII", data[18:32])
    check("two interfaces, the file length recorded", count == 2 and length == len(data), "%d %d" % (count, length))

    def text(offset):
        start = pool + offset - 1
        return data[start:data.index(b"\0", start)].decode()

    entries = []
    for i in range(count):
        at = directory + 28 * i
        m0, m1, m2 = struct.unpack(">IHH", data[at:at + 8])
        name, space, descriptor = struct.unpack(">III", data[at + 16:at + 28])
        entries.append(("%08X-%04X-%04X-%s" % (m0, m1, m2, data[at + 8:at + 16].hex().upper()), text(name), descriptor))
    check("nsISupports without a description, then nsvrnplg with its id",
          [(e[0], e[1], e[2] == 0) for e in entries] ==
          [("00000000-0000-0000-C000000000000046", "nsISupports", True),
           ("E4B19D27-3C60-4F1A-8D92A6F07E31C945", "nsvrnplg", False)], str(entries))
    at = pool + entries[1][2] - 1
    parent, methods = struct.unpack(">HH", data[at:at + 4])
    at += 4
    names = []
    for _ in range(methods):
        flags, name, arguments = struct.unpack(">BIB", data[at:at + 6])
        at += 6 + 2 * arguments + 2
        names.append((text(name), arguments))
    constants, flags = struct.unpack(">HB", data[at:at + 3])
    check("nsvrnplg below nsISupports: the six methods in order with their argument counts, scriptable",
          parent == 1 and names == [("GetProperty", 2), ("SetProperty", 2), ("EnumProperty", 3), ("Invoke", 2),
                                    ("SetBuffer", 1), ("Sign", 1)] and constants == 0 and flags & 0x80,
          "%d %s %d %x" % (parent, names, constants, flags))


def main():
    build = sys.argv[1]
    check = Checks()
    check_stub(check, build)
    check_real(check, build)
    check_class(check, build)
    check_type_library(check, build)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
