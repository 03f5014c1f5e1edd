#!/usr/bin/env python3
"""Holds the suite's texts to their names and the code to the names.

  - Every text folder of tools/layers.txt, and every resource folder with
    string tables in the deliverables' folders, has a names file that
    names each English text and nothing else (tools/text_ids.py).
  - The folders of one layer's texts never share an id: a deliverable
    embeds them in that order, and the later text would hide the earlier.
  - No text of any table, in any language, with its " (E<n>)", is longer
    than LanguageText's buffer (kLanguageTextSize, common/base/language.h).
  - The code of the deliverables passes no literal number as the text id
    of GetString, GetTitle, SetTitle, SetItemTextId, LanguageText,
    DlgFormatText, a message-box function or a window's text helper, and
    keeps no copy of an id in a "uint32_t kText... = <number>" constant:
    it names the text.

    check_text_ids.py [TOP]      check the tree (exit status 1 on a breach)
    check_text_ids.py --self-test
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402
import text_ids  # noqa: E402

CODE = ("common", "p11", "main", "csp", "admin", "plugin")
SOURCE = re.compile(r".*\.(c|cc|cpp|h|inc)$")
# Which argument of each function is the text id.
TEXT_ARGUMENT = {
    "GetString": 0, "GetTitle": 0, "SetTitle": 0, "LanguageText": 0, "DlgFormatText": 0,
    "SetItemTextId": 1, "MessageBoxError": 1, "MessageBoxInfo": 1, "MessageBoxQuestion": 1,
    # The Qt wrappers and text helpers of the windows.
    "Text": 0, "MenuText": 0, "ColumnTitle": 0, "SaveFilter": 0, "TextWith": 0,
}
# A probe's or a widget's Text(control) is no text id.
CALL = re.compile(r"\b(" + "|".join("(?<![.>])Text" if name == "Text" else name for name in TEXT_ARGUMENT)
                  + r")\s*\(")
# A number that is the id itself, or a branch of a choice or a sum: not
# one compared or used as an index ("kind == 1 ? AdminText::kA : ...").
NUMBER = re.compile(r"(?:^|[?(]|(?<!:):(?!:))\s*(?:0[xX][0-9a-fA-F]+|[0-9]+)[uUlL]*(?![\w.])(?!\s*(?:[=!<>]=|[<>]))")
DECLARATION = re.compile(r"\buint32_t\s+k\w*\s*=[^;]*;")
COPY = re.compile(r"\b(kText\w*)\s*=\s*([0-9]+|0[xX][0-9a-fA-F]+)[uU]?\b")
SIZE = re.compile(r"\bkLanguageTextSize\s*=\s*([0-9]+)")
SUFFIX = len(" (E99)")


def blank_comments_and_strings(text):
    """The source with comments, strings and characters blanked (line
    breaks kept, so positions keep their line numbers)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:j]))
        i = j
    return "".join(out)


def arguments(text, start):
    """The top-level arguments of the call whose '(' is at start."""
    depth, args, begin = 0, [], start + 1
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[begin:i])
                return args
        elif c == "," and depth == 1:
            args.append(text[begin:i])
            begin = i + 1
    return args


def code_breaches(top):
    breaches = []
    for folder in CODE:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if not SOURCE.match(name):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, top)
                with open(path, encoding="utf-8", errors="replace") as f:
                    code = blank_comments_and_strings(f.read())
                for m in CALL.finditer(code):
                    args = arguments(code, m.end() - 1)
                    index = TEXT_ARGUMENT[m.group(1)]
                    if len(args) > index and NUMBER.search(args[index]):
                        line = code.count("\n", 0, m.start()) + 1
                        breaches.append(f"{rel}:{line}: {m.group(1)} with the literal text id "
                                        f"'{' '.join(args[index].split())}': name the text "
                                        f"(<folder>/res/text_ids.h)")
                for declaration in DECLARATION.finditer(code):
                    for m in COPY.finditer(declaration.group(0)):
                        line = code.count("\n", 0, declaration.start() + m.start()) + 1
                        breaches.append(f"{rel}:{line}: {m.group(1)} = {m.group(2)} copies a text id: "
                                        f"use the name of <folder>/res/text_ids.h")
    return breaches


def string_folders(top):
    """The resource folders with string tables in the deliverables' folders."""
    for folder in CODE:
        for root, dirs, _ in os.walk(os.path.join(top, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            if os.path.basename(root) == "res" and "strings" in dirs:
                yield os.path.relpath(root, top)


def text_breaches(top):
    layers = check_layers.read_layers(os.path.join(top, "tools", "layers.txt"))
    breaches = []
    folders = sorted({f for layer in layers.values() for f in layer["texts"]} | set(string_folders(top)))
    ids = {}
    for folder in folders:
        if not os.path.isdir(os.path.join(top, folder, "strings")):
            continue
        problems, _, names = text_ids.folder_problems(top, folder)
        breaches += problems
        ids[folder] = {id_ for _, id_, _ in names}
    for name, layer in layers.items():
        for i, later in enumerate(layer["texts"]):
            for earlier in layer["texts"][:i]:
                shared = sorted(ids.get(earlier, set()) & ids.get(later, set()))
                if shared:
                    breaches.append(f"tools/layers.txt: the texts of layer '{name}' have {earlier} and "
                                    f"{later} with the same ids {', '.join(map(str, shared))}: "
                                    f"{later} would hide them")
    with open(os.path.join(top, "common", "base", "language.h"), encoding="utf-8") as f:
        m = SIZE.search(f.read())
    if not m:
        return breaches + ["common/base/language.h: no kLanguageTextSize"]
    size = int(m.group(1))
    for folder in folders:
        strings = os.path.join(top, folder, "strings")
        if not os.path.isdir(strings):
            continue
        for table in sorted(os.listdir(strings)):
            if not table.endswith(".txt"):
                continue
            for id_, text in sorted(text_ids.read_table(os.path.join(strings, table)).items()):
                if len(text.encode("utf-8")) + SUFFIX >= size:
                    breaches.append(f"{folder}/strings/{table}: text {id_} is longer than "
                                    f"kLanguageTextSize ({size}) leaves room for")
    return breaches


def check(top):
    breaches = text_breaches(top) + code_breaches(top)
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


def self_test():
    """A small tree: the check passes on it, then fails on each breach."""
    files = {
        "tools/layers.txt": ("common: common\nadmin: admin | common\n"
                             "texts common: common/res\ntexts admin: common/res admin/res\n"),
        "common/base/language.h": "inline constexpr size_t kLanguageTextSize = 64;\n",
        "common/res/ids.txt": "namespace CommonText\nErrorTitle = 1005\n",
        "common/res/strings/0409.txt": "# English\n1005=Error\n",
        "common/res/strings/0407.txt": "1005=Fehler\n",
        "admin/res/ids.txt": "namespace AdminText\n# Titles.\nQuestion = 1006\nHelp = 1102\n",
        "admin/res/strings/0409.txt": "1006=Question\n1102=&Help\n",
        "admin/a.cpp": ('#include "admin/res/text_ids.h"\n'
                        "void F() {\n"
                        "  SetTitle(AdminText::kQuestion);\n"
                        "  SetItemTextId(9, AdminText::kHelp);  // not SetTitle(1006)\n"
                        '  config.GetString("5033", key, value, 16);\n'
                        "  MessageBoxError(self, ok ? CommonText::kErrorTitle : AdminText::kQuestion);\n"
                        "  MessageBoxError(self, kind == 1 ? AdminText::kQuestion : AdminText::kHelp);\n"
                        "  SetTitle(name[0] != 0 ? AdminText::kQuestion : AdminText::kHelp);\n"
                        "  char buffer[kTextSize];\n"
                        "}\n"
                        "constexpr size_t kTextSize = 1024;\n"),
    }
    literal = {
        "SetTitle": "void G() { SetTitle(1006); }\n",
        "SetItemTextId": "void G() { SetItemTextId(9, 1102); }\n",
        "GetString": "void G() { Language().GetString(\n  1006, b, 8); }\n",
        "a choice": "void G() { MessageBoxInfo(p, ok ? 2109 : 2115); }\n",
        "LanguageText": "std::string t = LanguageText(0x3EE);\n",
        "a window's text helper": "QString t = Text(1006);\n",
        "a sum": "void G(int i) { SetTitle(1300 + i); }\n",
        "a cast": "void G() { SetTitle(static_cast<uint32_t>(1300)); }\n",
    }
    breaches = [
        ("a named id missing from the English table", {"admin/res/ids.txt": "View = 1103\n"}),
        ("an English text without a name", {"admin/res/strings/0409.txt": "1103=&View\n"}),
        ("an id named twice", {"admin/res/ids.txt": "HelpAgain = 1102\n"}),
        ("a name given twice", {"admin/res/ids.txt": "Help = 1103\n", "admin/res/strings/0409.txt": "1103=&View\n"}),
        ("a bad names line", {"admin/res/ids.txt": "View: 1103\n", "admin/res/strings/0409.txt": "1103=&View\n"}),
        ("names without a namespace", {"main/res/ids.txt": "NoUpdate = 2024\n",
                                       "main/res/strings/0409.txt": "2024=No update address.\n"}),
        ("string tables without names", {"main/res/strings/0409.txt": "2024=No update address.\n"}),
        ("two text folders of a layer sharing an id", {"admin/res/ids.txt": "Error = 1005\n",
                                                        "admin/res/strings/0409.txt": "1005=Error\n"}),
        ("a text too long for LanguageText", {"common/res/strings/0407.txt": "1005=" + "x" * 58 + "\n"}),
        *((f"a literal id in {what}", {"admin/b.cpp": code}) for what, code in literal.items()),
        ("a literal id in main/", {"main/b.cpp": literal["SetTitle"]}),
        ("a copy of an id", {"plugin/b.cpp": "constexpr uint32_t kTextNoUpdate = 2024;\n"}),
        ("a later copy of a list", {"csp/b.cpp": "constexpr uint32_t kTextOk = CommonText::kErrorTitle,\n"
                                                 "    kTextHelp = 1102;\n"}),
    ]
    return check_layers.run_self_test(files, breaches, check)


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    sys.exit(check(os.path.abspath(top)))
