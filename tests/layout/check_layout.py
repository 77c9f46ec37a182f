#!/usr/bin/env python3
"""Holds the sandbox to the design docs/architecture.md draws.

- Rooms sit on floors, as the drawing in docs/architecture.md puts them: the
  floor list has that one home, read here, so the drawing and the check
  cannot part. Every room of sandbox/ is drawn on one floor, every drawn
  room exists, and the floors run from 0 without a gap.
- A room includes headers of its own room, of rooms on lower floors, and of
  host/, never of its own floor or above: no circle of imports, no import
  running back up. Every include of the sandbox names its header from the
  one include root, sandbox/ ("platform/platform.h"): the room is read from
  the path, never guessed from a bare file name.
- A header whose opening comment says it is private to its room is
  included only by that room.
- No two files include each other.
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

DRAWING = "docs/architecture.md"
FLOOR_LINE = re.compile(r"^(\s*floor (\d+)\s+)(\w+)/\s")  # "  floor 3  session/    sandbox_session: ..."
GENERATED = {"version.h": "app"}  # written into the build folder by CMake
PRIVATE = re.compile(r"[Pp]rivate to its room")
PLATFORM_FILE = re.compile(r"^sandbox/platform/\w+_(posix|windows)\.cpp$")
PLATFORM_TEST = re.compile(r"\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|_MSC_VER)\b")
MAX_LINES = 400


def drawn_floors(root, breaches):
    """The rooms and their floors, from the drawing's code block: a floor's
    line names its number and first room, and each further room of that floor
    stands on a line of its own at the same column. Returns {room: (floor,
    line)}."""
    lines = open(os.path.join(root, DRAWING), encoding="utf-8").read().split("\n")
    fences = [n for n, line in enumerate(lines) if line.startswith("```")]
    if len(fences) < 2:
        breaches.append(f"{DRAWING}:1: no drawing of the rooms (a ``` block) to read the floors from")
        return {}
    start, end = fences[0], fences[1]
    placed, floor, column = {}, None, None
    for n in range(start + 1, end):
        line = lines[n]
        head = FLOOR_LINE.match(line)
        if head:
            floor, column, room = int(head.group(2)), len(head.group(1)), head.group(3)
        elif column is not None and re.match(r"\s*(\w+)/\s", line) and len(line) - len(line.lstrip()) == column:
            room = line[column:].split("/")[0]
        else:
            continue
        if room in placed:
            breaches.append(f"{DRAWING}:{n + 1}: room {room} drawn twice (first on line {placed[room][1]})")
        placed[room] = (floor, n + 1)
    floors = sorted({f for f, _ in placed.values()})
    if floors != list(range(len(floors))):
        breaches.append(f"{DRAWING}:{start + 1}: the floors drawn are {floors}; they must run from 0 without a gap")
    if not placed:
        breaches.append(f"{DRAWING}:{start + 1}: the drawing puts no room on a floor ('floor N  ROOM/')")
    return placed


def opening_comment(path):
    """The comment lines a file begins with."""
    head = []
    for line in open(path, encoding="utf-8"):
        if not line.startswith("//"):
            break
        head.append(line[2:].strip())
    return " ".join(head)


def main(root):
    breaches = []
    placed = drawn_floors(root, breaches)
    floor_of = {room: floor for room, (floor, _) in placed.items()}
    sandbox = os.path.join(root, "sandbox")
    sources, private = [], set()
    for room, (_, n) in sorted(placed.items()):
        if not os.path.isdir(os.path.join(sandbox, room)):
            breaches.append(f"{DRAWING}:{n}: room {room} is drawn, but sandbox/{room}/ does not exist")
    for room in sorted(os.listdir(sandbox)):
        folder = os.path.join(sandbox, room)
        if not os.path.isdir(folder):
            continue
        if room not in floor_of:
            breaches.append(f"sandbox/{room}: a room on no floor; draw it on one in {DRAWING}")
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith((".h", ".cpp")):
                rel = f"{room}/{name}"
                sources.append((room, f"sandbox/{rel}"))
                if name.endswith(".h") and PRIVATE.search(opening_comment(os.path.join(folder, name))):
                    private.add(rel)
    includes = {}  # file -> {included file: line}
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
                used = GENERATED.get(header)
                if used is None and "/" in header and os.path.isfile(os.path.join(sandbox, header)):
                    used = header.split("/")[0]
                    includes.setdefault(rel, {})[f"sandbox/{header}"] = n
                if used is None:
                    what = "names no room; write it from sandbox/, as ROOM/NAME" if "/" not in header else "no room holds it"
                    breaches.append(f"{rel}:{n}: includes '{header}', which {what}")
                elif used not in floor_of:
                    breaches.append(f"{rel}:{n}: includes '{header}', of a folder that is no room")
                elif used != room and header in private:
                    breaches.append(f"{rel}:{n}: room {room} includes '{header}', private to room {used}")
                elif used != room and floor_of[used] >= floor_of[room]:
                    where = "its own floor" if floor_of[used] == floor_of[room] else "a floor above"
                    breaches.append(f"{rel}:{n}: room {room} includes {used}'s '{header}', on {where}")
            if re.match(r"\s*#\s*(el)?if", line) and PLATFORM_TEST.search(line) and not PLATFORM_FILE.match(rel):
                breaches.append(f"{rel}:{n}: asks which platform it runs on; that belongs in sandbox/platform/")
            if re.match(r"\s*default\s*:", line):
                breaches.append(f"{rel}:{n}: a default: arm; give every enumerator its case")
    for rel, used in sorted(includes.items()):
        for other, n in sorted(used.items()):
            if rel < other and rel in includes.get(other, {}):
                breaches.append(f"{rel}:{n}: includes {other}, which includes it back")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
