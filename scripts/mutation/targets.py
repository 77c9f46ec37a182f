"""What a run mutates: the files and lines it is asked for, the sample it
draws, the mutants known to be equivalent."""

import json
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

from mutation.common import ROOT
from mutation.faults import bound_types
from mutation.finding import room_of


def built_sources(src, build):
    """The sources the configured build compiles, relative to the tree: a
    file the preset leaves out (a _windows twin, the views without
    graphics) has no test here to reach it."""
    db = build / "compile_commands.json"
    if not db.exists():
        sys.exit(f"mutate: the copy's configure wrote no {db.name}")
    files = set()
    for entry in json.loads(db.read_text()):
        path = Path(entry["directory"], entry["file"])
        try:
            files.add(str(path.resolve().relative_to(src.resolve())))
        except ValueError:
            pass
    return files


def changed_lines(rev):
    """{file: set of line numbers} of the tree as it is that differ from rev."""
    diff = subprocess.run(["git", "-C", str(ROOT), "diff", "-U0", rev, "--", "sandbox", "plugin"],
                          check=True, capture_output=True, text=True).stdout
    lines = defaultdict(set)
    current = None
    for row in diff.splitlines():
        if row.startswith("+++ "):
            current = row[6:] if row.startswith("+++ b/") else None
        elif row.startswith("@@") and current:
            m = re.search(r"\+(\d+)(?:,(\d+))?", row)
            start, count = int(m.group(1)), int(m.group(2) or 1)
            lines[current].update(range(start, start + count))
    return lines


def renamed_files():
    """{old path: path now} of the files git saw moved in the history of
    HEAD, a file moved twice followed to its last name."""
    out = subprocess.run(["git", "-C", str(ROOT), "log", "--diff-filter=R", "-M", "--name-status", "--format=",
                          "HEAD"], check=True, capture_output=True, text=True).stdout
    moved = {}
    for row in reversed(out.splitlines()):  # oldest first
        parts = row.split("\t")
        if len(parts) == 3 and parts[0].startswith("R"):
            moved[parts[1]] = parts[2]
    for old in moved:
        seen = {old}
        while moved[old] in moved and moved[old] not in seen:
            seen.add(moved[old])
            moved[old] = moved[moved[old]]
    return moved


def resolve_targets(targets, compiled):
    files = []
    for t in targets:
        path = ROOT / t
        if path.is_file():
            files.append(t)
            continue
        room = ROOT / "sandbox" / t if (ROOT / "sandbox" / t).is_dir() else path
        if not room.is_dir():
            sys.exit(f"mutate: {t}: no such file or room")
        files += sorted(str(p.relative_to(ROOT)) for p in room.glob("*.cpp"))
    kept = [f for f in files if f in compiled]
    for f in sorted(set(files) - set(kept)):
        print(f"mutate: {f}: not built by this preset, not sampled", file=sys.stderr)
    return list(dict.fromkeys(kept))


def bound_constants(texts):
    """{name: type} of the timeouts and bounds the headers define, so that a
    use of one in a source can be made "none"."""
    known = {}
    for text in texts:
        known.update(bound_types(text))
    return known


def sample(mutants, count, rng):
    """count mutants spread over the rooms: every room its share of the
    count by its size, and at least a few where it has them."""
    if count is None or count >= len(mutants):
        return mutants
    by_room = defaultdict(list)
    for m in mutants:
        by_room[room_of(m["file"])].append(m)
    floor = min(8, count // max(1, len(by_room)))
    share = {r: min(len(ms), floor) for r, ms in by_room.items()}
    rest = count - sum(share.values())
    pool = [m for r, ms in by_room.items() for m in ms]
    total = len(pool)
    for r, ms in by_room.items():
        share[r] = min(len(ms), share[r] + round(rest * len(ms) / total))
    chosen = []
    for r in sorted(by_room):
        chosen += rng.sample(by_room[r], share[r])
    return sorted(chosen, key=lambda m: (m["file"], m["line"], m["op"], m["new"]))


def read_equivalent(path):
    """{mutant id: reason}. Each entry is `FILE ID REASON` on one line; a
    comment above it may show the change."""
    known = {}
    if not path.exists():
        return known
    for n, row in enumerate(path.read_text().splitlines(), 1):
        if not row.strip() or row.lstrip().startswith("#"):
            continue
        parts = row.split(None, 2)
        if len(parts) < 3 or not re.fullmatch(r"[0-9a-f]{10}", parts[1]):
            sys.exit(f"mutate: {path.name}:{n}: expected `FILE ID REASON`")
        known[parts[1]] = parts[2]
    return known
