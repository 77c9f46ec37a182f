#!/usr/bin/env python3
"""Holds the sandbox to the design docs/architecture.md draws.

- Rooms sit on floors; a room includes headers of its own room, of rooms on
  lower floors, and of host/, never of its own floor or above: no circle of
  imports, no import running back up.
- Only the platform room's per-platform files ask which system they run on.
- No file of the sandbox is longer than 400 lines.
- No switch of the sandbox has a default: arm: a new enumerator (a new row of
  a command table) must not compile until every switch over it has its case.

Usage: check_layout.py SOURCE_DIR. Prints each breach as FILE:LINE: what, and
exits 1 when there is one.
"""
import os
import re
import sys

FLOORS = [["platform"], ["pluginsdk", "script", "gui", "link"], ["loader", "files"], ["session"], ["live", "supervise"],
          ["app"]]
GENERATED = {"version.h": "app"}  # written into the build folder by CMake
PLATFORM_FILE = re.compile(r"^sandbox/platform/\w+_(posix|windows)\.cpp$")
PLATFORM_TEST = re.compile(r"\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|_MSC_VER)\b")
MAX_LINES = 400


def main(root):
    floor_of = {room: n for n, rooms in enumerate(FLOORS) for room in rooms}
    sandbox = os.path.join(root, "sandbox")
    sources, room_of_header, breaches = [], dict(GENERATED), []
    for room in sorted(os.listdir(sandbox)):
        folder = os.path.join(sandbox, room)
        if not os.path.isdir(folder):
            continue
        if room not in floor_of:
            breaches.append(f"sandbox/{room}: a room on no floor; give it one in {sys.argv[0]} and docs/architecture.md")
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith((".h", ".cpp")):
                sources.append((room, f"sandbox/{room}/{name}"))
                if name.endswith(".h"):
                    room_of_header[name] = room
    for room, rel in sources:
        lines = open(os.path.join(root, rel), encoding="utf-8").read().split("\n")
        if len(lines) - 1 > MAX_LINES:
            breaches.append(f"{rel}:{MAX_LINES + 1}: {len(lines) - 1} lines; split it (at most {MAX_LINES})")
        for n, line in enumerate(lines, 1):
            include = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if include:
                header = include.group(1)
                if header.startswith("quarlen/"):
                    continue
                used = room_of_header.get(header)
                if used is None:
                    breaches.append(f"{rel}:{n}: includes '{header}', which no room holds")
                elif used != room and floor_of[used] >= floor_of[room]:
                    where = "its own floor" if floor_of[used] == floor_of[room] else "a floor above"
                    breaches.append(f"{rel}:{n}: room {room} includes {used}'s '{header}', on {where}")
            if re.match(r"\s*#\s*(el)?if", line) and PLATFORM_TEST.search(line) and not PLATFORM_FILE.match(rel):
                breaches.append(f"{rel}:{n}: asks which platform it runs on; that belongs in sandbox/platform/")
            if re.match(r"\s*default\s*:", line):
                breaches.append(f"{rel}:{n}: a default: arm; give every enumerator its case")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
