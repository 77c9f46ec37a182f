"""Building and testing each mutant in a copy of the tree of its own."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from mutation.common import ROOT, QUICK_SECONDS, SLOW_TESTS, SOURCE_CHECKS, STOP, KILLERS, RUNNING, base_name
from mutation.finding import describe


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
