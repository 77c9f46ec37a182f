#!/usr/bin/env python3
"""The units scripts/check-tidy.sh hands to clang-tidy, a line each.

Usage: tidy_units.py DATABASE ROOT [OTHER_DATABASE] UNITS_FOLDER

Reads the project's sources from DATABASE (those under host/, plugin/,
sandbox/, tests/ and bench/, less any OTHER_DATABASE compiles too) and writes
UNITS_FOLDER/compile_commands.json: a source alone in its room keeps its own
entries (a fixture built with several defines, one each); the sources of a
room (one object folder, one command line but for the file) become one file
in UNITS_FOLDER that includes each. Prints the units, those with the most
entries first; "-" when $CHANGED names files and none of them is a source
here. UNITS_FOLDER/sources lists the sources read.
"""
import json
import os
import re
import sys

PROJECT = ("host", "plugin", "sandbox", "tests", "bench")


def project_source(entry, root):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    # Ninja's database also holds the resource compiler's entries.
    if not rel.endswith((".cpp", ".cc", ".c")) or rel.split(os.sep)[0] not in PROJECT:
        return None
    return rel


def command(entry):
    return entry["command"] if "command" in entry else " ".join(entry["arguments"])


def room_of(entry, rel):
    """(object folder, command with the file and object left out), or the
    source itself when the command names no object folder."""
    cmd = command(entry)
    out = re.search(r"(?:^|\s)(?:-o\s*|[-/]Fo)(\S+)", cmd)
    if not out or ".dir" not in out.group(1):
        return (rel, cmd)
    return (out.group(1).split(".dir")[0], cmd.replace(out.group(1), "").replace(entry["file"], ""))


def main():
    db, root, others, units = sys.argv[1:5]
    entries = [(project_source(e, root), e) for e in json.load(open(db))]
    skip = set()
    if others and os.path.exists(others):
        skip = {project_source(e, root) for e in json.load(open(others))}
    entries = [(rel, e) for rel, e in entries if rel and rel not in skip]
    changed = os.environ.get("CHANGED", "").splitlines()
    if changed and entries:
        entries = [(rel, e) for rel, e in entries if rel in changed[1:]]
        if not entries:
            print("-")
            return
    rooms = {}
    for rel, e in entries:
        rooms.setdefault(room_of(e, rel), []).append((rel, e))
    unit_db, weight = [], {}
    for i, ((folder, _), members) in enumerate(rooms.items()):
        sources = list(dict.fromkeys(rel for rel, _ in members))
        if len(sources) == 1:
            unit_db.append(members[0][1])
            weight[sources[0]] = weight.get(sources[0], 0) + 1
            continue
        unit = os.path.join(units, f"{i}-{os.path.basename(folder)}.cxx")
        with open(unit, "w") as f:
            f.writelines(f'#include "{os.path.join(root, rel)}"\n' for rel in sources)
        first = members[0][1]
        unit_db.append({"directory": first["directory"], "file": unit,
                        "command": command(first).replace(first["file"], unit)})
        weight[unit] = len(sources)
    json.dump(unit_db, open(os.path.join(units, "compile_commands.json"), "w"))
    with open(os.path.join(units, "sources"), "w") as f:
        f.writelines(rel + "\n" for rel in dict.fromkeys(rel for rel, _ in entries))
    for unit in sorted(weight, key=lambda u: -weight[u]):
        print(unit)


if __name__ == "__main__":
    main()
