#!/usr/bin/env python3
"""Holds every source of the tree to the layer order of tools/layers.txt.

A source belongs to the layer whose own folders hold it most closely; each
of its #include "..." lines must name a file of its own layer or of a layer
it uses, or the text ids of one of its layer's text folders
("<folder>/text_ids.h", which the build makes). A layer's text folders are
folders of the tree, of the layer itself or of a layer it uses. Includes
name a path from the top of the tree; a bare name is allowed only for a
.inc beside the file or one the build generates. tests/, bench/, tools/,
cmake/ and scripts/ may include any layer.

    check_layers.py [TOP]      check the tree (exit status 1 on a breach)
    check_layers.py --self-test
"""
import os
import re
import sys
import tempfile

FREE = ("tests", "bench", "tools", "cmake", "scripts")
GENERATED = {"signature_keys.inc"}
SOURCE = re.compile(r".*\.(c|cc|cpp|h|inc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TEXT_IDS = "text_ids.h"


def read_layers(path):
    layers, texts = {}, {}
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.match(r"^texts\s+([a-z0-9_]+):(.*)$", line)
        if m:
            if m.group(1) in texts:
                sys.exit(f"{path}:{number}: a second texts line for layer '{m.group(1)}'")
            texts[m.group(1)] = m.group(2).split()
            continue
        m = re.match(r"^([a-z0-9_]+):([^|]*)\|?(.*)$", line)
        if not m:
            sys.exit(f"{path}:{number}: not a layer line")
        own = m.group(2).split()
        layers[m.group(1)] = {
            "own": [f for f in own if not f.startswith("-")],
            "not": [f[1:] for f in own if f.startswith("-")],
            "uses": m.group(3).split(),
            "texts": [],
        }
    for name, layer in layers.items():
        for used in layer["uses"]:
            if used not in layers:
                sys.exit(f"{path}: layer '{name}' uses '{used}', which is not defined")
    for name, folders in texts.items():
        if name not in layers:
            sys.exit(f"{path}: texts of '{name}', which is not a layer")
        layers[name]["texts"] = folders
    return layers


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


def layer_of(path, layers):
    """The layer owning path: the one whose own folder holds it most
    closely, unless that layer gives the path away."""
    best, depth = None, -1
    for name, layer in layers.items():
        for folder in layer["own"]:
            if inside(path, folder) and folder.count("/") > depth:
                if not any(inside(path, ex) for ex in layer["not"]):
                    best, depth = name, folder.count("/")
    return best


def sources(top):
    for folder, dirs, files in os.walk(top):
        rel = os.path.relpath(folder, top)
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        if rel != "." and rel.split("/")[0] in FREE:
            continue
        for name in files:
            if SOURCE.match(name):
                yield os.path.normpath(os.path.join(rel, name))


def check(top):
    layers = read_layers(os.path.join(top, "tools", "layers.txt"))
    breaches = []
    text_folders = set()
    for name, layer in layers.items():
        for folder in layer["texts"]:
            text_folders.add(folder)
            owner = layer_of(folder, layers)
            if not os.path.isdir(os.path.join(top, folder)):
                breaches.append(f"tools/layers.txt: the text folder {folder} of layer '{name}' is not a folder of the tree")
            elif owner not in {name, *layer["uses"]}:
                breaches.append(f"tools/layers.txt: layer '{name}' has the text folder {folder} of layer "
                                f"'{owner}', which it does not use")
    for path in sources(top):
        layer = layer_of(path, layers)
        if layer is None:
            breaches.append(f"{path}: in no layer of tools/layers.txt")
            continue
        allowed = {layer, *layers[layer]["uses"]}
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                where = f"{path}:{number}: #include \"{name}\""
                if "/" not in name:
                    beside = os.path.join(os.path.dirname(path), name)
                    if not (name.endswith(".inc") and os.path.isfile(os.path.join(top, beside))) \
                            and name not in GENERATED:
                        breaches.append(f"{where}: name the path from the top of the tree")
                    continue
                if os.path.basename(name) == TEXT_IDS and os.path.dirname(name) in text_folders:
                    folder = os.path.dirname(name)
                    if folder not in layers[layer]["texts"]:
                        breaches.append(f"{where}: layer '{layer}' may not name the texts of {folder} "
                                        f"(its texts in tools/layers.txt: {' '.join(layers[layer]['texts']) or 'none'})")
                    continue
                if ".." in name.split("/") or not os.path.isfile(os.path.join(top, name)):
                    breaches.append(f"{where}: no such file from the top of the tree")
                    continue
                target = layer_of(os.path.normpath(name), layers)
                if target is None or target not in allowed:
                    breaches.append(f"{where}: layer '{layer}' may not include layer '{target}'")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


def run_self_test(files, breaches, check):
    """Runs check on a small tree of files: it must pass there, and fail
    with the files of each breach added (a file the tree has already is
    appended to). breaches: (what, {path: text}). The exit status."""

    def run(extra):
        with tempfile.TemporaryDirectory() as top:
            for path, text in [*files.items(), *extra.items()]:
                os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
                with open(os.path.join(top, path), "a", encoding="utf-8") as f:
                    f.write(text)
            return check(top)

    failures = 0
    if run({}) != 0:
        print("self-test: the clean tree fails")
        failures += 1
    for what, extra in breaches:
        if run(extra) != 1:
            print(f"self-test: {what} passes")
            failures += 1
    print("self-test:", "failed" if failures else "passed")
    return 1 if failures else 0


def self_test():
    """A small tree: the check passes on it, then fails on each breach."""
    files = {
        "tools/layers.txt": ("low: low\n"
                             "high: high -high/top | low\n"
                             "top: high/top | low high\n"
                             "texts low: low/res\n"
                             "texts top: low/res high/res\n"),
        "low/a.h": "",
        "low/a.cpp": '#include "low/a.h"\n#include "table.inc"\n#include "low/res/text_ids.h"\n',
        "low/table.inc": "",
        "low/res/strings/0409.txt": "",
        "high/res/strings/0409.txt": "",
        "high/b.h": '#include "low/a.h"\n',
        "high/top/c.cpp": '#include "high/b.h"\n#include "low/a.h"\n#include "high/res/text_ids.h"\n',
        "tests/t.cpp": '#include "high/top/c.cpp"\n#include "high/res/text_ids.h"\n',
    }
    breaches = [
        ("an include of a layer above", {"low/a.cpp": '#include "high/b.h"\n'}),
        ("an include of a layer that is not used", {"high/b.h": '#include "high/top/c.cpp"\n'}),
        ("a bare name", {"high/top/c.cpp": '#include "b.h"\n'}),
        ("a relative include", {"high/d.cpp": '#include "../low/a.h"\n'}),
        ("a source of no layer", {"other/e.cpp": ""}),
        ("the texts of a folder not among the layer's", {"high/f.cpp": '#include "low/res/text_ids.h"\n'}),
        ("a text folder that is not there", {"tools/layers.txt": "texts high: low/res other/res\n"}),
        ("a text folder of a layer not used", {"tools/layers.txt": "texts high: low/res high/top\n"}),
    ]
    return run_self_test(files, breaches, check)


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    sys.exit(check(os.path.abspath(top)))
