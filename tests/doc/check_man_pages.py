#!/usr/bin/env python3
"""Holds the man pages to the programs they describe.

  --check synopsis  the SYNOPSIS of quarn_deep_repair.1, with its roff escapes
                    resolved, is byte for byte the usage text that -h prints
  --check options   the options the OPTIONS section describes are the options
                    the program's --help names (-h and --help aside, which
                    every page must describe)
  --check status    every exit status the sources can produce has an entry in
                    the page's EXIT STATUS section, and every entry there is
                    produced somewhere
  --check render    man -l renders each page without a warning

Exit status: 0 passed, 1 failed, 77 skipped (man is not installed).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# The roff escapes the pages may use in text that must match program output.
ESCAPES = {
    "-": "-", "e": "\\", "\\": "\\", "&": "", "(aq": "'", "(lq": "\u201c", "(rq": "\u201d",
    "fB": "", "fI": "", "fR": "", "fP": "",
}
ESCAPE = re.compile(r"\\(\(..|f.|.)")


class CheckFailure(Exception):
    pass


def unescape(line):
    def one(m):
        code = m.group(1)
        if code not in ESCAPES:
            raise CheckFailure("unexpected roff escape \\%s in %r" % (code, line))
        return ESCAPES[code]
    return ESCAPE.sub(one, line)


def sections(page_text):
    """{section name: [lines]} of a man page source, comment lines dropped."""
    result, name = {}, None
    for line in page_text.split("\n"):
        if line.startswith('.\\"'):
            continue
        m = re.match(r'\.SH\s+"?([^"]*)"?\s*$', line)
        if m:
            name = m.group(1)
            result[name] = []
        elif name is not None:
            result[name].append(line)
    return result


def check_synopsis(opts):
    page = open(opts.page, encoding="utf-8").read()
    lines = sections(page).get("SYNOPSIS")
    if lines is None:
        raise CheckFailure("%s has no SYNOPSIS section" % opts.page)
    if not lines or lines[0] != ".nf":
        raise CheckFailure("the SYNOPSIS must start with .nf so that its spacing is kept")
    text = ""
    for line in lines:
        if line.startswith("."):
            if line.split()[0] not in (".nf", ".fi", ".ft"):
                raise CheckFailure("request %r inside the SYNOPSIS" % line)
            continue
        text += unescape(line) + "\n"
    run = subprocess.run([opts.binary, "-h"], capture_output=True, env=dict(os.environ, LC_ALL="C"))
    if run.returncode != 0 or run.stdout:
        raise CheckFailure("-h gave status %d and stdout %r" % (run.returncode, run.stdout))
    usage = run.stderr.decode("utf-8")
    if text != usage:
        for i, (a, b) in enumerate(zip(text.split("\n"), usage.split("\n"))):
            if a != b:
                raise CheckFailure("line %d differs:\n  page:  %r\n  usage: %r" % (i + 1, a, b))
        raise CheckFailure("the page has %d lines, the usage text %d" %
                           (text.count("\n"), usage.count("\n")))


OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
HELP_OPTIONS = {"-h", "--help"}


def options_in_page(page_text):
    """Options named in the tags (the line after each .TP) of OPTIONS."""
    lines = sections(page_text).get("OPTIONS")
    if lines is None:
        raise CheckFailure("the page has no OPTIONS section")
    found = set()
    for prev, line in zip(lines, lines[1:]):
        if prev.strip() == ".TP":
            tag = re.sub(r"^\.[A-Z]+\s*", "", line).replace('"', " ")
            found.update(OPTION.findall(unescape(tag)))
    return found


def check_options(opts):
    page = options_in_page(open(opts.page, encoding="utf-8").read())
    run = subprocess.run([opts.binary, "--help"], capture_output=True,
                         env=dict(os.environ, LC_ALL="C"))
    if run.returncode != 0:
        raise CheckFailure("--help gave status %d" % run.returncode)
    help_text = (run.stdout + run.stderr).decode("utf-8")
    in_help = set(OPTION.findall(help_text)) - HELP_OPTIONS
    if not in_help:
        raise CheckFailure("--help names no option; has its format changed?")
    undocumented = sorted(in_help - page)
    if undocumented:
        raise CheckFailure("options --help names but OPTIONS does not describe: %s" %
                           ", ".join(undocumented))
    stale = sorted(page - in_help - HELP_OPTIONS)
    if stale:
        raise CheckFailure("options OPTIONS describes but --help does not name: %s" %
                           ", ".join(stale))
    if not HELP_OPTIONS <= page:
        raise CheckFailure("OPTIONS does not describe -h and --help")


# Calls that end the process or set the run's result, with the status as their
# literal argument; plain "return N;" counts only in the files given as
# --status-returns (the entry point and the driver, whose results are statuses).
STATUS_CALL = re.compile(r"\b(?:_?exit|usage_exit|raise_result\s*\([^,()]*,)\s*\(?\s*(\d+)\s*\)")
STATUS_RETURN = re.compile(r"\breturn\s+(\d+)\s*;")


def statuses_in_sources(call_files, return_files):
    found = {}
    for path in call_files + return_files:
        text = open(path, encoding="utf-8").read()
        patterns = [STATUS_CALL] + ([STATUS_RETURN] if path in return_files else [])
        for pattern in patterns:
            for m in pattern.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                found.setdefault(int(m.group(1)), "%s:%d" % (path, line))
    return found


def statuses_in_page(page):
    lines = sections(open(page, encoding="utf-8").read()).get("EXIT STATUS")
    if lines is None:
        raise CheckFailure("%s has no EXIT STATUS section" % page)
    return {int(m.group(1)) for m in (re.match(r"\.B\s+(\d+)\s*$", l) for l in lines) if m}


def check_status(opts):
    code = statuses_in_sources(opts.status_calls, opts.status_returns)
    page = statuses_in_page(opts.page)
    if not code:
        raise CheckFailure("no exit status found in the sources; has the code moved?")
    missing = sorted(set(code) - page)
    if missing:
        raise CheckFailure("statuses the code gives but %s does not list: %s" %
                           (opts.page, ", ".join("%d (%s)" % (s, code[s]) for s in missing)))
    unused = sorted(page - set(code))
    if unused:
        raise CheckFailure("statuses %s lists but no source gives: %s" % (opts.page, unused))


def check_render(opts):
    man = shutil.which("man")
    if man is None:
        print("man is not installed; skipping")
        return 77
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    run = subprocess.run([man, "--warnings=w", "-l", opts.page], capture_output=True, env=env)
    if run.returncode != 0 or run.stderr:
        raise CheckFailure("man -l %s: status %d, warnings:\n%s" %
                           (opts.page, run.returncode, run.stderr.decode(errors="replace")))
    if b"EXIT STATUS" not in run.stdout:
        raise CheckFailure("the rendered page has no EXIT STATUS heading")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", choices=["synopsis", "options", "status", "render"],
                    required=True)
    ap.add_argument("--page", required=True)
    ap.add_argument("--binary")
    ap.add_argument("--status-calls", nargs="*", default=[])
    ap.add_argument("--status-returns", nargs="*", default=[])
    opts = ap.parse_args()
    try:
        if opts.check == "synopsis":
            check_synopsis(opts)
        elif opts.check == "options":
            check_options(opts)
        elif opts.check == "status":
            check_status(opts)
        else:
            return check_render(opts)
    except CheckFailure as e:
        print("FAIL: %s" % e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
