#!/usr/bin/env python3
"""Checks what the build installs and packages.

  --check install   cmake --install into a DESTDIR gives exactly the three
                    programs, their gzip-compressed man pages, the bash
                    completions, the changelog and the copyright file, each
                    works from there, the completions complete, and the
                    uninstall script removes every installed file again
  --check deb       cpack -G DEB builds a package named quarn-deep-repair with
                    those files under /usr, the configured maintainer and
                    runtime dependencies on lzlib and libcrypto, leaves the
                    install manifest of cmake --install alone, has hardened
                    programs in a release build, and lintian (when installed)
                    finds nothing to say (skipped without dpkg-shlibdeps)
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
    "usr/share/bash-completion/completions/quarn_inspect",
    "usr/share/bash-completion/completions/quarn_write",
    "usr/share/doc/quarn-deep-repair/changelog.gz",
    "usr/share/doc/quarn-deep-repair/copyright",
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


def complete(script, program, words, cwd, path):
    """COMPREPLY of the completion function for the words typed so far; the
    cursor is on the last word, or on the one marked with a leading '|'."""
    marked = [i for i, w in enumerate(words) if w.startswith("|")]
    cursor = marked[0] + 1 if marked else len(words)
    words = [w[1:] if w.startswith("|") else w for w in words]
    code = (
        'source "$1"; shift; COMP_CWORD=$1; shift; COMP_WORDS=("$@"); '
        "_%s; printf '%%s\\n' \"${COMPREPLY[@]}\"" % program)
    env = dict(os.environ, PATH=path + os.pathsep + os.environ.get("PATH", ""))
    r = run(["bash", "-c", code, "bash", script, str(cursor), program] + words, cwd=cwd, env=env)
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


# (program, words typed (the cursor on the last or on the one marked '|'),
# expected completions), in a folder holding a.kodr
# (entries data/one.bin, data/two.bin, notes.txt and the folder data),
# b.qurn, notes.txt and the folder out.
COMPLETIONS = [
    ("quarn_deep_repair", ["-l", ""], ["0", "1", "2", "3"]),
    ("quarn_deep_repair", ["-v", "-l", "2"], ["2"]),
    ("quarn_deep_repair", ["-o", ""], ["out"]),
    ("quarn_deep_repair", ["-l", "3", ""], ["a.kodr", "b.qurn", "out"]),
    ("quarn_deep_repair", ["n"], ["notes.txt"]),  # no archive matches: any file
    ("quarn_deep_repair", ["--e"], ["--entry"]),
    ("quarn_deep_repair", ["--time-budget", ""], []),
    # entry names from the archive given before or after, files only
    ("quarn_deep_repair", ["a.kodr", "--entry", ""], ["data/one.bin", "data/two.bin", "notes.txt"]),
    ("quarn_deep_repair", ["-o", "b.qurn", "--entry", "data/t"], []),  # -o's value is no archive
    ("quarn_deep_repair", ["-o", "out", "--entry", "data/t"], []),  # no archive at all
    ("quarn_deep_repair", ["--entry", "|data/t", "a.kodr"], ["data/two.bin"]),
    ("quarn_inspect", ["--s"], ["--salvage"]),
    ("quarn_inspect", ["--salvage", ""], ["out"]),
    ("quarn_inspect", ["-l", ""], ["0", "1", "2", "3", "4"]),
    ("quarn_inspect", ["--json", ""], ["a.kodr", "b.qurn", "out"]),
    ("quarn_inspect", ["--format", ""], ["kodr", "qurn"]),
    ("quarn_inspect", ["--d"], ["--damaged-only"]),
    ("quarn_inspect", ["--bad-map", "n"], ["notes.txt"]),
    ("quarn_write", ["--rs", ""], ["0", "1", "2", "3", "4"]),
    ("quarn_write", ["--bch", "8"], ["8", "80", "81", "82"]),
    ("quarn_write", ["out.kodr", "--entry", "x", "--file", "n"], ["notes.txt"]),
    ("quarn_write", ["--list"], ["--list-codes"]),
    ("quarn_write", ["--v"], ["--version"]),
    ("quarn_write", ["--header"], ["--header-damage"]),
    ("quarn_write", ["--entry", ""], []),
]


def check_completion(root):
    bindir = os.path.join(root, "usr/bin")
    completions = os.path.join(root, "usr/share/bash-completion/completions")
    with tempfile.TemporaryDirectory() as d:
        open(os.path.join(d, "notes.txt"), "w").close()
        os.mkdir(os.path.join(d, "out"))
        run([os.path.join(bindir, "quarn_write"), "--kodr", "a.kodr", "--dir", "data",
             "--entry", "data/one.bin", "--text", "1", "--entry", "data/two.bin", "--text", "2",
             "--entry", "notes.txt", "--text", "n"], cwd=d)
        run([os.path.join(bindir, "quarn_write"), "b.qurn", "--entry", "b", "--text", "b"], cwd=d)
        for program, words, want in COMPLETIONS:
            got = complete(os.path.join(completions, program), program, words, d, bindir)
            if got != want:
                raise CheckFailure("completion of %s %r: %r, expected %r" %
                                   (program, words, got, want))


def check_uninstall(opts, dest, manifest):
    uninstall = os.path.join(opts.source, "dist/uninstall.cmake")
    run([opts.cmake, "-DMANIFEST=" + manifest, "-P", uninstall], env=dict(os.environ, DESTDIR=dest))
    left = files_below(dest)
    if left:
        raise CheckFailure("after uninstall these are left:\n  %s" % "\n  ".join(left))
    if os.path.exists(os.path.join(dest, "usr/share/doc/quarn-deep-repair")):
        raise CheckFailure("uninstall left the empty usr/share/doc/quarn-deep-repair")


# cpack installs the default component into install_manifest_Unspecified.txt;
# the checks do the same, so that the install_manifest.txt of a real
# cmake --install, which the uninstall target reads, is never touched.
COMPONENT = "Unspecified"


def check_install(opts):
    with tempfile.TemporaryDirectory() as dest:
        run([opts.cmake, "--install", opts.build, "--prefix", "/usr", "--component", COMPONENT],
            env=dict(os.environ, DESTDIR=dest))
        check_tree(dest, opts)
        check_completion(dest)
        check_uninstall(opts, dest, os.path.join(opts.build, "install_manifest_%s.txt" % COMPONENT))


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    return None


def hardened_release(opts):
    """The build is the kind that is packaged: Release, hardened, no sanitizers."""
    return (cache_value(opts.build, "CMAKE_BUILD_TYPE") == "Release"
            and cache_value(opts.build, "QDR_SANITIZE") != "ON"
            and cache_value(opts.build, "QDR_HARDEN") != "OFF")


def check_hardening(root):
    """Bind-now and fortified calls in the programs."""
    for program in (p for p in INSTALLED if p.startswith("usr/bin/")):
        path = os.path.join(root, program)
        dynamic = run(["readelf", "-d", "-W", path]).stdout.decode()
        if not re.search(r"\bBIND_NOW\b|Flags:.*\bNOW\b", dynamic):
            raise CheckFailure("%s is not linked with -z now" % program)
        symbols = run(["readelf", "--dyn-syms", "-W", path]).stdout.decode()
        if not re.search(r"\b__\w+_chk\b", symbols):
            raise CheckFailure("%s calls no fortified function (_FORTIFY_SOURCE off?)" % program)


def check_lintian(deb):
    if shutil.which("lintian") is None:
        print("lintian is not installed: the package was not checked with it")
        return
    r = subprocess.run(["lintian", "--display-info", "--pedantic", deb], capture_output=True)
    hints = [l for l in r.stdout.decode(errors="replace").split("\n") if re.match(r"^[A-Z]: ", l)]
    if hints or r.returncode != 0:
        raise CheckFailure("lintian (status %d):\n%s%s" % (r.returncode, "\n".join(hints),
                                                        r.stderr.decode(errors="replace")))


def check_deb(opts):
    missing = [p for p in ("dpkg-deb", "dpkg-shlibdeps", "file") if shutil.which(p) is None]
    if missing:
        print("skipping: %s not installed (not a Debian system?)" % ", ".join(missing))
        return 77
    maintainer = cache_value(opts.build, "QDR_DEB_MAINTAINER")
    if not maintainer:
        print("skipping: no package maintainer known (configure -DQDR_DEB_MAINTAINER=... or "
              "set DEBFULLNAME and DEBEMAIL)")
        return 77
    manifest = os.path.join(opts.build, "install_manifest.txt")
    before = open(manifest, "rb").read() if os.path.exists(manifest) else None
    with tempfile.TemporaryDirectory() as d:
        run([opts.cpack, "-G", "DEB", "--config", os.path.join(opts.build, "CPackConfig.cmake"),
             "-B", d])
        debs = [n for n in os.listdir(d) if n.endswith(".deb")]
        if len(debs) != 1:
            raise CheckFailure("cpack made %r" % debs)
        deb = os.path.join(d, debs[0])
        after = open(manifest, "rb").read() if os.path.exists(manifest) else None
        if after != before:
            raise CheckFailure("cpack changed %s, which the uninstall target reads" % manifest)
        fields = {f: run(["dpkg-deb", "-f", deb, f]).stdout.decode().strip()
                  for f in ("Package", "Depends", "Section", "Maintainer")}
        if fields["Maintainer"] != maintainer:
            raise CheckFailure("Maintainer %r, configured %r" % (fields["Maintainer"], maintainer))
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
        if hardened_release(opts):
            check_hardening(root)
            check_lintian(deb)
        else:
            print("not a hardened Release build: hardening and lintian not checked")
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
