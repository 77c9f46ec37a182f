#!/usr/bin/env python3
"""A mutation run over the project's own sources.

Each mutant is one small change to one source file (a comparison flipped or
made strict or loose, && and || swapped, a ! dropped, a boolean or integer
constant changed, a statement, call or early return removed, a branch's body
emptied), or a fault a developer makes: two adjacent statements swapped, a
timeout or bound made none, a character dropped from a set of characters. Each is built incrementally in a copy of the tree under a scratch
folder and run against the tests that can see it; a mutant no test fails is a
survivor, reported with its file, line and change. The tree itself is never
written, so a run stopped with Ctrl+C leaves it as it was.

Targets are source files, rooms (a folder of sandbox/, or "plugin"), or, with
--since, the lines that differ from a commit (--since HEAD^: the last commit's). A survivor asks for a test of the
behaviour it breaks, or, when it cannot change behaviour, a line in the list
of equivalent mutants (scripts/mutants-equivalent.txt) with a one-line reason.
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor
from itertools import zip_longest
from pathlib import Path

from mutation.common import ROOT, DEFAULT_EQUIVALENT, OPERATORS, SOURCE_CHECKS, STOP, KILLERS, RUNNING, base_name
from mutation.finding import find_mutants, assign_ids, describe, room_of
from mutation.targets import (bound_constants, built_sources, changed_lines, renamed_files, resolve_targets, sample,
                              read_equivalent)
from mutation.building import kill_group, tree_files_names, Slot
from mutation.report import report


def stop_on_signal(signum, frame):
    if STOP.is_set():  # a second one while the copies are put back: at once
        for pid in list(RUNNING):
            kill_group(pid)
        os._exit(130)
    STOP.set()
    raise KeyboardInterrupt


def main():
    # Ctrl+C, or a TERM, stops the run cleanly, even when it was started in
    # the background (where a shell ignores SIGINT).
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0] + " " + " ".join(__doc__.split("\n\n")[1].split()),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="operators (the report counts each apart):\n"
               + "".join(textwrap.fill(what, 110, initial_indent=f"  {op:<9}", subsequent_indent=" " * 11) + "\n"
                         for op, what in OPERATORS.items()) + "\nexamples:\n"
               "  scripts/mutate.py --list files\n"
               "  scripts/mutate.py --count 40 --seed 3 loader\n"
               "  scripts/mutate.py --since main\n"
               "  scripts/mutate.py --count 200 --seed 1 --results before.jsonl all\n")
    parser.add_argument("targets", nargs="*", metavar="TARGET",
                        help="a source file, a room of sandbox/ (loader, files, ...), plugin, or all")
    parser.add_argument("--since", metavar="REV",
                        help="mutate only the lines that differ from REV: HEAD^ for the last commit, main for a "
                             "branch")
    parser.add_argument("--count", type=int, metavar="N", help="a sample of N mutants, spread over the rooms")
    parser.add_argument("--seed", type=int, default=1, help="the sample's seed (default 1): one seed, one sample")
    parser.add_argument("--op", action="append", choices=OPERATORS, help="only these operators (repeatable)")
    parser.add_argument("--jobs", type=int, default=max(1, min(2, (os.cpu_count() or 1) // 4)),
                        help="mutants at a time, each in its own copy and build folder (default: 1 per 4 cores, "
                             "at most 2)")
    parser.add_argument("--build-jobs", type=int, default=3, metavar="N", help="the build's jobs per mutant (default 3)")
    parser.add_argument("--test-jobs", type=int, default=4, metavar="N",
                        help="ctest's jobs per mutant (default 4: the tests wait on child processes more than they "
                             "compute)")
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "kelvora-mutants",
                        help="scratch folder for the copies, kept between runs so builds stay incremental "
                             "(default: kelvora-mutants in the system's temporary folder)")
    parser.add_argument("--at", metavar="REV",
                        help="build and test the sources and tests as commit REV has them (the mutants are made in "
                             "the same files, at the lines REV has): a rate before new tests")
    parser.add_argument("--preset", default="default", help="the configure preset the copies build (default)")
    parser.add_argument("--slow", action="store_true",
                        help="run every slow test that sees the mutant, not only those that hold its file (clang-tidy "
                             "and valgrind among them: hours)")
    parser.add_argument("--timeout", type=int, default=60, help="seconds a test may take before it counts as failed")
    parser.add_argument("--equivalent", type=Path, default=DEFAULT_EQUIVALENT,
                        help="the list of equivalent mutants (default scripts/mutants-equivalent.txt)")
    parser.add_argument("--list", action="store_true",
                        help="only list the mutants, build nothing (the first copy is configured, to know which "
                             "files the preset compiles)")
    parser.add_argument("--results", type=Path, help="also write each mutant's outcome to this file, as JSON lines, as it comes")
    parser.add_argument("--again", type=Path, metavar="RESULTS",
                        help="the mutants of a previous --results file, found again by their ids (not --count's "
                             "sample): its kills are taken as they are, its survivors run again against the tests "
                             "as they are now")
    parser.add_argument("--resume", type=Path, metavar="RESULTS",
                        help="take every outcome of a previous, stopped --results file and run the rest")
    args = parser.parse_args()
    if not args.targets and not args.since:
        parser.error("name a file, a room or all, or give --since")

    targets = args.targets
    if targets == ["all"]:
        targets = sorted(p.name for p in (ROOT / "sandbox").iterdir() if p.is_dir())
    # The first copy is configured before any mutant is drawn: its build
    # says which files this preset compiles, whatever the tree's own build
    # folder holds or lacks.
    args.work.mkdir(parents=True, exist_ok=True)
    slots = [Slot(args.work, i, args.preset, args.build_jobs, args.test_jobs, args.at)
             for i in range(max(1, args.jobs))]
    slots[0].configure()
    compiled = built_sources(slots[0].src, slots[0].build)
    lines_of = None
    if args.since:
        lines_of = changed_lines(args.since)
        targets = targets or [f for f in lines_of if f.endswith(".cpp")]
    files = resolve_targets(targets, compiled)
    if args.at:
        at_rev = set(tree_files_names(args.at))
        for f in [f for f in files if f not in at_rev]:
            print(f"mutate: {f}: not in {args.at}, skipped", file=sys.stderr)
        files = [f for f in files if f in at_rev]

    def source(rel):
        return (ROOT / rel).read_text() if args.at is None else subprocess.run(
            ["git", "-C", str(ROOT), "show", f"{args.at}:{rel}"], check=True, capture_output=True, text=True).stdout

    # The timeouts and bounds the headers define: their uses are made "none".
    if args.at:
        headers = [f for f in tree_files_names(args.at) if f.startswith(("sandbox/", "plugin/")) and f.endswith(".h")]
    else:
        headers = [str(p.relative_to(ROOT)) for d in ("sandbox", "plugin") for p in sorted((ROOT / d).rglob("*.h"))]
    known = bound_constants(source(h) for h in headers)
    mutants = []
    for rel in files:
        found = find_mutants(rel, source(rel), known)
        assign_ids(found)
        for m in found:
            if lines_of is not None and not set(range(m["line"], m["end"] + 1)) & lines_of.get(rel, set()):
                continue
            if args.op and m["op"] not in args.op:
                continue
            mutants.append(m)
    # What earlier runs settled: --again's kills, every outcome of --resume.
    previous, settled = {}, {}
    for earlier, keep in ((args.again, ("killed", "unbuilt")), (args.resume, ("killed", "unbuilt", "survived"))):
        for row in earlier.read_text().splitlines() if earlier else []:
            entry = json.loads(row)
            previous.setdefault(entry["id"], entry)
            if entry["outcome"].get("by") in SOURCE_CHECKS:
                continue  # a kill by a look at the sources is none
            if entry["outcome"]["result"] in keep:
                settled[entry["id"]] = entry["outcome"]
            if "by" in entry["outcome"]:
                KILLERS[entry["file"]].add(base_name(entry["outcome"]["by"]))
    if args.again:
        # The same mutants as that run, wherever their lines are now, in the
        # file's new name if it was moved since (their ids keep the old one);
        # those whose lines changed since are gone, and said.
        moved = renamed_files()
        for old in sorted({e["file"] for e in previous.values()} - set(files)):
            new = moved.get(old)
            if new in compiled and (ROOT / new).is_file():
                found = find_mutants(old, (ROOT / new).read_text(), known)
                assign_ids(found)
                for m in found:
                    m["file"] = new
                mutants += [m for m in found if not args.op or m["op"] in args.op]
        here = {m["id"] for m in mutants}
        for entry in previous.values():
            if entry["file"] not in compiled and moved.get(entry["file"]) not in compiled:
                print(f"mutate: {entry['file']}:{entry['line']}: {entry['op']}: not built by this preset, not run",
                      file=sys.stderr)
            elif entry["id"] not in here:
                print(f"mutate: {entry['file']}:{entry['line']}: {entry['op']}: its line changed since, not run again",
                      file=sys.stderr)
        mutants = [m for m in mutants if m["id"] in previous]
    else:
        mutants = sample(mutants, args.count, random.Random(args.seed))
    equivalent = read_equivalent(args.equivalent)

    if args.list:
        for m in mutants:
            mark = "  (equivalent)" if m["id"] in equivalent else ""
            print(f"{m['id']} {m['file']}:{m['line']}: {m['op']}: {describe(m)}{mark}")
        print(f"{len(mutants)} mutants in {len(files)} files")
        return 0

    todo = [m for m in mutants if m["id"] not in equivalent and m["id"] not in settled]
    for m in mutants:
        if m not in todo:
            m["outcome"] = settled.get(m["id"], {"result": "survived"})
    # Room by room in turn, so that a run stopped early has reached every room.
    by_room = defaultdict(list)
    for m in todo:
        by_room[room_of(m["file"])].append(m)
    todo = [m for turn in zip_longest(*by_room.values()) for m in turn if m]

    print(f"mutate: {len(mutants)} mutants ({len(todo)} to run, seed {args.seed}) in {len(files)} files, "
          f"{len(slots)} at a time under {args.work}", file=sys.stderr)
    # What is settled goes in first: a run stopped again, and resumed from
    # this very file, loses nothing.
    results_file = open(args.results, "w") if args.results else None
    if results_file:
        for m in mutants:
            if m not in todo:
                results_file.write(json.dumps({k: m[k] for k in ("id", "file", "line", "op", "outcome")}) + "\n")
        results_file.flush()
    lock = threading.Lock()
    free = list(slots)
    done = [0]

    def one(m):
        if STOP.is_set():
            return
        with lock:
            slot = free.pop()
        try:
            started = time.monotonic()
            m["outcome"] = slot.try_mutant(m, args.timeout, args.slow)
            with lock:
                done[0] += 1
                o = m["outcome"]
                if results_file:
                    results_file.write(json.dumps({k: m[k] for k in ("id", "file", "line", "op", "outcome")}) + "\n")
                    results_file.flush()
                print(f"[{done[0]}/{len(todo)}] {o['result']:<8} {m['file']}:{m['line']}: {m['op']}: {describe(m)}"
                      f"{' by ' + o['by'] if 'by' in o else ''} ({time.monotonic() - started:.0f}s)",
                      file=sys.stderr, flush=True)
        finally:
            with lock:
                free.append(slot)

    pool = ThreadPoolExecutor(len(slots))
    try:
        for f in [pool.submit(s.prepare) for s in slots]:
            f.result()
        for f in [pool.submit(one, m) for m in todo]:
            while not f.done():
                time.sleep(0.2)  # the main thread stays free to take Ctrl+C
            f.result()
    except KeyboardInterrupt:
        # The builds and tests run in process groups of their own, out of
        # the terminal's reach: end them, then let each copy put its file back.
        STOP.set()
        for pid in list(RUNNING):
            kill_group(pid)
        pool.shutdown(wait=True, cancel_futures=True)
        print("mutate: stopped; the tree is unchanged (the mutants were made in the copies only)", file=sys.stderr)
        return 130
    except Exception:
        # A fault of the run itself stops it at once, not after every
        # mutant still queued; each copy puts its file back first.
        STOP.set()
        for pid in list(RUNNING):
            kill_group(pid)
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    finally:
        pool.shutdown(wait=True)
        for slot in slots:
            slot.log.close()

    ran = [m for m in mutants if "outcome" in m]
    if results_file:
        results_file.close()
    report(ran, equivalent, sys.stdout)
    survivors = [m for m in ran if m["outcome"]["result"] == "survived" and m["id"] not in equivalent]
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
