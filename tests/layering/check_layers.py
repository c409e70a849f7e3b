#!/usr/bin/env python3
"""Fails when a source file includes a header from a folder it may not use.

Every #include line of every .h, .cpp and .cc file under the source root is
resolved to a file of the tree (next to the including file first, then from
the root, then from tests/, as the build's include paths do). The edge from
the including file's top folder to the included file's top folder must be in
ALLOWED. The link lists of the qdr_subsystem() calls in the folders'
CMakeLists.txt are held to the same table.

    check_layers.py --root DIR     check the tree at DIR
    check_layers.py --self-test    check the checker on small made-up trees
"""

import argparse
import os
import re
import sys
import tempfile

# What each library folder may include besides itself, lowest first:
# cli -> driver -> {archive, repair} -> {payload, bch} -> accel -> base.
# A folder may reach past its direct neighbours to lower ones, except cli,
# which goes through the driver only. inspect/ sits beside cli/ and may use
# the driver, the formats and the engine directly.
_BELOW_ENGINE = ["payload", "bch", "accel", "base"]
ALLOWED = {
    "base": [],
    "accel": ["base"],
    "payload": ["accel", "base"],
    "bch": ["accel", "base"],
    "archive": _BELOW_ENGINE,
    "repair": _BELOW_ENGINE,
    "driver": ["archive", "repair"] + _BELOW_ENGINE,
    "cli": ["driver", "base"],
    "inspect": ["driver", "archive", "repair"] + _BELOW_ENGINE,
}
# Headers a folder may not include although their folder is below it: the
# codec reports progress through the deadline callback its caller passes in,
# never by calling the user interface itself.
FORBIDDEN = {
    "bch": ["base/progress.h"],
}
# Programs and test code built on top of every library.
ABOVE_ALL = {"tools", "tests", "bench"}

# Only archive/ reads file and entry headers and chooses a format: every other
# library goes through detect_format, EntryFormat's scan and the entry walk.
HEADER_OWNER = "archive"
HEADER_USE_RE = re.compile(
    r"\b(?:kodr|qurn)_(?:read_entry_header|read_file_header|scan_index)\b"
    r"|\bk(?:Kodr|Qurn)(?:Magic|Format)\b|\bformat_for_magic\b|\bread_entry\s*\(")

SOURCE_SUFFIXES = (".h", ".cpp", ".cc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SUBSYSTEM_RE = re.compile(r"qdr_subsystem\(\s*(\w+)([^)]*)\)")


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        if os.path.samefile(dirpath, root):  # build trees and hidden folders are not sources
            dirnames[:] = [d for d in dirnames if not d.startswith(".") and not d.startswith("build")]
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def top_folder(root, path):
    rel = os.path.relpath(path, root)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else ""


def resolve(root, including, target, quoted):
    bases = [os.path.dirname(including)] if quoted else []
    bases += [root, os.path.join(root, "tests")]
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(candidate):
            return candidate
    return None


def include_violations(root):
    problems = []
    for path in source_files(root):
        src = top_folder(root, path)
        rel = os.path.relpath(path, root)
        if src not in ALLOWED and src not in ABOVE_ALL:
            problems.append(f"{rel}: folder '{src}' has no place in the layer table")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                quoted = m.group(1) == '"'
                target = resolve(root, path, m.group(2), quoted)
                if target is None:
                    if quoted:
                        problems.append(f"{rel}:{number}: \"{m.group(2)}\" is not a file of the tree")
                    continue  # a system header
                dst = top_folder(root, target)
                shown = os.path.relpath(target, root)
                if shown.replace(os.sep, "/") in FORBIDDEN.get(src, []):
                    problems.append(f"{rel}:{number}: {src}/ may not include {shown}")
                    continue
                if src in ABOVE_ALL or dst == src or dst in ALLOWED.get(src, []):
                    continue
                problems.append(f"{rel}:{number}: {src}/ may not include {os.path.relpath(target, root)}")
    return problems


def header_violations(root):
    problems = []
    for path in source_files(root):
        src = top_folder(root, path)
        if src == HEADER_OWNER or src in ABOVE_ALL or src not in ALLOWED:
            continue
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = HEADER_USE_RE.search(line.split("//", 1)[0])
                if m:
                    problems.append(f"{rel}:{number}: only archive/ reads headers or chooses a "
                                    f"format ({m.group(0).strip()})")
    return sorted(problems)


def link_violations(root):
    problems = []
    for folder in sorted(ALLOWED):
        cmake = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        for m in SUBSYSTEM_RE.finditer(text):
            for dep in m.group(2).split():
                if not dep.startswith("qdr_"):
                    continue  # third-party libraries
                dst = dep[len("qdr_"):]
                if dst != m.group(1) and dst not in ALLOWED.get(m.group(1), []):
                    problems.append(f"{folder}/CMakeLists.txt: qdr_{m.group(1)} may not link {dep}")
    return problems


def check(root):
    return include_violations(root) + header_violations(root) + link_violations(root)


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    """Each made-up tree must give exactly the expected complaints."""
    clean = {
        "base/clock.h": "#pragma once\n",
        "bch/bch.h": '#include <cstdint>\n#include "base/clock.h"\n',
        "bch/chase.cpp": '#include "bch/bch.h"\n#include "chase.h"\n',
        "bch/chase.h": "#pragma once\n",
        "repair/repair.h": '#include "bch/bch.h"\n',
        "driver/driver.h": '#include "repair/repair.h"\n',
        "cli/cli.cpp": '#include "driver/driver.h"\n',
        "tests/archive/temp_files.h": '#include "driver/driver.h"\n',
        "tests/repair/engine_test.cpp": '#include "archive/temp_files.h"\n#include "repair/repair.h"\n',
        "bch/CMakeLists.txt": "qdr_subsystem(bch qdr_accel qdr_base lzlib::lz)\n",
    }
    cases = [
        ("clean tree", {}, []),
        ("upward include", {"bch/decoder.cpp": '#include "repair/repair.h"\n'},
         ["bch/decoder.cpp:1: bch/ may not include repair/repair.h"]),
        ("sideways include", {"repair/levels.cpp": '\n#  include "archive/archive.h"\n',
                              "archive/archive.h": "#pragma once\n"},
         ["repair/levels.cpp:2: repair/ may not include archive/archive.h"]),
        ("cli past the driver", {"cli/main.cpp": '#include "repair/repair.h"\n'},
         ["cli/main.cpp:1: cli/ may not include repair/repair.h"]),
        ("angle brackets count too", {"base/alloc.h": "#include <bch/bch.h>\n"},
         ["base/alloc.h:1: base/ may not include bch/bch.h"]),
        ("unknown folder", {"misc/x.cpp": "\n"}, ["misc/x.cpp: folder 'misc' has no place in the layer table"]),
        ("missing header", {"bch/x.cpp": '#include "bch/nothere.h"\n'},
         ['bch/x.cpp:1: "bch/nothere.h" is not a file of the tree']),
        ("codec calls the progress line", {"base/progress.h": "#pragma once\n",
                                           "bch/chase.h": '#include "base/progress.h"\n'},
         ["bch/chase.h:1: bch/ may not include base/progress.h"]),
        ("upward link", {"accel/CMakeLists.txt": "qdr_subsystem(accel qdr_base\n  qdr_bch)\n"},
         ["accel/CMakeLists.txt: qdr_accel may not link qdr_bch"]),
        ("header read outside archive/",
         {"driver/pass.cpp": "int f(FILE* a, EntryHeader& h) {\n  return qurn_read_entry_header(a, h);\n}\n",
          "inspect/run.cpp": "// kKodrMagic is named in a comment only\nbool k(uint32_t m) { return m == kKodrMagic; }\n",
          "driver/walk.cpp": "int g(const EntryFormat& f) { return f.read_entry (nullptr, h); }\n",
          "archive/walk.cpp": "int w() { return kQurnFormat.read_entry(f, h); }\n",
          "tests/x_test.cpp": "int t() { return kodr_read_file_header(f, 0, 0); }\n"},
         ["driver/pass.cpp:2: only archive/ reads headers or chooses a format (qurn_read_entry_header)",
          "driver/walk.cpp:1: only archive/ reads headers or chooses a format (read_entry ()",
          "inspect/run.cpp:2: only archive/ reads headers or chooses a format (kKodrMagic)"]),
    ]
    failures = 0
    for name, extra, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in {**clean, **extra}.items():
                write(root, rel, text)
            write(root, "build/junk.cpp", '#include "nothing.h"\n')  # build trees are skipped
            got = check(root)
        if got != expected:
            failures += 1
            print(f"self-test '{name}': expected {expected}, got {got}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return 1 if self_test() else 0
    if not args.root:
        parser.error("--root or --self-test is required")
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
