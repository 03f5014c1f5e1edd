#!/usr/bin/env python3
"""Makes the text-id header of a resource folder from its names file.

Each resource folder with string tables names its texts in ids.txt beside
strings/: a line "namespace <Name>" and one line "<Name> = <id>" a text
('#' starts a comment line). The header <output> then holds

    namespace AdminText {
    inline constexpr uint32_t kQuestion = 1006;
    }

and code includes it as "<folder>/text_ids.h" (tools/layers.txt says which
layer may include which). The header is not written, and the build fails,
when a named id is not in the English table (strings/0409.txt), an English
text has no name, or a name or an id is given twice.

    text_ids.py TOP FOLDER OUTPUT
"""
import os
import re
import sys

NAMES = "ids.txt"
ENGLISH = "0409.txt"
NAMESPACE = re.compile(r"^namespace\s+([A-Z][A-Za-z0-9]*)$")
NAME = re.compile(r"^([A-Z][A-Za-z0-9]*)\s*=\s*([0-9]+)$")
TEXT = re.compile(r"^([0-9]+)=(.*)$")
ESCAPE = re.compile(r"\\(.)")
UNESCAPED = {"n": "\n", "t": "\t", "\\": "\\"}


def read_table(path):
    """The texts of a string table by id, escapes undone (as rescomp reads
    them); lines it would refuse are left to rescomp."""
    texts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n").rstrip("\r")
            m = TEXT.match(line)
            if m and not line.startswith("#"):
                texts[int(m.group(1))] = ESCAPE.sub(lambda e: UNESCAPED.get(e.group(1), e.group(0)), m.group(2))
    return texts


def read_names(path, shown):
    """(namespace, [(name, id, line number)], problems) of a names file;
    the problems call it shown."""
    namespace, names, problems = None, [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{shown}:{number}"
            m = NAMESPACE.match(line)
            if m:
                if namespace is not None:
                    problems.append(f"{where}: a second namespace line")
                namespace = m.group(1)
                continue
            m = NAME.match(line)
            if not m:
                problems.append(f"{where}: not 'Name = id' (a name starts with a capital letter)")
                continue
            names.append((m.group(1), int(m.group(2)), number))
    if namespace is None:
        problems.append(f"{shown}: no 'namespace <Name>' line")
    return namespace, names, problems


def folder_problems(top, folder):
    """What is wrong with a folder's names against its English table, and
    (namespace, names) for the header."""
    root = os.path.join(top, folder)
    names_path = os.path.join(root, NAMES)
    english_path = os.path.join(root, "strings", ENGLISH)
    if not os.path.isfile(english_path):
        return [f"{folder}: no English table strings/{ENGLISH}"], None, []
    if not os.path.isfile(names_path):
        return [f"{folder}: string tables without a names file {NAMES} (one 'Name = id' line a text)"], None, []
    namespace, names, problems = read_names(names_path, f"{folder}/{NAMES}")
    english = read_table(english_path)
    seen_names, seen_ids = {}, {}
    for name, id_, number in names:
        where = f"{folder}/{NAMES}:{number}"
        if name in seen_names:
            problems.append(f"{where}: the name {name} is given twice (line {seen_names[name]})")
        if id_ in seen_ids:
            problems.append(f"{where}: the id {id_} is named twice (line {seen_ids[id_]})")
        seen_names.setdefault(name, number)
        seen_ids.setdefault(id_, number)
        if id_ not in english:
            problems.append(f"{where}: {name} = {id_}, but text {id_} is not in strings/{ENGLISH}")
    for id_ in sorted(english):
        if id_ not in seen_ids:
            problems.append(f"{folder}/strings/{ENGLISH}: text {id_} has no name in {NAMES}")
    return problems, namespace, names


def header(folder, namespace, names):
    lines = [f"// The ids of the texts of {folder}/strings, from {folder}/{NAMES}.",
             "// Made by tools/text_ids.py at build time; edit the names file instead.",
             "#pragma once", "", "#include <cstdint>", "", f"namespace {namespace} {{", ""]
    lines += [f"inline constexpr uint32_t k{name} = {id_};" for name, id_, _ in names]
    lines += ["", f"}}  // namespace {namespace}", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    top, folder, output = argv
    problems, namespace, names = folder_problems(top, folder)
    if problems:
        for problem in problems:
            print(f"text_ids: {problem}", file=sys.stderr)
        return 1
    text = header(folder, namespace, names)
    # Rewritten only when it changes, so a new text alone rebuilds nothing.
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(output + ".tmp", output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
