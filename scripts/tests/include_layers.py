#!/usr/bin/env python3
"""The include-layer check: every `#include "..."` of product code names a header of its own library
or of one below it, as the table (scripts/include_layers.txt) orders them.

    include_layers.py <source folder> [<table>]

Prints one line for each include that points up or sideways (file, line, the two libraries) and
exits 1 when there is one. A forwarding header (first line "// Forwarding header: ...") holds its
one include and nothing else, and no product file includes one: a file that does is told the
header's new place (scripts/rewrite_forwarded_includes.sh rewrites them all).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FORWARDER_MARK = "// Forwarding header:"
NOT_PRODUCT = {"tests", "bench", "fuzz", "TestSupport", "screenshots"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def read_table(path):
    """[(library, [prefixes], [below])] in the table's order."""
    entries = []
    known = set()
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            held, _, below = line.partition("<")
            words = held.split()
            if len(words) < 2:
                sys.exit(f"{path}:{number}: a library needs at least one folder")
            library, prefixes, below = words[0], [p.rstrip("/") for p in words[1:]], below.split()
            for lower in below:
                if lower not in known:
                    sys.exit(f"{path}:{number}: {library} builds on {lower}, which no earlier line names")
            known.add(library)
            entries.append((library, prefixes, below))
    return entries


def closure(entries):
    """library -> every library it may include, itself among them."""
    direct = {library: below for library, _, below in entries}
    allowed = {}
    for library, _, _ in entries:  # lowest first, so the lower closures are complete
        reach = {library}
        for lower in direct[library]:
            reach |= allowed[lower]
        allowed[library] = reach
    return allowed


def owner(path, prefixes):
    """The library of a path relative to the source folder, or None."""
    best, best_length = None, -1
    for prefix, library in prefixes:
        if (path == prefix or path.startswith(prefix + "/")) and len(prefix) > best_length:
            best, best_length = library, len(prefix)
    return best


def product_files(root, entries):
    tops = sorted({prefix.split("/", 1)[0] for _, prefixes, _ in entries for prefix in prefixes})
    for top in tops:
        start = os.path.join(root, top)
        if os.path.isfile(start):
            yield top
            continue
        for folder, subfolders, files in os.walk(start):
            subfolders[:] = sorted(d for d in subfolders if d not in NOT_PRODUCT and not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def read_lines(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
        return source.read().splitlines()


def forwarder_target(root, path, lines, faults):
    """The include of a forwarding header (None if the file is not one); faults for extra content."""
    if not lines or not lines[0].startswith(FORWARDER_MARK):
        return None
    includes = []
    for number, line in enumerate(lines[1:], 2):
        match = INCLUDE.match(line)
        if match:
            includes.append(match.group(1))
        elif line.strip() and line.strip() != "#pragma once" and not line.lstrip().startswith("//"):
            faults.append(f"{path}:{number}: a forwarding header holds its include and nothing else")
    if len(includes) != 1:
        faults.append(f"{path}:1: a forwarding header holds exactly one include (it has {len(includes)})")
        return includes[0] if includes else ""
    return includes[0]


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    root = argv[1]
    table = argv[2] if len(argv) > 2 else os.path.join(root, "scripts", "include_layers.txt")
    entries = read_table(table)
    allowed = closure(entries)
    prefixes = [(prefix, library) for library, held, _ in entries for prefix in held]

    files = list(product_files(root, entries))
    faults = []
    contents = {path: read_lines(root, path) for path in files}
    forwarders = {}
    for path in files:
        target = forwarder_target(root, path, contents[path], faults)
        if target is not None:
            forwarders[path] = target

    for path in files:
        if path in forwarders:
            continue
        library = owner(path, prefixes)
        folder = os.path.dirname(path)
        for number, line in enumerate(contents[path], 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            beside = os.path.normpath(os.path.join(folder, included)).replace(os.sep, "/")
            if os.path.isfile(os.path.join(root, beside)) and not os.path.isfile(os.path.join(root, included)):
                included = beside
            if included in forwarders:
                faults.append(f"{path}:{number}: includes the forwarding header \"{included}\"; "
                              f"include \"{forwarders[included]}\"")
                continue
            target = owner(included, prefixes)
            if target is None or target in allowed[library]:
                continue
            faults.append(f"{path}:{number}: {library} includes \"{included}\" of {target}, "
                          f"which is not below it")

    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the library order of {os.path.relpath(table, root)}")
        return 1
    print(f"{len(files)} product files include only their own library and those below it")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
