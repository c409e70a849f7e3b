#!/usr/bin/env python3
"""Runs the independent conformance cases of one group against the built tool.

Each case folder holds case.json and files/. The files are copied to a fresh
working directory, the case's set-up steps are applied, the tool runs there
with the case's arguments, environment and umask, and its exit status, stdout,
stderr and output tree are compared with the expectation.

Environment:
  QDR_CONFORMANCE_FILTER   regular expression; only cases whose name matches run
  QDR_CONFORMANCE_TIMEOUT  seconds per case (default 600)
  QDR_CONFORMANCE_KEEP     when set, failing cases keep their working directory

Exit status: 0 all cases passed, 1 some failed, 77 the case folder is absent.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

USAGE_LINES = [
    "Usage: quarn_deep_repair [-l max-level 0..3] [--time-budget seconds] [-v]",
    "           [-o outdir] [--entry name] archive",
    "  -l N            highest repair level to attempt (default 3)",
    "  --time-budget S wall-clock budget per entry, seconds (default 120)",
    "  -v              verbose: per-level trial counts",
    "  -o DIR          output directory for recovered files (default ./repaired)",
    "  --entry NAME    repair only the entry with this stored path",
    "Levels: L0 standard decode to t, L1 Chase-1 flips,",
    "L2 Chase-2 flips, L3 cross-block list decoding.",
]

HOLE = re.compile(r"\{(T|ANY|N:[A-Za-z_][A-Za-z0-9_]*|S:[A-Za-z_][A-Za-z0-9_]*)\}")


class CaseFailure(Exception):
    pass


def template_regex(template):
    """A compiled pattern for one line template and the names captured as integers."""
    parts, pos, numeric = [], 0, set()
    for m in HOLE.finditer(template):
        parts.append(re.escape(template[pos:m.start()]))
        hole = m.group(1)
        if hole == "T":
            parts.append(r"-?\d+\.\d{3}")
        elif hole == "ANY":
            parts.append(r".*")
        elif hole.startswith("N:"):
            parts.append(r"(?P<%s>-?\d+)" % hole[2:])
            numeric.add(hole[2:])
        else:
            parts.append(r"(?P<%s>[a-z]+)" % hole[2:])
        pos = m.end()
    parts.append(re.escape(template[pos:]))
    return re.compile("".join(parts), re.DOTALL), numeric


def split_lines(text, stream):
    if text == "":
        return []
    if not text.endswith("\n"):
        raise CaseFailure("%s does not end with a newline: %r" % (stream, text[-80:]))
    return text[:-1].split("\n")


def match_lines(templates, text, stream, captures):
    lines = split_lines(text, stream)
    for i, (tpl, line) in enumerate(zip(templates, lines)):
        regex, numeric = template_regex(tpl)
        m = regex.fullmatch(line)
        if not m:
            raise CaseFailure("%s line %d: got %r, expected %r" % (stream, i + 1, line, tpl))
        for name, value in m.groupdict().items():
            value = int(value) if name in numeric else value
            if name in captures and captures[name] != value:
                raise CaseFailure("%s: %s captured as %r and %r" % (stream, name, captures[name], value))
            captures[name] = value
    if len(lines) != len(templates):
        extra = lines[len(templates):] or templates[len(lines):]
        raise CaseFailure("%s has %d lines, expected %d (first difference %r)"
                          % (stream, len(lines), len(templates), extra[0]))


def check_usage_after_diagnostic(text):
    lines = split_lines(text, "stderr")
    n = len(USAGE_LINES)
    if len(lines) < n + 1 or lines[-n:] != USAGE_LINES:
        raise CaseFailure("stderr is not a diagnostic followed by the usage text: %r" % text[:300])
    if not any(line.strip() for line in lines[:-n]):
        raise CaseFailure("stderr has the usage text but no diagnostic before it")


def copy_tree_contents(src, dst):
    """Copies file contents only, so a read-only case folder gives a writable copy."""
    if not os.path.isdir(src):
        return
    for root, dirs, files in os.walk(src):
        rel = os.path.relpath(root, src)
        target = os.path.join(dst, rel) if rel != "." else dst
        os.makedirs(target, exist_ok=True)
        for name in files:
            shutil.copyfile(os.path.join(root, name), os.path.join(target, name))


def apply_pre(work, steps):
    for step in steps:
        if "mkdir" in step:
            os.makedirs(os.path.join(work, step["mkdir"]), exist_ok=True)
        elif "file" in step:
            path = os.path.join(work, step["file"])
            os.makedirs(os.path.dirname(path) or work, exist_ok=True)
            with open(path, "wb") as f:
                f.write(base64.b64decode(step.get("data_b64", "")))
        else:
            raise CaseFailure("unknown set-up step %r" % step)


def run_tool(binary, work, case, timeout):
    env = dict(os.environ)
    env.pop("POSIXLY_CORRECT", None)
    env.update(case.get("env") or {})
    env["LC_ALL"] = "C"
    argv0 = case.get("argv0")
    if argv0:
        os.symlink(binary, os.path.join(work, argv0))
        executable, args = os.path.join(work, argv0), ["./" + argv0]
    else:
        executable, args = binary, [binary]
    args += case["args"]
    mask = case.get("umask")
    try:
        return subprocess.run(args, executable=executable, cwd=work, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              preexec_fn=(lambda: os.umask(mask)) if mask is not None else None)
    except subprocess.TimeoutExpired:
        raise CaseFailure("timed out after %s s" % timeout)


def actual_tree(work, roots):
    found = {}
    for root in roots:
        top = os.path.join(work, root)
        if not os.path.lexists(top):
            continue
        found[root] = top
        for dirpath, dirs, files in os.walk(top):
            for name in dirs + files:
                full = os.path.join(dirpath, name)
                found[os.path.relpath(full, work)] = full
    return found


def kind_of(st):
    if stat.S_ISLNK(st.st_mode):
        return "symlink"
    if stat.S_ISDIR(st.st_mode):
        return "dir"
    if stat.S_ISREG(st.st_mode):
        return "file"
    return "other"


def check_tree(work, tree):
    expected = tree.get("entries") or {}
    found = actual_tree(work, tree.get("roots") or [])
    missing = sorted(set(expected) - set(found))
    unexpected = sorted(set(found) - set(expected))
    if missing or unexpected:
        raise CaseFailure("tree differs: missing %s, unexpected %s" % (missing, unexpected))
    for rel, want in sorted(expected.items()):
        st = os.lstat(found[rel])
        kind = kind_of(st)
        if want.get("type") and kind != want["type"]:
            raise CaseFailure("%s is a %s, expected a %s" % (rel, kind, want["type"]))
        mode = st.st_mode & 0o7777
        if want.get("mode") is not None and mode != want["mode"]:
            raise CaseFailure("%s has mode %04o, expected %04o" % (rel, mode, want["mode"]))
        if want.get("mode_not") is not None and mode == want["mode_not"]:
            raise CaseFailure("%s has mode %04o, which it must not have" % (rel, mode))
        if kind != "file":
            continue
        if want.get("size") is not None and st.st_size != want["size"]:
            raise CaseFailure("%s has %d bytes, expected %d" % (rel, st.st_size, want["size"]))
        if want.get("sha256") is not None:
            with open(found[rel], "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if digest != want["sha256"]:
                raise CaseFailure("%s has the wrong content (sha256 %s)" % (rel, digest))


def check_case(binary, case_dir, case, work, timeout):
    copy_tree_contents(os.path.join(case_dir, "files"), work)
    apply_pre(work, case.get("pre") or [])
    proc = run_tool(binary, work, case, timeout)
    exp = case["expect"]
    out = proc.stdout.decode("utf-8", "surrogateescape")
    err = proc.stderr.decode("utf-8", "surrogateescape")
    if proc.returncode != exp["exit"]:
        raise CaseFailure("exit status %d, expected %d; stderr %r"
                          % (proc.returncode, exp["exit"], err[:300]))
    captures = {}
    if exp.get("stdout") is not None:
        match_lines(exp["stdout"], out, "stdout", captures)
    if exp.get("stderr") == "usage-after-diagnostic":
        check_usage_after_diagnostic(err)
    elif exp.get("stderr") is not None:
        match_lines(exp["stderr"], err, "stderr", captures)
    for expr in exp.get("checks") or []:
        try:
            ok = eval(expr, {"__builtins__": {}}, dict(captures))
        except Exception as e:  # a name the output did not provide, a syntax slip
            raise CaseFailure("check %r could not be evaluated: %s" % (expr, e))
        if not ok:
            raise CaseFailure("check %r is false with %r" % (expr, captures))
    if exp.get("tree"):
        check_tree(work, exp["tree"])
    for path in exp.get("absent") or []:
        if os.path.lexists(os.path.join(work, path)):
            raise CaseFailure("%s exists but must be absent" % path)


def force_remove(path):
    def on_error(func, p, _exc):
        os.chmod(os.path.dirname(p), 0o700)
        if os.path.isdir(p) and not os.path.islink(p):
            os.chmod(p, 0o700)
        func(p)
    shutil.rmtree(path, onerror=on_error)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--cases", required=True)
    ap.add_argument("--group", required=True)
    opts = ap.parse_args()

    index_path = os.path.join(opts.cases, "index.json")
    if not os.path.isfile(index_path):
        print("conformance: no cases at %s (index.json absent); skipping" % opts.cases)
        return 77
    binary = os.path.abspath(opts.binary)
    if not os.access(binary, os.X_OK):
        print("conformance: %s is not an executable" % binary)
        return 1
    with open(index_path) as f:
        index = json.load(f)
    pattern = os.environ.get("QDR_CONFORMANCE_FILTER")
    timeout = float(os.environ.get("QDR_CONFORMANCE_TIMEOUT", "600"))
    keep = bool(os.environ.get("QDR_CONFORMANCE_KEEP"))

    selected = [e for e in index if e["group"] == opts.group
                and (not pattern or re.search(pattern, e["name"]))]
    failed = 0
    for entry in selected:
        case_dir = os.path.join(opts.cases, entry["dir"])
        work = tempfile.mkdtemp(prefix="qdr-conf-")
        ok = False
        try:
            with open(os.path.join(case_dir, "case.json")) as f:
                case = json.load(f)
            check_case(binary, case_dir, case, work, timeout)
            ok = True
        except CaseFailure as e:
            print("FAIL %s: %s" % (entry["name"], e))
        except (OSError, ValueError, KeyError) as e:
            print("FAIL %s: runner error: %r" % (entry["name"], e))
        if not ok:
            failed += 1
            if keep:
                print("     kept %s" % work)
        sys.stdout.flush()
        if ok or not keep:
            force_remove(work)
    print("conformance %s: %d passed, %d failed, %d cases"
          % (opts.group, len(selected) - failed, failed, len(selected)))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
