"""The plug-in library's installation into the browsers and its control's
registration, as setup runs it: EntryAdmin in a process that loads the
library from an install folder (its name with blanks), over a private root
whose machine registry names the browsers (fixtures of browser folders).

After "-install -path <folder>" the registration tool, started by the
library, has written exactly the control's keys into HKEY_CLASSES_ROOT;
with only a Firefox fixture exactly two files are installed (the Netscape
plug-in and the XPCOM type library), with a Netscape Navigator fixture the
LiveConnect class beside the plug-in; "-uninstall" removes them and leaves
in the registry only what unregistration leaves.

    check_install.py BUILD
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

from p11check import Checks

CLSID = "{3D7A0C91-54B2-4E8F-9A16-C2E84B07F5D3}"
LIBID = "{8F2C6B40-91D3-4A57-B0E8-5D194C62A7E1}"
IID = "{E4B19D27-3C60-4F1A-8D92-A6F03C58B214}"
SCRIPTING = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}"
INITIALIZING = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}"

REGISTERED = [
    "VRN.PluginCtl.1", "VRN.PluginCtl.1\\CLSID", "VRN.PluginCtl", "VRN.PluginCtl\\CLSID", "VRN.PluginCtl\\CurVer",
    "VRN.VrnCtl", "VRN.VrnCtl\\CLSID", "VRN.VrnCtl\\CurVer", "CLSID", "CLSID\\" + CLSID,
    "CLSID\\%s\\ProgID" % CLSID, "CLSID\\%s\\VersionIndependentProgID" % CLSID, "CLSID\\%s\\Programmable" % CLSID,
    "CLSID\\%s\\InprocServer32" % CLSID, "CLSID\\%s\\MiscStatus" % CLSID, "CLSID\\%s\\MiscStatus\\1" % CLSID,
    "CLSID\\%s\\TypeLib" % CLSID, "CLSID\\%s\\Implemented Categories" % CLSID,
    "CLSID\\%s\\Implemented Categories\\%s" % (CLSID, SCRIPTING),
    "CLSID\\%s\\Implemented Categories\\%s" % (CLSID, INITIALIZING),
    "Component Categories", "Component Categories\\" + SCRIPTING, "Component Categories\\" + INITIALIZING,
    "TypeLib", "TypeLib\\" + LIBID, "TypeLib\\%s\\1.0" % LIBID, "TypeLib\\%s\\1.0\\FLAGS" % LIBID,
    "TypeLib\\%s\\1.0\\0" % LIBID, "TypeLib\\%s\\1.0\\0\\win64" % LIBID, "TypeLib\\%s\\1.0\\HELPDIR" % LIBID,
    "Interface", "Interface\\" + IID, "Interface\\%s\\ProxyStubClsid" % IID,
    "Interface\\%s\\ProxyStubClsid32" % IID, "Interface\\%s\\TypeLib" % IID,
]
LEFT = ["CLSID", "Component Categories", "Component Categories\\" + SCRIPTING,
        "Component Categories\\" + INITIALIZING, "TypeLib", "Interface"]


def hive(path):
    """The keys of a REGEDIT4 hive and their values: {key: {name: text}}."""
    keys = {}
    current = None
    if not os.path.exists(path):
        return keys
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^\[HKEY_CLASSES_ROOT\\(.*)\]$", line)
        if m:
            current = keys.setdefault(m.group(1), {})
            continue
        m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")="((?:[^"\\]|\\.)*)"$', line)
        if m and current is not None:
            name = "" if m.group(1) == "@" else m.group(2)
            current[name] = m.group(3).replace("\\\\", "\\").replace('\\"', '"')
    return keys


class Root:
    def __init__(self, build, browsers):
        self.root = tempfile.mkdtemp(prefix="vrnplugin-")
        self.machine = os.path.join(self.root, "machine")
        self.config = os.path.join(self.machine, "etc", "vrn")
        os.makedirs(self.config)
        self.install = os.path.join(self.root, "Program Files", "Varnel Suite") + "/"
        self.default = os.path.join(self.root, "default") + "/"
        for folder in (self.install, self.default):
            os.makedirs(folder)
            for name, source in (("vrnplg.so", os.path.join(build, "plugin", "vrnplg.so")),
                                 ("vrnxregsvr", os.path.join(build, "plugin", "vrnxregsvr"))):
                shutil.copy2(source, folder + name)
        self.browsers = {}
        lines = ["REGEDIT4", ""]
        for kind, key, version in browsers:
            folder = os.path.join(self.root, "browsers", kind) + "/"
            for sub in ("Plugins", "components", "Program/Plugins"):
                os.makedirs(folder + sub, exist_ok=True)
            self.browsers[kind] = folder
            lines += ["[HKEY_LOCAL_MACHINE\\%s]" % key, '"CurrentVersion"="%s"' % version, "",
                      "[HKEY_LOCAL_MACHINE\\%s\\%s\\Main]" % (key, version),
                      '"Install Directory"="%s"' % folder.rstrip("/").replace("\\", "\\\\"), ""]
        with open(os.path.join(self.config, "registry-HKLM.reg"), "w") as f:
            f.write("\r\n".join(lines))
        with open(os.path.join(self.config, "vrn.ini"), "w") as f:
            f.write("[Install]\nDirectory=%s\n[Trace]\nplugin=%s/trace.txt\n" % (self.default, self.root))

    def classes(self):
        return hive(os.path.join(self.config, "registry-HKCR.reg"))

    def files(self):
        found = []
        for kind, folder in self.browsers.items():
            for top, _, names in os.walk(folder):
                found += [os.path.relpath(os.path.join(top, name), self.root) for name in names]
        return sorted(found)

    def entry(self, command, library=None):
        """EntryAdmin in a child process (so the registration tool it starts
        is that process's child, and is waited for there)."""
        code = ("import ctypes, os, sys\n"
                "lib = ctypes.CDLL(sys.argv[1])\n"
                "lib.EntryAdmin.restype = ctypes.c_int\n"
                "lib.EntryAdmin.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]\n"
                "print('entry=%d' % lib.EntryAdmin(None, None, sys.argv[2].encode(), 0))\n"
                "while True:\n"
                "    try:\n"
                "        pid, status = os.wait()\n"
                "    except ChildProcessError:\n"
                "        break\n"
                "    print('child=%d' % os.waitstatus_to_exitcode(status))\n")
        env = dict(os.environ, VRN_ROOT=self.machine, HOME=os.path.join(self.root, "home"))
        env.pop("XDG_CONFIG_HOME", None)
        result = subprocess.run(["/usr/bin/python3", "-c", code, library or self.install + "vrnplg.so", command],
                                env=env, capture_output=True, text=True, timeout=120)
        return result.stdout.splitlines(), result.stderr

    def trace(self):
        path = os.path.join(self.root, "trace.txt")
        return open(path, errors="replace").read() if os.path.exists(path) else ""


def main():
    build = sys.argv[1]
    check = Checks()
    firefox = ("firefox", "SOFTWARE\\Mozilla\\Mozilla Firefox", "115.0 (en-US)")

    r = Root(build, [firefox])
    lines, err = r.entry('-install -path "%s" -silent' % r.install)
    check("-install answers 0 and the registration tool it started ended with 0",
          lines == ["entry=0", "child=0"], "\n".join(lines) + err + r.trace())
    keys = r.classes()
    check("after registration HKEY_CLASSES_ROOT holds exactly the control's keys",
          sorted(keys) == sorted(REGISTERED), "\n".join(sorted(set(keys) ^ set(REGISTERED))))
    server = keys.get("CLSID\\%s\\InprocServer32" % CLSID, {})
    check("the server is the library in the folder with blanks, apartment-threaded",
          server == {"": r.install + "vrnplg.so", "ThreadingModel": "Apartment"}, str(server))
    values = [(key, keys.get(key, {}).get("")) for key in
              ("VRN.PluginCtl.1", "VRN.VrnCtl\\CurVer", "CLSID\\%s\\MiscStatus\\1" % CLSID,
               "CLSID\\%s\\TypeLib" % CLSID, "Component Categories\\" + SCRIPTING)]
    check("the class's texts, the second program id's current version, the status bits and the type library",
          values == [("VRN.PluginCtl.1", "PluginCtl Class"), ("VRN.VrnCtl\\CurVer", "VRN.PluginCtl.1"),
                     ("CLSID\\%s\\MiscStatus\\1" % CLSID, "131473"), ("CLSID\\%s\\TypeLib" % CLSID, LIBID),
                     ("Component Categories\\" + SCRIPTING, None)] and
          keys["Component Categories\\" + SCRIPTING].get("409") == "Controls that are safely scriptable", str(values))
    typelib = [keys.get(key, {}).get("") for key in
               ("TypeLib\\%s\\1.0" % LIBID, "TypeLib\\%s\\1.0\\0\\win64" % LIBID, "Interface\\" + IID,
                "Interface\\%s\\TypeLib" % IID)]
    check("the type library: its help string, the library's file for 64-bit pointers, its dual interface",
          typelib == ["Varnel 1.0 Type Library", r.install + "vrnplg.so", "IPluginCtl", LIBID], str(typelib))
    files = r.files()
    check("with only Firefox, exactly two files: the plug-in and the type library",
          files == ["browsers/firefox/Plugins/npvrnplg.so", "browsers/firefox/components/nsIvrnplg.xpt"], str(files))
    plugin = os.path.join(r.browsers["firefox"], "Plugins", "npvrnplg.so")
    check("the plug-in is the library of the install folder",
          os.path.exists(plugin) and open(plugin, "rb").read() == open(r.install + "vrnplg.so", "rb").read(), plugin)
    xpt = os.path.join(r.browsers["firefox"], "components", "nsIvrnplg.xpt")
    check("the type library is one", os.path.exists(xpt) and open(xpt, "rb").read(16) == b"XPCOM\nTypeLib\r\n\x1a", xpt)

    lines, err = r.entry("-uninstall -silent")
    check("-uninstall answers 0 and the unregistration ended with 0", lines == ["entry=0", "child=0"],
          "\n".join(lines) + err)
    check("after uninstall the browser folders are empty again", r.files() == [], str(r.files()))
    keys = r.classes()
    check("after unregistration only the class folder, the categories and the empty parents stay",
          sorted(keys) == sorted(LEFT), str(sorted(keys)))

    lines, err = r.entry("-help -silent")
    check("neither -install nor -uninstall: nothing started, nothing written",
          lines == ["entry=0"] and r.files() == [] and sorted(r.classes()) == sorted(LEFT), "\n".join(lines))

    # Without -path the configured install folder is the source; a relative
    # -path is no folder of ours and counts as none.
    navigator = ("navigator", "SOFTWARE\\Netscape\\Netscape Navigator", "4.8")
    r = Root(build, [firefox, navigator])
    lines, err = r.entry("-install -path relative/folder", library=r.default + "vrnplg.so")
    server = r.classes().get("CLSID\\%s\\InprocServer32" % CLSID, {})
    check("-install without a usable -path registers the library of the install folder",
          lines == ["entry=0", "child=0"] and server.get("") == r.default + "vrnplg.so", str(server) + r.trace())
    check("Navigator gets the plug-in and the class named after its class beside it, Firefox its two files",
          r.files() == ["browsers/firefox/Plugins/npvrnplg.so", "browsers/firefox/components/nsIvrnplg.xpt",
                        "browsers/navigator/Program/Plugins/npvrnplg.class",
                        "browsers/navigator/Program/Plugins/npvrnplg.so"], str(r.files()))
    lines, err = r.entry("-uninstall", library=r.default + "vrnplg.so")
    check("and -uninstall removes all four", r.files() == [], str(r.files()))
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
