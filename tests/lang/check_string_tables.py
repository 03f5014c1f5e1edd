#!/usr/bin/env python3
"""Every text of the deliverables in every language of the suite.

For each text folder of tools/layers.txt and each resource folder with
string tables in the deliverables' folders:
  - a table for each of the eight languages;
  - every id of the English table (0409) in each of them, except the few
    below that stay English, and no id English does not have (a typo'd id
    is a text nobody sees);
  - each translation with the conversions of its English text (%s, %d ...)
    in the same order, since the code fills them in that order;
  - each translation with as many '&' mnemonics as its English text ("&&"
    is a plain '&'): a button or a menu item loses or doubles its key.

    check_string_tables.py [TOP]   check the tree (exit status 1 on a fault)
    check_string_tables.py --self-test
"""
import os
import re
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import check_layers  # noqa: E402
import check_text_ids  # noqa: E402
import text_ids  # noqa: E402

LANGUAGES = {
    "0407": "German", "0409": "English", "040C": "French", "0415": "Polish",
    "041D": "Swedish", "041F": "Turkish", "0814": "Norwegian Nynorsk", "0816": "Portuguese",
}
ENGLISH = "0409"
# Texts the other languages take from the English table on purpose:
# (folder, id): why.
ENGLISH_ONLY = {}
CONVERSION = re.compile(r"%(?:%|[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t|L)?[diouxXcsSpeEfgG])")
MNEMONIC = re.compile(r"&&|&")


def conversions(text):
    return [c for c in CONVERSION.findall(text) if c != "%%"]


def mnemonics(text):
    return sum(1 for m in MNEMONIC.findall(text) if m == "&")


def text_folders(top):
    layers = check_layers.read_layers(os.path.join(top, "tools", "layers.txt"))
    folders = {f for layer in layers.values() for f in layer["texts"]} | set(check_text_ids.string_folders(top))
    return sorted(f for f in folders if os.path.isdir(os.path.join(top, f, "strings")))


def folder_faults(top, folder):
    strings = os.path.join(top, folder, "strings")
    english_path = os.path.join(strings, ENGLISH + ".txt")
    if not os.path.isfile(english_path):
        return [f"{folder}: no English table strings/{ENGLISH}.txt"]
    english = text_ids.read_table(english_path)
    faults = []
    for code, language in sorted(LANGUAGES.items()):
        if code == ENGLISH:
            continue
        shown = f"{folder}/strings/{code}.txt"
        path = os.path.join(strings, code + ".txt")
        if not os.path.isfile(path):
            faults.append(f"{shown}: no {language} table")
            continue
        table = text_ids.read_table(path)
        missing = [i for i in sorted(english) if i not in table and (folder, i) not in ENGLISH_ONLY]
        if missing:
            faults.append(f"{shown}: {len(missing)} texts missing in {language}: {', '.join(map(str, missing))}")
        extra = sorted(set(table) - set(english))
        if extra:
            faults.append(f"{shown}: ids the English table has not: {', '.join(map(str, extra))}")
        for id_ in sorted(set(table) & set(english)):
            if conversions(table[id_]) != conversions(english[id_]):
                faults.append(f"{shown}: text {id_} has the conversions {conversions(table[id_])}, "
                              f"English {conversions(english[id_])}")
            if mnemonics(table[id_]) != mnemonics(english[id_]):
                faults.append(f"{shown}: text {id_} has {mnemonics(table[id_])} '&' mnemonics, "
                              f"English {mnemonics(english[id_])}")
    return faults


def check(top):
    faults = []
    for folder, id_ in sorted(ENGLISH_ONLY):
        if id_ not in text_ids.read_table(os.path.join(top, folder, "strings", ENGLISH + ".txt")):
            faults.append(f"{folder}: text {id_} is listed as English only but has no English text")
    for folder in text_folders(top):
        faults += folder_faults(top, folder)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def self_test():
    """A small tree: the check passes on it, then fails on each fault."""
    tables = {
        "0409": "# English\n1=English (United States)\n1100=&OK\n1674=Close %s now?\n2010=Operation failed.\n",
        "0407": "1=Deutsch\n1100=&OK\n1674=%s jetzt schließen?\n2010=Fehler.\n",
        "040C": "1=Français\n1100=&OK\n1674=Fermer %s ?\n2010=Échec.\n",
        "0415": "1=Polski\n1100=&OK\n1674=Zamknąć %s?\n2010=Błąd.\n",
        "041D": "1=Svenska\n1100=&OK\n1674=Stäng %s nu?\n2010=Fel.\n",
        "041F": "1=Türkçe\n1100=&Tamam\n1674=%s kapatılsın mı?\n2010=Hata.\n",
        "0814": "1=Nynorsk\n1100=&OK\n1674=Lukk %s no?\n2010=Feil.\n",
        "0816": "1=Português\n1100=&OK\n1674=Fechar %s agora? 100%% certo\n2010=Falhou.\n",
    }
    files = {
        "tools/layers.txt": "common: common\nmain: main | common\ntexts common: common/res\n"
                            "texts main: common/res main/res\n",
        **{f"common/res/strings/{code}.txt": text for code, text in tables.items()},
        **{f"main/res/strings/{code}.txt": "1203=Start\n" for code in tables},
    }
    faults = [
        ("a text missing in one language", {"main/res/strings/0409.txt": "1204=Encrypt\n"}),
        ("a missing table", {"admin/res/strings/0409.txt": "1002=Add\n", "admin/res/strings/0407.txt": "1002=A\n"}),
        ("an id English has not", {"main/res/strings/041F.txt": "1205=Çöz\n"}),
        ("a conversion lost", {"main/res/strings/0409.txt": "1206=Sign %s\n",
                               **{f"main/res/strings/{c}.txt": "1206=Sign %s\n" for c in tables if c != "0816"},
                               "main/res/strings/0816.txt": "1206=Assinar\n"}),
        ("conversions in another order", {**{f"main/res/strings/{c}.txt": "1207=%d of %s\n" for c in tables},
                                          "main/res/strings/0407.txt": "1207=%s: %d\n"}),
        ("a mnemonic lost", {**{f"main/res/strings/{c}.txt": "1208=E&xit\n" for c in tables},
                             "main/res/strings/0415.txt": "1208=Zakończ\n"}),
        ("a second mnemonic", {**{f"main/res/strings/{c}.txt": "1209=&Help\n" for c in tables},
                               "main/res/strings/041D.txt": "1209=&Hjälp && &mer\n"}),
    ]
    # A text listed as English only needs no translation, but an English text.
    ENGLISH_ONLY[("main/res", 1210)] = "the self-test's product name"
    files["main/res/strings/0409.txt"] += "1210=Varnel\n"
    result = check_layers.run_self_test(files, faults, check)
    ENGLISH_ONLY[("main/res", 1211)] = "listed without its text"
    result |= check_layers.run_self_test(files, [], lambda top: 1 - check(top))
    ENGLISH_ONLY.clear()
    return result


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    sys.exit(check(os.path.abspath(top)))
