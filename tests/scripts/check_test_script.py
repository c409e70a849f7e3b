#!/usr/bin/env python3
"""Checks that scripts/test.sh runs only tests it has just built.

A build folder configured for the tool alone (tests and benchmarks off, as the
README's first set-up does) is handed to scripts/test.sh, plain and with
--sanitize. cmake and ctest are wrapped: the configure step runs for real, the
build step is only recorded (building the whole tree twice would take minutes)
and ctest is only recorded. The script must configure the folder with the
tests on and the mode's own settings, and call the build before ctest, with
ctest told to fail when it finds no tests.

Exit status: 0 passed, 1 failed.
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

# mode argument -> cache entries the script must leave in the folder
MODES = [
    ([], {"QDR_BUILD_TESTS": "ON", "QDR_SANITIZE": "OFF", "QDR_BUILD_BENCH": "ON",
          "CMAKE_BUILD_TYPE": "Release"}),
    (["--sanitize"], {"QDR_BUILD_TESTS": "ON", "QDR_SANITIZE": "ON", "QDR_BUILD_BENCH": "OFF",
                      "CMAKE_BUILD_TYPE": "RelWithDebInfo"}),
]


class CheckFailure(Exception):
    pass


def write_shim(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def cache_entries(build):
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(2)
    return entries


def check_mode(opts, mode, want):
    with tempfile.TemporaryDirectory() as d:
        build = os.path.join(d, "build")
        r = subprocess.run([opts.cmake, "-S", opts.source, "-B", build, "-DQDR_BUILD_TESTS=OFF",
                            "-DQDR_BUILD_BENCH=OFF"], capture_output=True)
        if r.returncode != 0:
            raise CheckFailure("tool-only configure failed:\n%s" % r.stderr.decode())
        # The guard the script relies on: such a folder fails ctest --no-tests=error.
        r = subprocess.run([opts.ctest, "--test-dir", build, "--no-tests=error"],
                           capture_output=True)
        if r.returncode == 0:
            raise CheckFailure("ctest --no-tests=error passed on a folder without tests")

        shims = os.path.join(d, "bin")
        os.mkdir(shims)
        log = os.path.join(d, "calls.log")
        write_shim(os.path.join(shims, "cmake"),
                   'echo "cmake $*" >>"%s"\n'
                   'case " $* " in *" --build "*) exit 0 ;; esac\n'
                   'exec "%s" "$@"\n' % (log, opts.cmake))
        write_shim(os.path.join(shims, "ctest"), 'echo "ctest $*" >>"%s"\n' % log)
        env = dict(os.environ, QDR_BUILD_DIR=build, QDR_JOBS="1",
                   PATH=shims + os.pathsep + os.environ.get("PATH", ""))
        r = subprocess.run([os.path.join(opts.source, "scripts/test.sh")] + mode, env=env,
                           capture_output=True)
        if r.returncode != 0:
            raise CheckFailure("test.sh %s: status %d\n%s" % (" ".join(mode), r.returncode,
                                                             r.stderr.decode()))
        calls = open(log).read().splitlines()
        kinds = ["build" if " --build " in c + " " else c.split()[0] for c in calls]
        if kinds != ["cmake", "build", "ctest"]:
            raise CheckFailure("test.sh %s called, in order:\n  %s" % (" ".join(mode),
                                                                    "\n  ".join(calls)))
        if "--no-tests=error" not in calls[2].split():
            raise CheckFailure("ctest called without --no-tests=error: %s" % calls[2])
        got = cache_entries(build)
        wrong = {k: got.get(k) for k, v in want.items() if got.get(k) != v}
        if wrong:
            raise CheckFailure("test.sh %s left the cache with %r, wanted %r" %
                               (" ".join(mode), wrong, want))
        testfile = os.path.join(build, "tests", "CTestTestfile.cmake")
        if not os.path.exists(testfile) or "test_e2e" not in open(testfile).read():
            raise CheckFailure("test.sh %s did not configure the test programs" % " ".join(mode))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--ctest", default="ctest")
    opts = ap.parse_args()
    # The wrappers call the real programs by their full paths.
    opts.cmake = shutil.which(opts.cmake)
    opts.ctest = shutil.which(opts.ctest)
    try:
        for mode, want in MODES:
            check_mode(opts, mode, want)
    except CheckFailure as e:
        print("FAIL: %s" % e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
