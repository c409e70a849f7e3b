#!/usr/bin/env python3
"""Checks what the build installs and packages.

  --check install   cmake --install into a DESTDIR gives exactly the three
                    programs, their gzip-compressed man pages and the bash
                    completion, and each of them works from there
  --check deb       cpack -G DEB builds a package named quarn-deep-repair with
                    those files under /usr and runtime dependencies on lzlib
                    and libcrypto (skipped without dpkg-shlibdeps)
  --check alone     the project configures with the tests and benchmarks
                    switched off although GoogleTest and Google Benchmark are
                    made unfindable

Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

INSTALLED = [
    "usr/bin/quarn_deep_repair",
    "usr/bin/quarn_inspect",
    "usr/bin/quarn_write",
    "usr/share/bash-completion/completions/quarn_deep_repair",
    "usr/share/man/man1/quarn_deep_repair.1.gz",
    "usr/share/man/man1/quarn_inspect.1.gz",
    "usr/share/man/man1/quarn_write.1.gz",
]


class CheckFailure(Exception):
    pass


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, **kw)
    if r.returncode != 0:
        raise CheckFailure("%s: status %d\n%s%s" % (" ".join(cmd), r.returncode,
                           r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")))
    return r


def files_below(root):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return sorted(out)


def complete(script, words, cwd):
    """COMPREPLY of the completion function for the words typed so far."""
    program = (
        'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
        "_quarn_deep_repair; printf '%s\\n' \"${COMPREPLY[@]}\"")
    r = run(["bash", "-c", program, "bash", script, "quarn_deep_repair"] + words, cwd=cwd)
    return sorted(x for x in r.stdout.decode().split("\n") if x)


def check_tree(root, opts):
    got = files_below(root)
    if got != INSTALLED:
        raise CheckFailure("installed files:\n  %s\nexpected:\n  %s" %
                           ("\n  ".join(got), "\n  ".join(INSTALLED)))
    for program in (p for p in INSTALLED if p.startswith("usr/bin/")):
        if not os.access(os.path.join(root, program), os.X_OK):
            raise CheckFailure("%s is not executable" % program)
    tool = os.path.join(root, "usr/bin/quarn_deep_repair")
    r = subprocess.run([tool, "-h"], capture_output=True)
    if r.returncode != 0 or not r.stderr.startswith(b"Usage: quarn_deep_repair [-l max-level"):
        raise CheckFailure("installed tool -h: status %d, %r" % (r.returncode, r.stderr[:80]))
    r = subprocess.run([os.path.join(root, "usr/bin/quarn_write"), "--help"], capture_output=True)
    if r.returncode != 0 or not r.stdout.startswith(b"Usage: quarn_write"):
        raise CheckFailure("installed quarn_write --help: status %d" % r.returncode)
    for page in ("quarn_deep_repair.1", "quarn_inspect.1", "quarn_write.1"):
        with gzip.open(os.path.join(root, "usr/share/man/man1", page + ".gz")) as f:
            if f.read() != open(os.path.join(opts.source, "doc", page), "rb").read():
                raise CheckFailure("installed %s differs from doc/%s" % (page, page))


def check_completion(script):
    with tempfile.TemporaryDirectory() as d:
        for name in ("a.kodr", "b.qurn", "notes.txt"):
            open(os.path.join(d, name), "w").close()
        os.mkdir(os.path.join(d, "out"))
        cases = [
            (["-l", ""], ["0", "1", "2", "3"]),
            (["-v", "-l", "2"], ["2"]),
            (["-o", ""], ["out"]),
            (["-l", "3", ""], ["a.kodr", "b.qurn", "out"]),
            (["n"], ["notes.txt"]),  # no archive matches: any file
            (["--e"], ["--entry"]),
            (["--time-budget", ""], []),
        ]
        for words, want in cases:
            got = complete(script, words, d)
            if got != want:
                raise CheckFailure("completion of %r: %r, expected %r" % (words, got, want))


def check_install(opts):
    with tempfile.TemporaryDirectory() as dest:
        run([opts.cmake, "--install", opts.build, "--prefix", "/usr"],
            env=dict(os.environ, DESTDIR=dest))
        check_tree(dest, opts)
        check_completion(os.path.join(dest, "usr/share/bash-completion/completions/quarn_deep_repair"))


def check_deb(opts):
    missing = [p for p in ("dpkg-deb", "dpkg-shlibdeps", "file") if shutil.which(p) is None]
    if missing:
        print("skipping: %s not installed (not a Debian system?)" % ", ".join(missing))
        return 77
    with tempfile.TemporaryDirectory() as d:
        run([opts.cpack, "-G", "DEB", "--config", os.path.join(opts.build, "CPackConfig.cmake"),
             "-B", d])
        debs = [n for n in os.listdir(d) if n.endswith(".deb")]
        if len(debs) != 1:
            raise CheckFailure("cpack made %r" % debs)
        deb = os.path.join(d, debs[0])
        fields = {f: run(["dpkg-deb", "-f", deb, f]).stdout.decode().strip()
                  for f in ("Package", "Depends", "Section")}
        if fields["Package"] != "quarn-deep-repair" or fields["Section"] != "utils":
            raise CheckFailure("package fields %r" % fields)
        depends = [re.sub(r"\s*\(.*\)", "", x.strip()) for x in fields["Depends"].split(",")]
        if not any(re.fullmatch(r"liblz\d+", x) for x in depends):
            raise CheckFailure("Depends %r lacks lzlib" % fields["Depends"])
        if not any(re.fullmatch(r"libssl\d+(t64)?", x) for x in depends):
            raise CheckFailure("Depends %r lacks libcrypto (libssl)" % fields["Depends"])
        root = os.path.join(d, "root")
        run(["dpkg-deb", "-x", deb, root])
        check_tree(root, opts)
    return 0


def check_alone(opts):
    with tempfile.TemporaryDirectory() as d:
        run([opts.cmake, "-S", opts.source, "-B", d, "-G", "Unix Makefiles", "-DQDR_BUILD_TESTS=OFF",
             "-DQDR_BUILD_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
             "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"])
        r = run([opts.cmake, "--build", d, "--target", "help"])
        targets = r.stdout.decode()
        for want in ("quarn_deep_repair", "quarn_write"):
            if not re.search(r"^\.\.\. %s$" % want, targets, re.M):
                raise CheckFailure("target %s missing" % want)
        if re.search(r"^\.\.\. (test_|bench_)", targets, re.M):
            raise CheckFailure("test or bench targets configured although switched off")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", choices=["install", "deb", "alone"], required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--cpack", default="cpack")
    opts = ap.parse_args()
    try:
        rc = {"install": check_install, "deb": check_deb, "alone": check_alone}[opts.check](opts)
    except CheckFailure as e:
        print("FAIL: %s" % e)
        return 1
    if rc:
        return rc
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
