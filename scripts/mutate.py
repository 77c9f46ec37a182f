#!/usr/bin/env python3
"""A mutation run over the project's own sources.

Each mutant is one small change to one source file (a comparison flipped or
made strict or loose, && and || swapped, a ! dropped, a boolean or integer
constant changed, a statement, call or early return removed, a branch's body
emptied). Each is built incrementally in a copy of the tree under a scratch
folder and run against the tests that can see it; a mutant no test fails is a
survivor, reported with its file, line and change. The tree itself is never
written, so a run stopped with Ctrl+C leaves it as it was.

Targets are source files, rooms (a folder of sandbox/, or "plugin"), or, with
--since, the lines that differ from a commit (--since HEAD^: the last commit's). A survivor asks for a test of the
behaviour it breaks, or, when it cannot change behaviour, a line in the list
of equivalent mutants (scripts/mutants-equivalent.txt) with a one-line reason.
"""

import argparse
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor
from itertools import zip_longest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_EQUIVALENT = ROOT / "scripts" / "mutants-equivalent.txt"
QUICK_SECONDS = 3.0  # a test that took less at its last run is run first
OPERATORS = ("cmp", "strict", "logic", "not", "bool", "int", "stmt", "call", "return", "body")
# Slow tests that hold a file's behaviour: they run with the quick ones
# whenever they see the mutant (--slow runs every slow test that does).
SLOW_TESTS = {
    "sandbox/loader/": ["damaged_modules"],  # every damaged module, one field each: 4 seconds
}

# Checks that read the sources, not run them: a removed line fails the format
# check whatever it did, so none of them kills a mutant.
SOURCE_CHECKS = {"clang_format", "sandbox_layout", "clang_tidy", "clang_tidy_windows"}

STOP = threading.Event()
KILLERS = defaultdict(set)  # {file: the tests that killed a mutant of it}, tried first


def base_name(test):
    """A test's name without the parameter ctest may show after it."""
    return test.split("  #")[0].strip()
RUNNING = set()  # the process groups of the builds and tests under way


# --- Finding mutants ---------------------------------------------------------


def mask(lines):
    """The lines with comments, string and character literals blanked out
    (lengths kept), so that operators are only looked for in code."""
    out = []
    in_block = False
    for line in lines:
        chars = list(line)
        i = 0
        while i < len(chars):
            c = line[i]
            if in_block:
                if line.startswith("*/", i):
                    chars[i] = chars[i + 1] = " "
                    in_block = False
                    i += 2
                    continue
                chars[i] = " "
                i += 1
            elif line.startswith("//", i):
                for j in range(i, len(chars)):
                    chars[j] = " "
                break
            elif line.startswith("/*", i):
                in_block = True
                chars[i] = chars[i + 1] = " "
                i += 2
            elif c in "\"'":
                if c == "'" and i > 0 and line[i - 1].isalnum():
                    i += 1  # a digit separator
                    continue
                j = i + 1
                while j < len(line) and line[j] != c:
                    j += 2 if line[j] == "\\" else 1
                for k in range(i + 1, min(j, len(chars))):
                    chars[k] = "_"
                i = j + 1
            else:
                i += 1
        out.append("".join(chars))
    return out


def matching_brace(masked, row, col):
    """The (row, col) of the brace that closes the one at (row, col)."""
    depth = 0
    for r in range(row, len(masked)):
        start = col if r == row else 0
        for c in range(start, len(masked[r])):
            ch = masked[r][c]
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth == 0:
                    return r, c
    return None


CMP_FLIP = {"==": "!=", "!=": "==", "<": ">", ">": "<", "<=": ">=", ">=": "<="}
CMP_STRICT = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
LOGIC = {"&&": "||", "||": "&&"}
BINARY = re.compile(r"(?<=\S) (==|!=|<=|>=|<|>|&&|\|\|) (?=\S)")
NOT = re.compile(r"(?<![\w)\]!])!(?!=)")
BOOL = re.compile(r"\b(true|false)\b")
INT = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
STATEMENT_START = re.compile(r"^\s*(?!return\b|case\b|default\b|break\b|continue\b|else\b)[A-Za-z_:(*][^;{}]*;\s*$")
CALL = re.compile(r"^\s*[\w:.\->()\[\]*]+\(.*\);\s*$")
DECLARATION = re.compile(r"^\s*(const\s+|static\s+|constexpr\s+)*(auto|[\w:]+(<.*>)?[\s&*]+)\s*&?\w+\s*(=|\{|\(|;)")
IF_RETURN = re.compile(r"^(\s*if \(.*\)) return\b.*;\s*$")
BRANCH_OPEN = re.compile(r"^\s*(\} )?(if \(|else if \(|else \{|for \(|while \()")


def skip_line(code):
    s = code.strip()
    return (not s or s.startswith("#") or "static_assert" in s or s.startswith("template")
            or "SANDBOX_INTERNAL_ERROR" in s)


def find_mutants(rel, text):
    """Every mutant of one file: dicts with the file, the first and last line
    (1-based), the operator, the original and the new lines."""
    lines = text.split("\n")
    masked = mask(lines)
    found = []

    def add(op, row, new_lines, end=None):
        end = row if end is None else end
        old = lines[row:end + 1]
        if new_lines == old:
            return
        found.append({"file": rel, "line": row + 1, "end": end + 1, "op": op,
                      "old": old, "new": new_lines})

    def replace_at(row, start, stop, new):
        return [lines[row][:start] + new + lines[row][stop:]]

    for row, code in enumerate(masked):
        if skip_line(code):
            continue
        # Binary operators: clang-format puts one space each side of them,
        # none inside template brackets or around ->.
        for m in BINARY.finditer(code):
            op = m.group(1)
            s, e = m.span(1)
            if op in ("<", ">") and re.search(r"\b(template|static_cast|reinterpret_cast|const_cast)\s*$",
                                              code[:s]):
                continue
            if op in LOGIC:
                add("logic", row, replace_at(row, s, e, LOGIC[op]))
            if op in CMP_FLIP:
                add("cmp", row, replace_at(row, s, e, CMP_FLIP[op]))
            if op in CMP_STRICT:
                add("strict", row, replace_at(row, s, e, CMP_STRICT[op]))
        for m in NOT.finditer(code):
            add("not", row, replace_at(row, m.start(), m.end(), ""))
        for m in BOOL.finditer(code):
            add("bool", row, replace_at(row, m.start(), m.end(), "false" if m.group(1) == "true" else "true"))
        if not re.search(r"\[\s*\d+\s*\]\s*[;={]|^\s*(enum|case)\b|alignas", code):
            for m in INT.finditer(code):
                n = int(m.group(1), 0) if not m.group(1).startswith("0") or m.group(1) == "0" else None
                if n is None:
                    continue
                new = {0: "1", 1: "0"}.get(n, str(n + 1))
                add("int", row, replace_at(row, m.start(), m.end(), new))
        # A removed line stays an empty line, so that what follows keeps its
        # line numbers.
        if IF_RETURN.match(code):
            add("return", row, [""])
        elif re.match(r"^\s*return\b", code) and row > 0 and BRANCH_OPEN.match(masked[row - 1]) \
                and masked[row - 1].rstrip().endswith("{"):
            add("return", row, [""])
        elif STATEMENT_START.match(code) and (not DECLARATION.match(code) or re.match(r"^\s*(throw|delete)\b", code)) \
                and (row == 0 or masked[row - 1].rstrip().endswith((";", "{", "}", ":"))):
            add("call" if CALL.match(code) else "stmt", row, [""])
        if BRANCH_OPEN.match(code) and code.rstrip().endswith("{"):
            col = code.rstrip().rfind("{")
            close = matching_brace(masked, row, col)
            if close and close[0] > row + 0 and close[0] - row >= 2:
                r2, c2 = close
                body = lines[row + 1:r2]
                if any(b.strip() for b in body):
                    found.append({"file": rel, "line": row + 1, "end": r2 + 1, "op": "body",
                                  "old": lines[row:r2 + 1], "new": [lines[row], *[""] * len(body), lines[r2]]})
    return found


def assign_ids(mutants):
    """Each mutant's id: of its file, operator, text before and after, so that
    it outlives changes elsewhere in the file; the second of two alike in one
    file also counts the first."""
    seen = defaultdict(int)
    for m in mutants:
        key = "\n".join([m["file"], m["op"], *[s.strip() for s in m["old"]], "=>", *[s.strip() for s in m["new"]]])
        if seen[key]:
            key += f"\n#{seen[key]}"
        seen[key.split("\n#")[0]] += 1
        m["id"] = hashlib.sha1(key.encode()).hexdigest()[:10]


def describe(m):
    old = m["old"][0].strip()
    if m["op"] == "body":
        return f"body of `{old}` emptied (lines {m['line']}-{m['end']})"
    if m["op"] in ("stmt", "call", "return"):
        return f"`{old}` removed"
    return f"`{old}` -> `{m['new'][0].strip()}`"


def room_of(rel):
    parts = Path(rel).parts
    if parts[0] == "sandbox" and len(parts) > 2:
        return parts[1]
    return parts[0]


# --- Targets -----------------------------------------------------------------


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


# --- Equivalent mutants ------------------------------------------------------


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


# --- Building and testing ----------------------------------------------------


def run(cmd, cwd, timeout=None, log=None):
    """Run a command in its own process group, so that a stop ends all of it.
    Its output goes through a file: a grandchild in a group of its own (a
    worker, an X server) that outlives it holds no pipe open."""
    if STOP.is_set():
        raise KeyboardInterrupt
    with tempfile.TemporaryFile("w+", errors="replace") as out:  # a test may print any bytes
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        RUNNING.add(proc.pid)
        try:
            started = time.monotonic()
            while proc.poll() is None:
                if STOP.is_set() or (timeout and time.monotonic() - started > timeout):
                    kill_group(proc.pid)
                    proc.wait()
                    raise KeyboardInterrupt
                time.sleep(0.1)
        finally:
            RUNNING.discard(proc.pid)
        out.seek(0)
        text = out.read()
    if log:
        log.write(text)
    return proc.returncode, text


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def tree_files_names(rev):
    out = subprocess.run(["git", "-C", str(ROOT), "ls-tree", "-r", "-z", "--name-only", rev], check=True,
                         capture_output=True).stdout
    return [f for f in out.decode().split("\0") if f]


def tree_files(rev):
    """{path: (bytes, executable)} of the tree as it is, or as commit rev has it."""
    git = ["git", "-C", str(ROOT)]
    if rev is None:
        out = subprocess.run(git + ["ls-files", "-z", "--cached", "--others", "--exclude-standard"], check=True,
                             capture_output=True).stdout
        names = [f for f in out.decode().split("\0") if f and (ROOT / f).is_file()]
        return {f: ((ROOT / f).read_bytes(), os.access(ROOT / f, os.X_OK)) for f in names}
    out = subprocess.run(git + ["ls-tree", "-r", "-z", rev], check=True, capture_output=True).stdout
    files = {}
    for entry in filter(None, out.decode().split("\0")):
        meta, name = entry.split("\t", 1)
        mode, kind, obj = meta.split()
        if kind == "blob":
            data = subprocess.run(git + ["cat-file", "blob", obj], check=True, capture_output=True).stdout
            files[name] = (data, mode == "100755")
    return files


class Slot:
    """A copy of the tree with its own build folder, reused between runs so
    that each mutant builds incrementally."""

    def __init__(self, work, index, preset, jobs, test_jobs, rev):
        self.src = work / f"tree{index}"
        self.build = self.src / "build" / preset
        self.preset = preset
        self.jobs = jobs
        self.test_jobs = test_jobs
        self.rev = rev
        self.configured = False
        self.wanted = None  # the tree's files, read once: every mutant meets the same copy
        self.log = open(work / f"tree{index}.log", "a")

    def sync(self):
        """Bring the copy level with the tree as the run began: changed files
        only, so the build stays incremental. The files it put back or
        removed, relative to the copy."""
        if self.wanted is None:
            self.wanted = tree_files(self.rev)
        changed = []
        for rel, (data, executable) in self.wanted.items():
            dst = self.src / rel
            if dst.exists() and dst.read_bytes() == data:
                continue
            dst.parent.mkdir(parents=True, exist_ok=True)
            dst.write_bytes(data)
            dst.chmod(0o755 if executable else 0o644)
            changed.append(rel)
        for folder, dirs, names in os.walk(self.src):
            if Path(folder) == self.src and "build" in dirs:
                dirs.remove("build")
            for name in names:
                path = Path(folder) / name
                if str(path.relative_to(self.src)) not in self.wanted:
                    path.unlink()
                    changed.append(str(path.relative_to(self.src)))
        return changed

    def configure(self):
        if self.configured:
            return
        self.sync()
        code, out = run(["nice", "-n", "15", "cmake", "--preset", self.preset], self.src, log=self.log)
        if code:
            sys.exit(f"mutate: configuring the copy failed:\n{out[-2000:]}")
        self.configured = True

    def prepare(self):
        self.configure()
        code, out = self.make()
        if code:
            sys.exit(f"mutate: the unchanged tree does not build:\n{out[-2000:]}")
        self.tests = self.list_tests()

    def make(self):
        return run(["nice", "-n", "15", "cmake", "--build", str(self.build), f"-j{self.jobs}"], self.src,
                   log=self.log)

    def artifacts(self):
        """{path: mtime} of what the build makes: programs and libraries."""
        seen = {}
        for path in self.build.rglob("*"):
            if "CMakeFiles" in path.parts or not path.is_file():
                continue
            if path.suffix in (".so", ".a") or os.access(path, os.X_OK):
                seen[str(path)] = path.stat().st_mtime_ns
        return seen

    def list_tests(self):
        code, out = run(["ctest", "--test-dir", str(self.build), "--show-only=json-v1"], self.src)
        tests = []
        for t in json.loads(out)["tests"]:
            labels = [v for p in t.get("properties", []) if p["name"] == "LABELS" for v in p["value"]]
            tests.append({"name": t["name"], "command": t.get("command", []), "slow": "slow" in labels})
        return tests

    def tests_seeing(self, changed, rel, slow):
        """The tests whose program, arguments or compiled-in paths reach a
        rebuilt file. A rebuilt shared library reaches every test."""
        if any(p.endswith(".so") for p in changed):
            reached = lambda t: True  # noqa: E731
        else:
            contents = {}

            def reached(t):
                if not t["command"]:
                    return False
                if any(c in arg for c in changed for arg in t["command"]):
                    return True
                program = t["command"][0]
                if program not in contents and Path(program).is_file():
                    contents[program] = Path(program).read_bytes()
                return any(c.encode() in contents.get(program, b"") for c in changed)
        wanted_slow = [t for prefix, names in SLOW_TESTS.items() if rel.startswith(prefix) for t in names]
        return [t["name"] for t in self.tests
                if reached(t) and t["name"] not in SOURCE_CHECKS and (not t["slow"] or slow or t["name"] in wanted_slow)]

    def ctest(self, names, timeout, stop_on_failure=True, rerun=False):
        cmd = ["nice", "-n", "15", "ctest", "--test-dir", str(self.build), "--timeout", str(timeout),
               f"-j{self.test_jobs}", "--output-on-failure"]
        if rerun:
            cmd.append("--rerun-failed")
        else:
            cmd += ["-R", "^(" + "|".join(re.escape(n) for n in names) + ")$"]
        if stop_on_failure:
            cmd.append("--stop-on-failure")
        code, out = run(cmd, self.src, log=self.log)
        failed = re.findall(r"^\s*\d+ - (.+?) \((?:Failed|Timeout|SEGFAULT|Subprocess aborted|Not Run|[^()]*)\)$", out,
                            re.M)
        return code, failed

    def costs(self):
        """{test: seconds} of its last runs, as ctest keeps them."""
        data = self.build / "Testing" / "Temporary" / "CTestCostData.txt"
        costs = {}
        for row in data.read_text().splitlines() if data.exists() else []:
            if row == "---":
                break
            parts = row.rsplit(" ", 2)
            if len(parts) == 3:
                try:
                    costs[parts[0]] = float(parts[2])
                except ValueError:
                    pass
        return costs

    def judge(self, names, timeout):
        """(the test that fails twice, or None; the tests that failed once only)."""
        code, failed = self.ctest(names, timeout)
        if code == 0:
            return None, []
        # A failure counts once it happens again: a flake is no kill.
        code, again = self.ctest(names, timeout, stop_on_failure=False, rerun=True)
        if code:
            return (again or failed or ["a test"])[0], []
        code, failed_all = self.ctest(names, timeout, stop_on_failure=False)
        if code:
            code, again = self.ctest(names, timeout, stop_on_failure=False, rerun=True)
            if code:
                return (again or failed_all or ["a test"])[0], []
        return None, failed

    def try_mutant(self, m, timeout, slow):
        path = self.src / m["file"]
        original = path.read_text()
        lines = original.split("\n")
        lines[m["line"] - 1:m["end"]] = m["new"]
        before = self.artifacts()
        self.log.write(f"\n=== mutant {m['id']} {m['file']}:{m['line']}: {describe(m)}\n")
        try:
            path.write_text("\n".join(lines))
            code, out = self.make()
            if code and m["file"] not in out:
                code, out = self.make()  # the failure was not the mutant's: a build killed, a full disk
            if code:
                # The compiler refused it: that is no test's result, so it
                # counts as neither a kill nor a survivor.
                return {"result": "unbuilt"}
            after = self.artifacts()
            changed = [p for p, t in after.items() if before.get(p) != t]
            names = self.tests_seeing(changed, m["file"], slow)
            if not names:
                return {"result": "survived", "tests": 0}
            # First the tests that killed other mutants of the file, then the
            # quick ones: most mutants fall to one of them, and then the slow
            # ones need not run.
            likely = [n for n in names if base_name(n) in KILLERS[m["file"]]]
            costs = self.costs()
            quick = [n for n in names if costs.get(n, 0.0) < QUICK_SECONDS and n not in likely]
            flaky = []
            for part in (likely, quick, [n for n in names if n not in quick and n not in likely]):
                if not part:
                    continue
                killer, flakes = self.judge(part, timeout)
                flaky += flakes
                if killer:
                    KILLERS[m["file"]].add(base_name(killer))
                    return {"result": "killed", "by": killer, "tests": len(names)}
            return {"result": "survived", "tests": len(names), **({"flaky": flaky} if flaky else {})}
        finally:
            # The copy goes back to the tree's text, newer than its objects,
            # so the next build takes it.
            path.write_text(original)
            # A test of a mutant may write into the sources (a file named
            # twice that a fault let through): put back, or every later
            # mutant of this copy would meet that test failing.
            for rel in self.sync():
                self.log.write(f"mutate: the tests of mutant {m['id']} changed {rel} in the copy; put back\n")
                print(f"mutate: the tests of mutant {m['id']} changed {rel} in the copy; put back", file=sys.stderr)


# --- The run -----------------------------------------------------------------


def report(results, equivalent, out):
    by_room = defaultdict(lambda: defaultdict(int))
    survivors = []
    for m in results:
        r = m["outcome"]["result"]
        if r == "survived" and m["id"] in equivalent:
            r = "equivalent"
        by_room[room_of(m["file"])][r] += 1
        if r == "survived":
            survivors.append(m)
    w = out.write
    w(f"{'room':<12}{'mutants':>8}{'killed':>8}{'survived':>9}{'equiv':>7}{'unbuilt':>8}{'rate':>7}\n")
    total = defaultdict(int)
    for room in sorted(by_room):
        c = by_room[room]
        for k, v in c.items():
            total[k] += v
        w(row_line(room, c))
    w(row_line("all", total))
    w("rate: killed of killed and survived; an unbuilt mutant (the compiler refused it) and an equivalent one\n"
      "are no test's result, and count in neither\n")
    if survivors:
        w("\nSurvivors (a test of the behaviour, or a line in the equivalent list):\n")
    for m in survivors:
        w(f"{m['file']}:{m['line']}: {m['op']}: {describe(m)}\n")
        w(f"    {m['file']} {m['id']} <why it cannot change behaviour>\n")
    flaky = [m for m in results if m["outcome"].get("flaky")]
    for m in flaky:
        w(f"flaky: {m['file']}:{m['line']}: {', '.join(m['outcome']['flaky'])} failed once only\n")


def row_line(room, c):
    mutants = sum(c.values())
    judged = c["killed"] + c["survived"]
    rate = f"{100 * c['killed'] / judged:.0f}%" if judged else "-"
    return (f"{room:<12}{mutants:>8}{c['killed']:>8}{c['survived']:>9}{c['equivalent']:>7}{c['unbuilt']:>8}"
            f"{rate:>7}\n")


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
        epilog="operators: " + ", ".join(OPERATORS) + "\n\nexamples:\n"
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
    mutants = []
    for rel in files:
        text = (ROOT / rel).read_text() if args.at is None else subprocess.run(
            ["git", "-C", str(ROOT), "show", f"{args.at}:{rel}"], check=True, capture_output=True, text=True).stdout
        found = find_mutants(rel, text)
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
                found = find_mutants(old, (ROOT / new).read_text())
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
