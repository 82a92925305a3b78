#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over the service's sources.

Every lock is an absl::Mutex whose guarded fields and required locks are
annotated; g++ ignores the annotations, so this check hands each source that
holds them to clang with the flags g++ compiled it with (the build's
compile_commands.json) and -fsyntax-only: the analysis runs on the parsed
code, so no object is generated. Warnings are errors, as in the build.
Prints each failing source with clang's report and exits 1 when there is one.

Only a source that can name a lock is parsed: one that, itself or through
the project's headers it includes, mentions absl's Mutex header or one of the
annotations. The analysis can find nothing in the others, and parsing them
cost most of the check's time.

  check.py <clang++> <build dir> <repository root> <source or folder>...

A folder stands for every source under it that the build compiles.
"""
import concurrent.futures
import functools
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

ANALYSIS = ["-fsyntax-only", "-Wall", "-Wextra", "-Wthread-safety",
            "-Wthread-safety-beta", "-Werror"]
# g++'s options that produce or describe an output; -fsyntax-only has none.
DROPPED_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD", "-Werror", "-Winvalid-pch"}


def clang_command(clang, entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    skip = False
    for i, arg in enumerate(args[1:], start=1):
        if skip:
            skip = False
        elif arg in DROPPED_WITH_VALUE:
            skip = True
        elif arg == "-include" and args[i + 1].endswith("cmake_pch.hxx"):
            # g++'s precompiled header, which clang cannot read: the source
            # is parsed with what it includes itself.
            skip = True
        elif arg not in DROPPED and arg != entry["file"]:
            out.append(arg)
    return out + ANALYSIS + [entry["file"]]


# What a file that holds or names an annotated lock mentions.
LOCK_WORDS = re.compile(
    r"absl/synchronization/mutex\.h|\bABSL_(?:PT_)?GUARDED_BY\b|\bABSL_[A-Z_]*LOCKS?_[A-Z_]+\b"
    r"|\bABSL_[A-Z_]*LOCKABLE\b|\bABSL_[A-Z_]*LOCK_FUNCTION\b|\bABSL_NO_THREAD_SAFETY_ANALYSIS\b")
PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def names_a_lock(root):
    """Whether a file of the repository, or a project header it includes
    (by its path from the root), mentions a lock."""

    @functools.cache
    def holds(relative):
        try:
            text = (root / relative).read_text(encoding="utf-8", errors="replace")
        except OSError:
            return False  # a generated or system header: no lock of ours
        if LOCK_WORDS.search(text):
            return True
        return any(holds(header) for header in PROJECT_INCLUDE.findall(text))

    return holds


def wanted(path, roots):
    return any(path == r or r in path.parents for r in roots)


def main(clang, build, root, targets):
    root = pathlib.Path(root).resolve()
    roots = [(root / t).resolve() for t in targets]
    with open(pathlib.Path(build) / "compile_commands.json", encoding="utf-8") as f:
        entries = json.load(f)
    chosen = {}
    for entry in entries:
        path = pathlib.Path(entry["directory"], entry["file"]).resolve()
        if path.suffix == ".cc" and wanted(path, roots):
            chosen.setdefault(path, entry)
    missing = [r for r in roots if r.suffix == ".cc" and r not in chosen]
    if missing or not chosen:
        for r in missing or roots:
            print(f"thread_safety: {r.relative_to(root)}: not compiled by the build")
        return 1
    holds = names_a_lock(root)
    lockless = [path for path in chosen if not holds(str(path.relative_to(root)))]
    for path in lockless:
        del chosen[path]

    def analyse(item):
        path, entry = item
        run = subprocess.run(clang_command(clang, entry), cwd=entry["directory"],
                             capture_output=True, text=True)
        return path, run.returncode, run.stdout + run.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        for path, code, report in pool.map(analyse, sorted(chosen.items())):
            if code != 0:
                failed += 1
                print(f"thread_safety: {path.relative_to(root)}:\n{report}")
    print(f"thread_safety: {len(chosen)} sources that name a lock, {failed} failing; "
          f"{len(lockless)} without one not parsed")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
