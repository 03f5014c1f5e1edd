"""The browser's control in the COM test container axhost, judged by what
reaches the main library and what leaves for the page.

Over the stand-in main library that logs every call: "Server" first (the
page's address, or the sentinel when the container gives none), then the
PARAMs in DISPID order whatever the page's order, a page's own "Server" and
"Signature" dropped; the put/get table; the methods; DirectActivation run at
in-place activation; persistence through a stream; the type information a
host reads (the library, the class and its default interface, the 46
functions of the dual interface with their help strings and parameter
names); the child window the control has while in place.

Over the real vrn.so with the soft token: "Sign" with the PIN typed into the
PIN dialog by the scripted dialog hook, the signature posted through the
browser's navigation and accepted by openssl cms -verify; data fetched from
a loopback python3 -m http.server (relative and same-origin addresses),
another origin refused; a control created with no address refused the
guarded names.

    check_activex.py BUILD SOURCE
"""
import os
import re
import shutil
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "main"))
import signbench as sb  # noqa: E402
from mainbench import Bench, Checks  # noqa: E402

CLASSES = ["ExpectedVersion", "MimeType", "Format", "FileName", "WindowName", "DataToBeSigned", "DataURL",
           "PostURL", "SignReturnName", "DataReturnName", "VersionReturnName", "Issuers", "Subjects", "ViewData",
           "Base64", "URLEncode", "IncludeRootCaCert", "IncludeCaCert", "DirectActivation", "ShowDialog"]
PROPERTIES = CLASSES + ["Signature"]
PAGE = "http://127.0.0.1:8/shop/page.html"
CLSID = "{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}"
LIBID = "{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}"
IID = "{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}"
METHODS = [(0x65, "GetProperty", "[in] BSTR name, [out, retval] BSTR* value"),
           (0x66, "SetProperty", "[in] BSTR name, [in] BSTR value"),
           (0x67, "EnumProperty", "[in] BSTR name, [in] BSTR index, [out, retval] BSTR* value"),
           (0x6A, "Invoke", "[in] BSTR name, [out, retval] int* retVal")]


class Host:
    """axhost over vrnplg.so in a folder of its own beside a main library."""

    def __init__(self, build, bench, main_library):
        self.build = build
        self.bench = bench
        self.folder = os.path.join(bench.root, "plugin-%s" % os.path.basename(os.path.dirname(main_library)))
        os.makedirs(self.folder, exist_ok=True)
        # A copy: the library finds the main library in its own folder, which
        # is where its file really is.
        shutil.copy2(os.path.join(build, "plugin", "vrnplg.so"), os.path.join(self.folder, "vrnplg.so"))
        for name, target in (("vrn.so", main_library), ("vrnp11.so", bench.module)):
            link = os.path.join(self.folder, name)
            if not os.path.lexists(link):
                os.symlink(target, link)
        self.program = os.path.join(build, "tests", "plugin", "axhost")

    def run(self, script, env=None, timeout=180):
        result = subprocess.run([self.program, os.path.join(self.folder, "vrnplg.so"), "-"], input=script,
                                env=env or self.bench.env(), cwd=self.bench.work, capture_output=True, text=True,
                                timeout=timeout)
        return result.stdout.splitlines(), result.stderr


def stub_log(path):
    if not os.path.exists(path):
        return []
    return [line.rstrip("\n") for line in open(path)]


def sets(log):
    """(name, value) of every PlgSetProperty in the stub's log."""
    out = []
    for line in log:
        m = re.match(r"PlgSetProperty handle=\d+ name='(.*)' value='(.*)' length=\d+$", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def check_stub(check, build):
    bench = Bench(build)
    stub = os.path.join(build, "tests", "admin", "stub-full", "vrn.so")
    host = Host(build, bench, stub)
    log = os.path.join(bench.root, "stub.log")
    script_file = os.path.join(bench.root, "stub.script")
    with open(script_file, "w") as f:
        f.write("get Signature=MIIsig\nget Known=value\nenum Object 3=record3\ninvoke Frobnicate=7\n")
    env = bench.env(VRN_STUB_LOG=log, VRN_STUB_SCRIPT=script_file)

    def fresh():
        if os.path.exists(log):
            os.remove(log)

    # PARAMs written in another order than the DISPIDs', with a Server and a
    # Signature of the page's own.
    fresh()
    lines, err = host.run("page %s\nparam Subjects CN=x\nparam server http://evil.example/\nparam MimeType m\n"
                          "param Signature forged\nparam expectedversion 2.0\ncreate\n" % PAGE, env)
    check("PARAMs: the control is made and loads its bag", "create=0x00000000" in lines, "\n".join(lines) + err)
    check("PARAMs: the bag is asked for each property in DISPID order",
          "bag asked=" + ",".join(PROPERTIES) in lines, "\n".join(lines))
    check("PARAMs: Server (the page's address) first, then the PARAMs in DISPID order, no page Server or Signature",
          sets(stub_log(log)) == [("Server", PAGE), ("ExpectedVersion", "2.0"), ("MimeType", "m"),
                                  ("Subjects", "CN=x")], "\n".join(stub_log(log)))

    # The put/get table: each put reaches the main library under its name,
    # each get but Signature gives nothing, Signature reads through.
    fresh()
    script = "page %s\ncreate\n" % PAGE
    script += "".join("put %s v%d\n" % (name, i + 1) for i, name in enumerate(CLASSES))
    script += "put Signature forged\nput Server http://evil.example/\ncall SetProperty SERVER|http://evil.example/\n"
    script += "".join("get %s\n" % name for name in PROPERTIES)
    script += "putnull MimeType\n"
    lines, err = host.run(script, env)
    expected = [("Server", PAGE)] + [(name, "v%d" % (i + 1)) for i, name in enumerate(CLASSES)] + [("MimeType", "")]
    check("puts: Server once and first, every property by its name, Signature and a page's Server dropped, "
          "a null value as no value", sets(stub_log(log)) == expected, "\n".join(stub_log(log)))
    gets = {line.split("=", 1)[0][4:]: line.split("=", 1)[1] for line in lines if line.startswith("get ")}
    check("gets: every property but Signature gives a null text, Signature the main library's",
          all(gets.get(name) == "(null)" for name in CLASSES) and gets.get("Signature") == "MIIsig", str(gets))

    fresh()
    lines, err = host.run("page %s\ncreate\ncall GetProperty Known\ncall getproperty Unknown\n"
                          "call EnumProperty Object|3\ncall Invoke Frobnicate\ncall Invoke Sign\n"
                          "call GetProperty\n" % PAGE, env)
    check("methods: GetProperty, a name it does not know gives a null text, EnumProperty with its index text, "
          "Invoke's result",
          ["call GetProperty=value", "call getproperty=(null)", "call EnumProperty=record3", "call Invoke=7",
           "call Invoke=0"] == [line for line in lines if line.startswith("call ")][:5], "\n".join(lines) + err)
    check("methods: the index crosses as the text 3",
          any("PlgEnumProperty" in line and "index='3'" in line for line in stub_log(log)), "\n".join(stub_log(log)))
    check("methods: a call with an argument missing is refused by the dispatcher",
          "call GetProperty=0x8002000E" in lines, "\n".join(lines))

    # DirectActivation as a PARAM runs its command at each in-place activation.
    cases = [("true", ["Sign", "Sign"]), ("NO", []), ("Frobnicate", ["Frobnicate", "Frobnicate"])]
    for value, commands in cases:
        fresh()
        lines, err = host.run("page %s\nparam DirectActivation %s\ncreate\nactivate\nactivate -1\nactivate\n"
                              % (PAGE, value), env)
        invoked = re.findall(r"PlgInvoke handle=\d+ command='(.*)'", "\n".join(stub_log(log)))
        check("DirectActivation %s: the command runs at each in-place activation only" % value,
              invoked == commands and lines.count("activate=0x00000000") == 3, "%s\n%s" % (invoked, lines))

    # No client site: the sentinel is the Server, and stays so.
    fresh()
    lines, err = host.run("nosite\ncreate\nput MimeType m\nput Format f\n", env)
    check("no address: Server is reported as the sentinel about:unknown, once and first",
          sets(stub_log(log)) == [("Server", "about:unknown"), ("MimeType", "m"), ("Format", "f")],
          "\n".join(stub_log(log)))
    fresh()
    lines, err = host.run("page -\ncreate\nput MimeType m\n", env)
    check("a browser without an address: the sentinel too", sets(stub_log(log))[:1] == [("Server", "about:unknown")],
          "\n".join(stub_log(log)))

    # Interfaces, status bits, persistence through a stream, unloading.
    fresh()
    lines, err = host.run("page %s\ncreate\nput Format f\nput ViewData 1\nmisc\n"
                          "query {3AF24292-0C96-11CE-A0CF-00AA00600AB8}\nquery {DF0B3D60-548F-101B-8E65-08002B2BD119}\n"
                          "query {37D84F60-42CB-11CE-8135-00AA004BB851}\nquery {00000000-1111-2222-3333-444444444444}\n"
                          "stream\nrelease\n" % PAGE, env)
    check("the status bits 131473", "misc=131473" in lines, "\n".join(lines))
    check("IViewObjectEx, ISupportErrorInfo and IPersistPropertyBag are offered, an unknown interface is not",
          [line.split("=")[1] for line in lines if line.startswith("query")] ==
          ["0x00000000", "0x00000000", "0x00000000", "0x80004002"], "\n".join(lines))
    check("persistence through a stream: saved and loaded into a new control", any(
        re.fullmatch(r"stream=0x00000000 bytes=\d+", line) for line in lines), "\n".join(lines))
    check("released: the library may be unloaded", "release unload=0x00000000" in lines, "\n".join(lines))


def type_information():
    """What the container prints of the control's type information."""
    lines = ["typeinfo count=1 0=0x00000000 1=0x8002000B",
             'library %s 1.0 PLUGINLib "Varnel 1.0 Type Library" types=2 interface=1' % LIBID,
             'coclass %s PluginCtl "PluginCtl Class" flags=0x0002 default=IPluginCtl' % CLSID,
             'dispatch %s IPluginCtl "IPluginCtl Interface" flags=0x1140 functions=46' % IID]
    slot = 7
    for dispid, name in enumerate(PROPERTIES, 1):
        help = '"property %s"' % ("URLEncoded" if name == "URLEncode" else name)
        for kind, parameter in (("propget", "[out, retval] BSTR* value"), ("propput", "[in] BSTR value")):
            lines.append("function %d %s HRESULT %s(%s) %s slot=%d" % (dispid, kind, name, parameter, help, slot))
            slot += 1
    for dispid, name, parameters in METHODS:
        lines.append('function %d method HRESULT %s(%s) "method %s" slot=%d' % (dispid, name, parameters, name, slot))
        slot += 1
    return lines


def check_type_and_window(check, build):
    bench = Bench(build)
    host = Host(build, bench, os.path.join(build, "tests", "admin", "stub-full", "vrn.so"))
    lines, err = host.run("page %s\ncreate\ntypeinfo\n" % PAGE)
    got = [line for line in lines if line.split(" ", 1)[0] in ("typeinfo", "library", "coclass", "dispatch",
                                                               "function")]
    expected = type_information()
    check("type information: one, the dual interface in PLUGINLib beside its class PluginCtl, 46 functions "
          "with their ids, kinds, help strings and parameter names", got == expected,
          "\n".join("- %s\n+ %s" % pair for pair in zip(expected, got) if pair[0] != pair[1]) +
          "\n%d of %d lines\n%s" % (len(got), len(expected), err))

    child = "window=0x00000000 parent=container style=0x56000000 position=%s same=1"
    none = "window=0x80004005 handle=0"
    lines, err = host.run("page %s\ncreate\nwindow\nframe 10 20 310 120\nactivate\nwindow\nactivate -1\nwindow\n"
                          "deactivate\nwindow\nactivate\nwindow\nclose\nwindow\nframe -\nactivate\nwindow\n"
                          "release\n" % PAGE)
    windows = [line for line in lines if line.startswith("window=")]
    check("window: none before activation; at in-place activation a visible child of the container's window "
          "(WS_CHILD, WS_VISIBLE, WS_CLIPSIBLINGS, WS_CLIPCHILDREN) at the position given, kept by a second "
          "activation; gone after deactivation and after close; none when the container gives no parent",
          windows == [none, child % "10,20,310,120", child % "10,20,310,120", none, child % "10,20,310,120", none,
                      none], "\n".join(lines) + err)
    check("window: the control ends cleanly", "release unload=0x00000000" in lines and
          lines.count("activate=0x00000000") == 4, "\n".join(lines))


def http_server(folder):
    """python3 -m http.server on a free loopback port: (process, port)."""
    process = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                "--directory", folder], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    m = re.search(r"port (\d+)", line)
    if not m:
        process.kill()
        raise RuntimeError("no http.server: %r" % line)
    return process, int(m.group(1))


def posted(lines):
    """The fields of the last navigation's posted body."""
    navigations = [line for line in lines if line.startswith("navigate ")]
    if not navigations:
        return None, {}
    m = re.match(r"navigate url=(\S*) target=(\S*) headers=(.*) length=(\d+) body=(.*)$", navigations[-1])
    if not m:
        return None, {}
    # Each field's value as the bytes it stands for.
    fields = {}
    for pair in sb.unescape(m.group(5)).split("&"):
        name, _, value = pair.partition("=")
        fields[urllib.parse.unquote(name)] = urllib.parse.unquote_to_bytes(value.replace("+", " "))
    return m, fields


def check_real(check, build):
    bench = Bench(build, config="[Soft Tokens]\n1={root}/tokens/signer.tkn\n")
    pki = sb.Pki(os.path.join(bench.root, "pki"))
    public = sb.soft_token_key(bench, "signer")
    cert = pki.issue(public, "/O=Bench Org/CN=Web Signer", "digitalSignature,nonRepudiation,keyEncipherment",
                     "signer")
    sb.write_certificate(bench, cert, "signer")
    judge = os.path.join(bench.root, "judge")
    os.makedirs(judge, exist_ok=True)
    library = os.path.join(build, "tests", "plugin", "uiscript", "vrn.so")
    host = Host(build, bench, library)
    site = os.path.join(bench.root, "site")
    os.makedirs(os.path.join(site, "shop"), exist_ok=True)
    data = b"Bytes from the shop\x00 and \xff more"
    with open(os.path.join(site, "shop", "data.bin"), "wb") as f:
        f.write(data)
    open(os.path.join(site, "shop", "empty.bin"), "wb").close()
    server, port = http_server(site)
    other, other_port = http_server(site)
    try:
        page = "http://127.0.0.1:%d/shop/page.html" % port
        artifacts = os.path.join(build, "test-artifacts")
        os.makedirs(artifacts, exist_ok=True)
        env = bench.env(QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts,
                        VRN_TEST_UI_SCRIPT="dialog 203: set 446 %s, png activex-enter-pin, click 1; "
                                           "box *: png activex-message, answer 1" % sb.SOFT_PIN)
        head = "page %s\ncreate\ncall SetProperty Certificate|%s\n" % (page, sb.b64(cert))
        cases = [
            ("a relative DataURL from the page's folder", "put DataURL data.bin\n", True),
            ("a DataURL of the page's own origin", "put DataURL http://127.0.0.1:%d/shop/data.bin\n" % port, True),
            ("a DataURL of another origin is refused", "put DataURL http://127.0.0.1:%d/shop/data.bin\n" % other_port,
             False),
            ("an empty download", "put DataURL empty.bin\n", False),
        ]
        for what, line, fetched in cases:
            lines, err = host.run(head + line + "put PostURL result.cgi\nput WindowName _self\ncall Invoke Sign\n"
                                  "get Signature\n", env)
            result = sb.value(lines, "call Invoke")
            binds = [entry for entry in lines if entry.startswith("bind ")]
            if not fetched:
                check("%s: nothing signed, Sign fails" % what, result not in (None, "0") and
                      not any(entry.startswith("navigate ") for entry in lines) and
                      (binds == [] or "empty" in what), "\n".join(lines) + err)
                continue
            check("%s: bound through the bind host with the flags 0x33" % what,
                  binds == ["bind http://127.0.0.1:%d/shop/data.bin flags=0x00000033" % port], "\n".join(lines) + err)
            nav, fields = posted(lines)
            check("%s: Sign answers 0 and posts through the browser's navigation" % what,
                  result == "0" and nav is not None, "\n".join(lines) + err)
            if nav is None:
                continue
            check("%s: the post goes to the page's folder, its own window, with the form header" % what,
                  nav.group(1) == "http://127.0.0.1:%d/shop/result.cgi" % port and nav.group(2) == "_self" and
                  nav.group(3) == "Content-type: application/x-www-form-urlencoded\\x0D\\x0A" and
                  "register-as-browser 1" in lines and "visible 1" in lines, nav.group(0)[:300])
            check("%s: the body's length is the body's" % what,
                  int(nav.group(4)) == len(sb.unescape(nav.group(0).split(" body=", 1)[1]).encode("latin-1",
                                                                                                    "replace")),
                  nav.group(0)[:200])
            # The field holds the signature as a page gets it: URL-encoded DER.
            der = fields.get("SignedData", b"")
            verified, said, content = sb.cms_verify(judge, der)
            check("%s: the posted signature verifies with openssl cms -verify and holds the fetched bytes" % what,
                  verified and content == data, said + str(list(fields)))
            check("%s: the Signature property is the signature posted" % what,
                  urllib.parse.unquote_to_bytes(sb.value(lines, "get Signature") or "") == der, "")
        # Without a bind host the control fetches an absolute address itself;
        # a relative one has nothing to resolve it against.
        for what, url, fetched in (("no bind host: an absolute DataURL fetched by the control",
                                    "http://127.0.0.1:%d/shop/data.bin" % port, True),
                                   ("no bind host: a relative DataURL fails", "data.bin", False)):
            lines, err = host.run("nobind\n" + head + "put DataURL %s\nput PostURL result.cgi\ncall Invoke Sign\n"
                                  % url, env)
            nav, fields = posted(lines)
            der = fields.get("SignedData", b"")
            verified, said, content = sb.cms_verify(judge, der) if fetched else (False, "", b"")
            check(what, not any(entry.startswith("bind ") for entry in lines) and
                  ((sb.value(lines, "call Invoke") == "0" and verified and content == data) if fetched else
                   (sb.value(lines, "call Invoke") != "0" and nav is None)), "\n".join(lines)[:1500] + err)
        png = os.path.join(artifacts, "activex-enter-pin.png")
        check("the PIN was typed into the PIN dialog (its picture saved)", os.path.exists(png), png)

        # The guarded names: a control with no address is refused them, as is
        # a page the allowed-servers list does not name; the plug-in host,
        # which reports no page at all, is not.
        import configparser
        probe = "call SetProperty ConfigLocal:Plugin:Probe%d|yes\ncall Invoke Install\n"
        cases = [("no address", "nosite\ncreate\n", 1), ("an unlisted page", "page %s\ncreate\n" % page, 2)]
        for what, start, n in cases:
            lines, err = host.run(start + probe % n, env)
            check("%s: the guarded command Install is refused (6)" % what, sb.value(lines, "call Invoke") == "6",
                  "\n".join(lines) + err)
        rc, plg, err = bench.plghost("set ConfigLocal:Plugin:Probe3 yes\ninvoke Install\n", library=library)
        check("the plug-in host without a page runs Install (without setup: 0)",
              sb.value(plg, "invoke Install") == "0", "\n".join(plg) + err)
        user = configparser.ConfigParser()
        user.read(bench.user_file())
        written = sorted(user["Plugin"]) if user.has_section("Plugin") else []
        check("only the host without a page wrote the configuration", written == ["probe3"], str(written))
    finally:
        server.kill()
        other.kill()


def main():
    build = sys.argv[1]
    check = Checks()
    check_stub(check, build)
    check_type_and_window(check, build)
    check_real(check, build)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
