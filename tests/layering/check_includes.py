#!/usr/bin/env python3
"""Fails when an #include "..." in src/, or a link between the libraries of src/, points up the layers.

The order is main -> server -> logic -> dao -> util -> common, with model and pb beside: both may be used
by every layer above common and use nothing but common. common knows nothing of the election: its
libraries include only each other, and each only itself and what it links (COMMON below).

The links are checked as well because a library's include root carries only its own folder and the roots
of what it links (cmake/kiv.cmake): the compiler then refuses what the links do not allow, and this check
keeps the links themselves pointing down.

Usage: check_includes.py SRC_DIR. Prints one line per breach (file:line, the include or link, the rule)
and exits with status 1 when there is any.
"""

import os
import re
import sys

# Each library of common with what it may include: itself and the libraries it links, directly or not.
# A new library of common, or a new link between two, goes here first.
COMMON = {
    "common/base": {"common/base"},
    "common/json": {"common/json", "common/base"},
    "common/log": {"common/log", "common/json", "common/base"},
    "common/config": {"common/config", "common/log", "common/json", "common/base"},
    "common/db": {"common/db", "common/config", "common/log", "common/json", "common/base"},
    "common/ws": {"common/ws", "common/base"},
    "common/auth": {"common/auth", "common/base"},
}
CHAIN = ["main", "server", "logic", "dao", "util"]  # each may use what follows it, model, pb and common
BESIDE = ["model", "pb"]
ORDER = "main -> server -> logic -> dao -> util -> common, model and pb beside"
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".ipp", ".inc")


def allowed(layer):
    if layer in COMMON:
        return COMMON[layer]
    below = set(COMMON)
    if layer in BESIDE:
        return below | {layer}
    return below | set(BESIDE) | set(CHAIN[CHAIN.index(layer):])


def layer_of(rel):
    """The layer of a path relative to src/, or None when it belongs to none."""
    parts = rel.split("/")
    if parts[0] == "..":
        return None
    if len(parts) == 1:
        return "main"
    if parts[0] == "common":
        name = "/".join(parts[:2])
        return name if len(parts) > 2 and name in COMMON else None
    return parts[0] if parts[0] in CHAIN + BESIDE else None


def target_of(src, including_rel, include):
    """The layer an include names, resolved as the compiler would: beside the including file first."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including_rel), include))
    relative = include.startswith(("./", "../"))
    if not beside.startswith("..") and (relative or os.path.isfile(os.path.join(src, beside))):
        return layer_of(beside)
    if include.endswith(".pb.h") and "/" not in include:
        return "pb"  # generated from pb/*.proto into the build tree
    normal = os.path.normpath(include)
    if normal.startswith("..") or "/" not in normal:
        return None
    return layer_of(normal)


def rule(layer, verb):
    if layer in COMMON:
        return "%s may %s only %s (itself and the common libraries it links)" % (
            layer, verb, ", ".join(sorted(COMMON[layer])))
    if layer in BESIDE:
        return "%s may %s only itself and common (%s)" % (layer, verb, ORDER)
    return "%s may %s only what is below it (%s)" % (layer, verb, ORDER)


def check_includes(src):
    problems = []
    include_re = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), src)
            layer = layer_of(rel)
            with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
            where = os.path.join(src, rel)
            if layer is None:
                problems.append("%s: folder is in no layer: add it to %s (%s)" % (where, __file__, ORDER))
                continue
            for number, line in enumerate(lines, 1):
                m = include_re.match(line)
                if not m:
                    continue
                target = target_of(src, rel, m.group(1))
                if target is None:
                    problems.append('%s:%d: #include "%s" names no folder of src/ (outside headers take <...>)'
                                    % (where, number, m.group(1)))
                elif target not in allowed(layer):
                    problems.append('%s:%d: #include "%s" points to %s: %s'
                                    % (where, number, m.group(1), target, rule(layer, "include")))
    return problems


def cmake_calls(text, command):
    """(line, arguments) of every call of command in a CMake file, comments left out."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b%s\s*\(([^)]*)\)" % re.escape(command), text):
        yield text.count("\n", 0, m.start()) + 1, m.group(1).split()


def check_links(src):
    problems = []
    files = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        if "CMakeLists.txt" in filenames:
            path = os.path.join(dirpath, "CMakeLists.txt")
            with open(path, encoding="utf-8") as f:
                files.append((os.path.relpath(path, src), f.read()))
    layers = {}  # library or executable -> layer
    for rel, text in files:
        for _, args in cmake_calls(text, "kiv_library"):
            layers[args[0]] = layer_of(args[1] + "/x")
        for command in ("add_library", "add_executable"):
            for _, args in cmake_calls(text, command):
                if args and args[0] not in layers:
                    here = os.path.dirname(rel)
                    layers[args[0]] = layer_of(here + "/x") if here else "main"
    links = []  # (where, from, to)
    for rel, text in files:
        for line, args in cmake_calls(text, "kiv_library"):
            links += [("%s:%d" % (os.path.join(src, rel), line), args[0], dep) for dep in args[2:]]
        for line, args in cmake_calls(text, "target_link_libraries"):
            links += [("%s:%d" % (os.path.join(src, rel), line), args[0], dep) for dep in args[1:]]
    for where, name, dep in links:
        if dep not in layers:
            continue  # an outside library, or a keyword such as PUBLIC
        layer, target = layers.get(name), layers[dep]
        if layer is None or target is None:
            problems.append("%s: %s links %s: one of them is in no layer (%s)" % (where, name, dep, ORDER))
        elif target not in allowed(layer):
            problems.append("%s: %s links %s, which is %s: %s" % (where, name, dep, target, rule(layer, "link")))
    return problems


def main(argv):
    if len(argv) != 2:
        print("usage: %s SRC_DIR" % argv[0], file=sys.stderr)
        return 2
    src = argv[1]
    problems = check_includes(src) + check_links(src)
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) or link(s) point up the layers" % len(problems))
        return 1
    print("includes and links of %s point down the layers" % src)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
