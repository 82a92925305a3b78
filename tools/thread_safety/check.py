#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over the service's sources.

Every lock is an absl::Mutex whose guarded fields and required locks are
annotated; g++ ignores the annotations, so this check hands each source that
holds them to clang with the flags g++ compiled it with (the build's
compile_commands.json) and -fsyntax-only: the analysis runs on the parsed
code, so no object is generated. Warnings are errors, as in the build.
Prints each failing source with clang's report and exits 1 when there is one.

  check.py <clang++> <build dir> <repository root> <source or folder>...

A folder stands for every source under it that the build compiles.
"""
import concurrent.futures
import json
import os
import pathlib
import shlex
import subprocess
import sys

ANALYSIS = ["-fsyntax-only", "-Wall", "-Wextra", "-Wthread-safety",
            "-Wthread-safety-beta", "-Werror"]
# g++'s options that produce or describe an output; -fsyntax-only has none.
DROPPED_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD", "-Werror"}


def clang_command(clang, entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in DROPPED_WITH_VALUE:
            skip = True
        elif arg not in DROPPED and arg != entry["file"]:
            out.append(arg)
    return out + ANALYSIS + [entry["file"]]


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
    print(f"thread_safety: {len(chosen)} sources, {failed} failing")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
