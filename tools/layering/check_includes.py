#!/usr/bin/env python3
"""Checks the service's rooms against their plan.

Each folder under share/ is a room that may include only its own headers and
those of the rooms under it (ROOMS); the design's units in share/ itself may
include any room. Every project header is included by its path from the
repository's root, so a name resolves to one file wherever it is written.
Prints each breach and exits 1 when there is one.
"""
import pathlib
import re
import sys

# The rooms each room may include, besides itself.
ROOMS = {
    "base": set(),
    "log": {"base"},
    "text": {"base"},
    "state": {"base"},
    "mount": {"base", "log"},
    "http": {"base", "log"},
    "pages": {"base"},
}
# Headers that the build generates, named as their generator names them.
GENERATED = re.compile(r"^(sys|common)/")
# The project's own folders; any other include is a library's.
OURS = ("share", "tov-sdk", "tools", "tests", "bench")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(root):
    root = pathlib.Path(root)
    breaches = []
    for folder in OURS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cc") or "node_modules" in path.parts:
                continue
            rel = path.relative_to(root)
            for header in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if GENERATED.match(header):
                    continue
                first = pathlib.Path(header).parts[0]
                if first not in OURS:
                    if (path.parent / header).is_file() or any(
                        (root / folder / header).is_file() for folder in OURS):
                        breaches.append(f"{rel}: \"{header}\" is not a path from the repository's root")
                    continue
                if not (root / header).is_file():
                    breaches.append(f"{rel}: \"{header}\" names no file")
                    continue
                if rel.parts[0] != "share" or len(rel.parts) < 3:
                    continue
                room = rel.parts[1]
                target = pathlib.Path(header).parts
                if target[0] == "share" and len(target) >= 3:
                    other = target[1]
                    if other != room and other not in ROOMS.get(room, set()):
                        breaches.append(f"{rel}: room {room} includes {header} of room {other}")
                elif target[0] == "share" or target[0] == "tov-sdk":
                    breaches.append(f"{rel}: room {room} includes {header}, above every room")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]))
