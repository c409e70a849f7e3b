#!/usr/bin/env python3
"""Checks that every test ctest lists has a readable name.

A parameterised GoogleTest case without a name generator is listed by its
index with a dump of its parameter's bytes ("GetParam() = 120-byte object
<70-5D ...>"). Every name must be free of such comments and of a bare index
as its last part, and short enough to read on one line.

Exit status: 0 passed, 1 failed.
"""

import argparse
import re
import subprocess
import sys

MAX_NAME = 110


def problems(name):
    found = []
    if "#" in name or "GetParam" in name:
        found.append("parameter dump")
    if re.search(r"/\d+$", name):
        found.append("bare index")
    if len(name) > MAX_NAME:
        found.append("%d characters" % len(name))
    return found


def self_test():
    cases = [
        ("Cases/CliRefused.ExitsWithUsageError/no_archive", []),
        ("AllIds/EveryCode.OneErrorTooMany/7", ["bare index"]),
        ("Modes/DriverMode.X/mode0_umask027  # GetParam() = 12-byte object <00-00>",
         ["parameter dump"]),
        ("A." + "x" * MAX_NAME, ["%d characters" % (MAX_NAME + 2)]),
    ]
    for name, want in cases:
        if problems(name) != want:
            print("FAIL: self-test %r: %r, expected %r" % (name, problems(name), want))
            return 1
    print("ok")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--ctest", default="ctest")
    ap.add_argument("--self-test", action="store_true")
    opts = ap.parse_args()
    if opts.self_test:
        return self_test()
    r = subprocess.run([opts.ctest, "--test-dir", opts.build, "-N"], capture_output=True,
                       text=True, check=True)
    names = [m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+: (.*)$", r.stdout, re.M)]
    if not names:
        print("FAIL: ctest -N listed no tests")
        return 1
    bad = [(n, problems(n)) for n in names if problems(n)]
    for n, why in bad:
        print("FAIL: %s (%s)" % (n, ", ".join(why)))
    if bad:
        return 1
    print("ok: %d test names" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
