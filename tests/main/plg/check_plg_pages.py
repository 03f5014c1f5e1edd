"""What a web page that the allowed-servers list refuses may do through the
plug-in interface, tried as a hostile page would, through the real vrn.so
in the plug-in host on the real module's soft token, and judged by sha1
sums of the token file, pkcs11-tool, openssl and the host's exit status:

- "CreateToken" and "CreateRequest" over an existing label, with every
  "RenewMode", leave the token file and its registration as they were and
  answer 6 without a UI; a new soft token is not added either;
- the destructive commands answer 6 without a display and the host ends
  normally; on Qt's offscreen platform the real question dialog asks
  (a picture of it), "No" keeps the object and "Yes" runs the command;
- after another object's login a refused page gets no private data
  object's value in any answer, and changes and creates no object;
- two objects of one process on two threads, ordered by the dialog hook:
  a refused page whose PIN dialog is cancelled while an allowed page's
  login waits gets no login of its own and reads no private value; its
  Logout, Refresh and RefreshInternal end no other object's login, and it
  ends its own login when nobody else holds it;
- userinfo and another port in the page address do not borrow an allowed
  server: the guarded names stay refused; below a path key a path a
  server may read as another one, or in another letter case, is refused;
- a data address with userinfo is not fetched, so there is nothing for
  openssl cms -decrypt, and the trace says why.

    check_plg_pages.py BUILD
"""
import base64
import configparser
import hashlib
import os
import subprocess
import sys
import urllib.parse

from mainbench import Bench, Checks, answers, register_soft_tokens

SLOWDOWN = 10 if os.environ.get("VRN_SANITIZED") == "ON" else 1
PIN = "1234"
SLOT = 100
EVIL = "https://evil.example/page.html"
SECRET = b"salary list 2024: 4711 EUR"
DES3 = "1.2.840.113549.3.7"


class Pages:
    """A bench with the user's soft token "victim" in the tokens folder,
    holding a key pair, a private and a public data object."""

    def __init__(self, build, servers="https://bank.example=1\nhttps://trusted.example=1\n"):
        self.bench = Bench(build, config="[AllowedServers]\n" + servers)
        self.tokens = os.path.join(self.bench.home, ".config", "vrn", "tokens")
        os.makedirs(self.tokens, mode=0o700, exist_ok=True)
        self.file = os.path.join(self.tokens, "victim.tkn")
        with open(self.bench.user_file(), "w") as f:
            f.write("[Soft Tokens]\n1=%s\n" % self.file)
        register_soft_tokens("[Soft Tokens]\n1=%s\n" % self.file)
        self.tool("--keypairgen", "--key-type", "rsa:1024", "--label", "key", "--id", "01")
        self.write_data("secret", SECRET, private=True)
        self.write_data("public", b"public value", private=False)

    def tool(self, *arguments, login=True):
        extra = ["--login", "--pin", PIN] if login else []
        result = self.bench.pkcs11_tool("--slot", str(SLOT), *extra, *arguments)
        if result.returncode != 0:
            raise RuntimeError("pkcs11-tool %s: %s" % (arguments, result.stderr))
        return result

    def write_data(self, label, value, private):
        path = os.path.join(self.bench.work, label + ".bin")
        with open(path, "wb") as f:
            f.write(value)
        self.tool("--write-object", path, "--type", "data", "--label", label, *(["--private"] if private else []))

    def read_data(self, label):
        result = subprocess.run(["pkcs11-tool", "--module", self.bench.module, "--slot", str(SLOT), "--login",
                                 "--pin", PIN, "--read-object", "--type", "data", "--label", label],
                                env=self.bench.env(), capture_output=True, timeout=60)
        return result.stdout if result.returncode == 0 else None

    def sha1(self):
        with open(self.file, "rb") as f:
            return hashlib.sha1(f.read()).hexdigest()

    def state(self):
        """The token file, the registrations and the files of the tokens folder."""
        user = open(self.bench.user_file()).read()
        return self.sha1(), user, sorted(os.listdir(self.tokens))

    def host(self, script, **kwargs):
        kwargs.setdefault("timeout", 180 * SLOWDOWN)
        return self.bench.plghost(script, **kwargs)


def check_soft_tokens(check, build):
    p = Pages(build)
    before = p.state()
    junk = base64.b64encode(os.urandom(40)).decode()
    cases = []
    for mode in range(4):
        cases.append(("CreateToken with TokenData, RenewMode %d" % mode,
                      "set TokenLabel victim\nset TokenData %s\nset RenewMode %d\ninvoke CreateToken\n" % (junk, mode),
                      "invoke CreateToken"))
        cases.append(("CreateToken without data, RenewMode %d" % mode,
                      "set TokenLabel victim\nset RenewMode %d\ninvoke CreateToken\n" % mode, "invoke CreateToken"))
        cases.append(("CreateRequest over the label, RenewMode %d" % mode,
                      "set TokenLabel victim\nset RenewMode %d\nset KeySize1 1024\nset Subject CN=Evil\n"
                      "invoke CreateRequest\n" % mode, "invoke CreateRequest"))
    for what, script, answer in cases:
        rc, lines, err = p.host("set Server %s\nenumall Token\n%s" % (EVIL, script))
        check("%s from a refused page answers 6 and the host ends normally" % what,
              rc == 0 and answers(lines, answer) == ["6"], "rc=%d\n%s\n%s" % (rc, "\n".join(lines), err[-400:]))
        after = p.state()
        check("%s: the token file is byte for byte as it was (sha1), its registration and the folder too" % what,
              after == before, "%s\n%s" % (before, after))
    check("the token still holds its key pair", "Private Key Object" in p.tool("-O").stdout)
    rc, lines, err = p.host("set Server %s\nset TokenLabel fresh\nset TokenData %s\ninvoke CreateToken\n"
                            "set TokenLabel newer\ninvoke CreateToken\n" % (EVIL, junk))
    check("a refused page adds no soft token without the user's yes (6, nothing registered)",
          answers(lines, "invoke CreateToken") == ["6", "6"] and p.state() == before,
          "\n".join(lines) + "\n%s" % (p.state(),))
    check("and the question is traced as not confirmed",
          p.bench.trace_lines("Plg - 'CreateToken' from 'https://evil.example' not confirmed") != [],
          "\n".join(p.bench.trace_lines("Plg - ")))
    rc, lines, err = p.host("set TokenLabel fresh\nset RenewMode 1\ninvoke CreateToken\n")
    check("the host without a page address still adds a soft token", answers(lines, "invoke CreateToken") == ["0"] and
          os.path.exists(os.path.join(p.tokens, "fresh.tkn")), "\n".join(lines))


DESTRUCTIVE = [
    ("DestroyObject", "set CKA_CLASS 0x00000000\nset CKA_LABEL public\n"),
    ("DeleteCertificate", "set Certificate MIIB\n"),
    ("DeleteToken", ""),
    ("InitToken", "set Password 0000\nset Profile Default\n"),
    ("ResetToken", "set Password 0000\n"),
    ("CryptFormat", ""),
]


def check_destructive(check, build):
    p = Pages(build)
    before = p.state()
    for command, properties in DESTRUCTIVE:
        rc, lines, err = p.host("set Server %s\nset ActiveSlot %d\n%sinvoke %s\necho after\n"
                                % (EVIL, SLOT, properties, command))
        check("%s from a refused page without a display answers 6 and the host ends normally" % command,
              rc == 0 and answers(lines, "invoke %s" % command) == ["6"] and "echo after" in lines,
              "rc=%d\n%s\n%s" % (rc, "\n".join(lines), err[-400:]))
    check("the token, its objects and its registration are as they were",
          p.state() == before and p.read_data("public") == b"public value", str(p.state()))
    check("the question found no display",
          p.bench.trace_lines("DlgQuestion ... NO") != [] and p.bench.trace_lines("Plg - 'DestroyObject' from "
                                                                                  "'https://evil.example' not confirmed") != [],
          "\n".join(p.bench.trace_lines("DlgQuestion") + p.bench.trace_lines("Plg - ")))

    # The real question dialog on Qt's offscreen platform, answered by the
    # scripted hook of the test form of the library.
    library = os.path.join(build, "tests", "plugin", "uiscript", "vrn.so")
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    for answer, button, kept in (("no", 2, True), ("yes", 1, False)):
        env = p.bench.env(QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts,
                          VRN_TEST_UI_SCRIPT="dialog 188: png page-asks-%s, click %d; dialog 203: set 446 %s, click 1; "
                                             "dialog *: click 2; box *: answer 2" % (answer, button, PIN))
        rc, lines, err = p.host("set Server https://bank.example:1@evil.net/\nset ActiveSlot %d\n%sinvoke DestroyObject\n"
                                % (SLOT, DESTRUCTIVE[0][1]), library=library, env=env)
        check("offscreen, the question answered %s: DestroyObject %s" % (answer, "answers 6" if kept else "runs"),
              rc == 0 and answers(lines, "invoke DestroyObject") == (["6"] if kept else ["0"]) and
              (p.read_data("public") == b"public value") == kept, "rc=%d\n%s\n%s" % (rc, "\n".join(lines), err[-400:]))
        check("and the picture of the question is there",
              os.path.exists(os.path.join(artifacts, "page-asks-%s.png" % answer)))


def check_borrowed_login(check, build):
    p = Pages(build)
    encoded = [SECRET.decode(), base64.b64encode(SECRET).decode(), urllib.parse.quote(SECRET, safe="")]
    read = "set CKA_CLASS 0x00000000\nset CKA_LABEL secret\nset Base64 1\nget CKA_VALUE\n"
    own = "object 1\nset Password %s\ninvoke Login\n%senumall Object\n" % (PIN, read)
    page = ("object 2\nset Server %s\n%s"
            "set CKA_CLASS 0x00000000\nset CKA_LABEL secret\nset CKA_PRIVATE 0x01\nset Base64 1\nget CKA_VALUE\n"
            "set CKA_CLASS 0x00000000\nset CKA_LABEL secret\nset CKA_PRIVATE 0x01\nset URLEncode 1\nget CKA_VALUE\n"
            "invoke Reset\nenumall Object\nset CKA_PRIVATE 0x01\nenumall Object\ninvoke Reset\n"
            "set CKA_CLASS 0x00000000\nset CKA_LABEL secret\nset CKA_PRIVATE 0x01\nset CKA_VALUE changed\n"
            "invoke UpdateObject\n"
            "set CKA_CLASS 0x00000000\nset CKA_LABEL public\nset CKA_VALUE changed\ninvoke UpdateObject\n"
            "set CKA_CLASS 0x00000000\nset CKA_TOKEN 0x01\nset CKA_LABEL planted\nset CKA_VALUE x\n"
            "invoke CreateObject\nget LoggedIn\n" % (EVIL, read))
    rc, lines, err = p.host(own + page)
    second = next(i for i, line in enumerate(lines) if line.startswith("object 2"))
    mine, theirs = lines[:second], lines[second:]
    check("the object that logged in reads the private value", answers(mine, "get CKA_VALUE") == [encoded[1]] and
          any(encoded[1] in line for line in mine if line.startswith("enum Object")), "\n".join(mine))
    check("the refused page shares the token's login", answers(theirs, "get LoggedIn") == ["true"], "\n".join(theirs))
    leaked = [line for line in theirs if any(e in line for e in encoded)]
    check("a private data object's value is in none of the refused page's answers", rc == 0 and leaked == [],
          "\n".join(leaked or theirs) + err[-300:])
    check("its \"Object\" records leave the private object out but list the public one",
          not any(line.split("=", 1)[1].startswith("secret;") for line in theirs if line.startswith("enum Object")) and
          any(line.split("=", 1)[1].startswith("public;") for line in theirs if line.startswith("enum Object")),
          "\n".join(theirs))
    check("its UpdateObject and CreateObject answer 6",
          answers(theirs, "invoke UpdateObject") == ["6", "6"] and answers(theirs, "invoke CreateObject") == ["6"],
          "\n".join(theirs))
    check("pkcs11-tool --read-object shows the data objects unchanged and nothing planted",
          p.read_data("secret") == SECRET and p.read_data("public") == b"public value" and
          p.read_data("planted") is None, "%r %r" % (p.read_data("secret"), p.read_data("public")))
    rc, lines, err = p.host("set Server %s\nset Password %s\ninvoke Login\n%s" % (EVIL, PIN, read))
    check("a refused page's own PIN logs nothing in (the dialog asks, there is none here): it reads nothing",
          answers(lines, "get CKA_VALUE") == [""], "\n".join(lines))


def check_page_addresses(check, build):
    guarded_names(check, Pages(build, servers="https://bank.example=1\n"),
                  [("https://bank.example:1@evil.net/", False), ("https://bank.example:8443/", False),
                   ("https://bank.example.evil.net/", False), ("https://bank.example./", False),
                   ("https://bank.example/sign", True), ("https://BANK.example:443/", True)])


def check_path_keys(check, build):
    """Below a path key the page's path is compared as written: what a
    server may read as "..", or another letter case, is refused."""
    guarded_names(check, Pages(build, servers="https://bank.example/app=1\n"),
                  [("https://bank.example/app/..;/x", False), ("https://bank.example/app/%2e%2e/x", False),
                   ("https://bank.example/app/%252e%252e/x", False), ("https://bank.example/app/..%2fx", False),
                   ("https://bank.example/APP/x", False), ("https://bank.example/app;x=1/y", False),
                   ("https://bank.example/app/x", True), ("https://BANK.example/app", True)])


def guarded_names(check, p, pages):
    """The trace file, a configuration value and Export for each page."""
    for number, (page, allowed) in enumerate(pages, 1):
        trace = os.path.join(p.bench.work, "trace-%d.txt" % number)
        export = os.path.join(p.bench.work, "export-%d.tkn" % number)
        rc, lines, err = p.host("set Server %s\nset Trace %s\nset ConfigLocal:Plugin:Page%d yes\nset ActiveSlot %d\n"
                                "set FileName %s\ninvoke Export\n" % (page, trace, number, SLOT, export))
        user = configparser.ConfigParser()
        user.read(p.bench.user_file())
        written = user.has_option("Plugin", "page%d" % number)
        results = (os.path.exists(trace), written, os.path.exists(export), answers(lines, "invoke Export"))
        want = (True, True, True, ["0"]) if allowed else (False, False, False, ["6"])
        check("page %s: trace file, configuration and Export %s" % (page, "taken" if allowed else "refused"),
              results == want, "%s\n%s" % (results, "\n".join(lines)))


def check_fetch(check, build):
    p = Pages(build)
    key = os.path.join(p.bench.work, "page.key")
    cert = os.path.join(p.bench.work, "page.der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-outform", "DER",
                    "-out", cert, "-subj", "/CN=Page Itself", "-days", "2"], check=True, capture_output=True)
    payroll = os.path.join(p.bench.work, "payroll.txt")
    with open(payroll, "wb") as f:
        f.write(SECRET)
    for url in ("https://trusted.example:1@intranet.corp/payroll.txt", "https://trusted.example@intranet.corp/p.txt",
                "//intranet.corp/payroll.txt", "https:intranet.corp/payroll.txt"):
        p.bench.clear_trace()
        rc, lines, err = p.host("fetch %s @%s\nset Server %s\nset DataURL %s\nset Certificate %s\n"
                                "set Algorithm %s\ninvoke Encrypt\nget Data\n"
                                % (url, payroll, EVIL, url, base64.b64encode(open(cert, "rb").read()).decode(), DES3))
        message = os.path.join(p.bench.work, "enveloped.der")
        with open(message, "wb") as f:
            f.write(urllib.parse.unquote_to_bytes(answers(lines, "get Data")[-1] if answers(lines, "get Data") else ""))
        decrypted = subprocess.run(["openssl", "cms", "-decrypt", "-inform", "DER", "-in", message, "-inkey", key],
                                   capture_output=True)
        check("%s: not fetched, Encrypt answers 6 and openssl cms -decrypt has nothing to decrypt" % url,
              not any(line.startswith("fetch-callback") for line in lines) and
              answers(lines, "invoke Encrypt") == ["6"] and decrypted.returncode != 0 and
              SECRET not in decrypted.stdout, "\n".join(lines))
        check("%s: the trace says why" % url, p.bench.trace_lines("Plg - Data address refused for the page") != [],
              "\n".join(p.bench.trace_lines("Plg")))
    rc, lines, err = p.host("fetch https://trusted.example/payroll.txt @%s\nset Server %s\n"
                            "set DataURL https://trusted.example/payroll.txt\nset Certificate %s\nset Algorithm %s\n"
                            "invoke Encrypt\n" % (payroll, EVIL, base64.b64encode(open(cert, "rb").read()).decode(),
                                                  DES3))
    check("an address of an allowed server is still fetched for the page",
          any(line.startswith("fetch-callback") for line in lines) and answers(lines, "invoke Encrypt") == ["0"],
          "\n".join(lines))


# "Base64" also decodes the values set after it: cleared first, so that an
# object reads the private data object again.
READ_SECRET = ("set Base64 0\nset CKA_CLASS 0x00000000\nset CKA_LABEL secret\nset CKA_PRIVATE 0x01\n"
               "set Base64 1\nget CKA_VALUE\n")


def check_two_pages(check, build):
    """Two plug-in objects of one process on one token, each on a thread of
    its own, in an order the dialog hook fixes (the test form of vrn.so with
    a second page, tests/main/plg/second_page.cpp): the refused page's PIN
    dialog shows, the allowed page's login waits for the token, then the
    user answers the dialog. The refused page gets no login it did not make,
    and its Logout, Refresh and RefreshInternal end no other object's login."""
    library = os.path.join(build, "tests", "main", "secondpage", "vrn.so")
    artifacts = os.path.join(build, "test-artifacts")
    encoded = base64.b64encode(SECRET).decode()
    second = "%d %s https://bank.example/" % (SLOT, PIN)
    # Object 3, a host without a page, waits for the second page's answer
    # and looks at the token afterwards.
    waited = "object 3 nocallbacks\nwait Config:SecondPage:Login 0 %d\nobject 1\n" % (60000 * SLOWDOWN)
    after = ("object 3 nocallbacks\nset ActiveSlot %d\nget LoggedIn\n%sobject 1\n" % (SLOT, READ_SECRET))
    for cancelled in (True, False):
        p = Pages(build)
        answer = "png pin-page-refused, click 2" if cancelled else "set 446 %s, click 1" % PIN
        env = p.bench.env(QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts, VRN_TEST_SECOND_PAGE=second,
                          VRN_TEST_UI_SCRIPT="dialog 203: %s; dialog 188: png page-asks-login, click 2; "
                                             "dialog *: click 2; box *: answer 2" % answer)
        script = ("object 1\nset Server %s\nset ActiveSlot %d\ninvoke Login\n%s%senumall Object\n"
                  "invoke Logout\n%sinvoke Refresh\ninvoke RefreshInternal\n%s"
                  % (EVIL, SLOT, waited, READ_SECRET, after, after))
        rc, lines, err = p.host(script, library=library, env=env)
        what = "the refused page's dialog %s while the allowed page's login waits" % (
            "cancelled" if cancelled else "typed in")
        check("%s: the allowed login waited for the token, then logged in (0)" % what,
              p.bench.trace_lines("SecondPage - waits for the token") != [] and
              p.bench.trace_lines("SecondPage - Login (0)") != [] and
              answers(lines, "wait Config:SecondPage:Login") != [],
              "\n".join(lines + p.bench.trace_lines("SecondPage") + [err[-400:]]))
        check("%s: the page's Login answers %s" % (what, "1" if cancelled else "0"),
              answers(lines, "invoke Login") == (["1"] if cancelled else ["0"]), "\n".join(lines))
        if cancelled:
            # The page's answers up to its Logout (object 3 reads only after it).
            pages = lines[:lines.index("invoke Logout=0")] if "invoke Logout=0" in lines else lines
            check("%s: the page reads no private value, not even with the token logged in" % what,
                  rc == 0 and answers(lines, "get CKA_VALUE")[:1] == [""] and
                  not any(encoded in line for line in pages), "\n".join(lines) + err[-300:])
            check("%s: the question asked whether the page may use the other login (a picture)" % what,
                  os.path.exists(os.path.join(artifacts, "page-asks-login.png")) and
                  os.path.exists(os.path.join(artifacts, "pin-page-refused.png")))
        check("%s: the page's Logout answers 0 and the token stays logged in for the other object" % what,
              answers(lines, "invoke Logout") == ["0"] and answers(lines, "get LoggedIn")[:1] == ["true"] and
              p.bench.trace_lines("Plg - The token of slot %d stays logged in for another object" % SLOT) != [],
              "\n".join(lines + p.bench.trace_lines("Plg - ")))
        check("%s: Refresh and RefreshInternal from the page answer 6 and end no login" % what,
              answers(lines, "invoke Refresh") == ["6"] and answers(lines, "invoke RefreshInternal") == ["6"] and
              answers(lines, "get LoggedIn") == ["true", "true"] and
              answers(lines, "get CKA_VALUE")[-2:] == [encoded, encoded],
              "\n".join(lines))

    # Another user of the module in the process (a browser's own use of it)
    # logs the token in while the page's dialog shows; the page cancels.
    p = Pages(build)
    env = p.bench.env(QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts,
                      VRN_TEST_SECOND_PAGE="%d %s module" % (SLOT, PIN),
                      VRN_TEST_UI_SCRIPT="dialog 203: click 2; dialog 188: click 2; dialog *: click 2; "
                                         "box *: answer 2")
    rc, lines, err = p.host("object 1\nset Server %s\nset ActiveSlot %d\ninvoke Login\nget LoggedIn\n%s"
                            "enumall Object\n" % (EVIL, SLOT, READ_SECRET), library=library, env=env)
    check("a login the module got meanwhile is not the page whose dialog was cancelled: Login 1, "
          "no private value", p.bench.trace_lines("SecondPage - Login through the module (0)") != [] and
          answers(lines, "invoke Login") == ["1"] and answers(lines, "get LoggedIn") == ["true"] and
          answers(lines, "get CKA_VALUE") == [""] and not any(encoded in line for line in lines),
          "\n".join(lines) + err[-300:])

    # Alone, the page's own login is the page's to end.
    p = Pages(build)
    env = p.bench.env(QT_QPA_PLATFORM="offscreen", VRN_TEST_ARTIFACTS=artifacts,
                      VRN_TEST_UI_SCRIPT="dialog 203: set 446 %s, click 1; dialog *: click 2; box *: answer 2" % PIN)
    rc, lines, err = p.host("object 1\nset Server %s\nset ActiveSlot %d\ninvoke Login\n%sinvoke Logout\n"
                            "object 3 nocallbacks\nset ActiveSlot %d\nget LoggedIn\n"
                            % (EVIL, SLOT, READ_SECRET, SLOT), library=library, env=env)
    check("a refused page's own login (its PIN typed into its dialog) reads its private value, and its Logout "
          "logs the token out", answers(lines, "invoke Login") == ["0"] and
          answers(lines, "get CKA_VALUE") == [encoded] and answers(lines, "get LoggedIn") == ["false"],
          "\n".join(lines) + err[-300:])


def main(build):
    check = Checks()
    check_soft_tokens(check, build)
    check_destructive(check, build)
    check_borrowed_login(check, build)
    check_two_pages(check, build)
    check_page_addresses(check, build)
    check_path_keys(check, build)
    check_fetch(check, build)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
