#!/usr/bin/env python3
"""Every command line the documents show, run as a reader would run it.

usage: documented_commands.py SOURCE_DIR WORK_DIR

The documents are README.md, CONTRIBUTING.md, bench/README.md and docs/*.md.
Their commands are the lines of ```sh blocks and the code spans that start
with scripts/, cmake or ctest. Each must have a row below: either it is run
here, from a scratch folder, and must exit and produce what the text says,
or it is a step of the project's own test run (scripts/test.sh, which CI's
.ci/run calls), which must run exactly that line. A documented command
without a row, or a row no document shows, fails.
"""
import glob
import os
import re
import shlex
import subprocess
import sys

BOUND = 900  # seconds: a last resort against a hang, never a measure of speed
PNG = b"\x89PNG\r\n\x1a\n"


# [SECTION] Reading the documents

def documents(root):
    names = ["README.md", "CONTRIBUTING.md", "bench/README.md"] + sorted(
        os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    return [n for n in names if os.path.exists(os.path.join(root, n))]


SPAN = re.compile(r"`((?:scripts/[\w.-]+\.sh|cmake|ctest)(?: [^`]*)?)`")


def commands(root):
    """(command, where) for every documented command line, in order."""
    found = []
    for name in documents(root):
        in_sh = False
        with open(os.path.join(root, name), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if line.startswith("```"):
                    in_sh = not in_sh and line.strip() == "```sh"
                    continue
                if in_sh:
                    command = line.split("#", 1)[0].strip()
                    if command:
                        found.append((command, f"{name}:{n}"))
                    continue
                found += [(m.group(1), f"{name}:{n}") for m in SPAN.finditer(line)]
    return found


# [SECTION] Running them

def run(root, command, cwd, display=False, stop_when_window=False):
    """Runs `command` through the shell as typed at a prompt in `cwd`, the
    repository's scripts reached by its path. Returns (status, out, err)."""
    line = re.sub(r"(^|&& )scripts/", lambda m: m.group(1) + shlex.quote(root) + "/scripts/", command)
    if stop_when_window:
        # Once the window is there, SIGTERM to the sandbox (demo.sh execs it).
        line = (f"{line} & p=$!; while kill -0 $p 2>/dev/null && ! xwininfo -name quarlen-sandbox >/dev/null 2>&1;"
                " do sleep 0.05; done; kill -TERM $p; wait $p")
    argv = ["sh", "-c", line]
    if display:
        # A display of its own, chosen where the C++ tests choose theirs.
        argv = [os.path.join(root, "tests/own_display.sh")] + argv
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def golden(root):
    with open(os.path.join(root, "tests/golden/default_match.out"), encoding="utf-8") as f:
        return f.read()


def check_demo(root, work, command):
    status, out, err = run(root, command, work)
    if status != 0:
        return f"status {status}: {err[-800:]}"
    if out != golden(root):
        return f"stdout is not the default match's console:\n{out[:800]}"
    return None


def check_help(root, work, command):
    status, out, err = run(root, command, work)
    if status != 0 or not out.startswith("usage: quarlen-sandbox"):
        return f"status {status}, stdout {out[:200]!r}, stderr {err[-400:]!r}"
    return None


def check_screenshot(root, work, command):
    picture = os.path.join(work, "page.png")
    if os.path.exists(picture):
        os.remove(picture)
    status, out, err = run(root, command, work)
    if status != 0:
        return f"status {status}: {err[-800:]}"
    if not os.path.exists(picture):
        return "no page.png in the folder it was run from"
    with open(picture, "rb") as f:
        if f.read(8) != PNG:
            return "page.png is no PNG"
    if out != golden(root):
        return "stdout is not the default match's console"
    return None


def check_gui(root, work, command):
    # The window opens, and the run ends as the host ends at exit (SIGTERM).
    status, out, err = run(root, command, work, display=True, stop_when_window=True)
    if status != 143:
        return f"status {status} (expected 143, stopped once its window was there): {err[-800:]}"
    if not out.endswith("Kelvora unloaded!\n"):
        return f"stdout does not end with the module's unload:\n{out[-400:]}"
    return None


def check_build_loop(root, work, command):
    # Configure and build are run for real (the tree is built: quick); the
    # ctest part is a step of scripts/test.sh, which runs this very suite.
    parts = [p.strip() for p in command.split("&&")]
    for part in parts:
        if part.startswith("ctest"):
            problem = check_step(root, work, part)
        else:
            status, _, err = run(root, part, root)
            problem = f"'{part}': status {status}: {err[-800:]}" if status != 0 else None
        if problem:
            return problem
    return None


def script_lines(root, name):
    with open(os.path.join(root, name), encoding="utf-8") as f:
        return [re.sub(r"\s*(>\S+|2>\S+|\|\| \S+=\S+|\|\| true)\s*$", "", l.strip()) for l in f]


def check_step(root, work, command):
    """The command is a line that scripts/test.sh (or .ci/run, or a script
    test.sh runs) runs."""
    lines = script_lines(root, "scripts/test.sh") + script_lines(root, ".ci/run")
    lines += [l for line in lines if re.fullmatch(r"scripts/[\w-]+\.sh", line) for l in script_lines(root, line)]
    wanted = [command, "exec bash " + command, "bash " + command]
    if any(line.split(" <")[0].strip() in wanted for line in lines):
        return None
    return "scripts/test.sh does not run it"


def check_selection(root, work, command):
    """The edit loop's halves: scripts/test.sh runs the whole (ctest --preset
    default), so each half must name tests of it."""
    problem = check_step(root, work, "ctest --preset default")
    if problem:
        return problem

    def listed(line):
        p = subprocess.run(shlex.split(line) + ["-N"], cwd=root, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=BOUND)
        return p.returncode, set(re.findall(r"Test +#\d+: (\S+)", p.stdout))

    status, part = listed(command)
    _, whole = listed("ctest --preset default")
    if status != 0 or not part:
        return f"'{command} -N' lists no test (status {status})"
    if not part < whole:
        return f"'{command}' names tests that 'ctest --preset default' does not run: {sorted(part - whole)[:5]}"
    return None


def check_tidy(root, work, command):
    # As run at a desk: only what changed since the last commit (the full
    # run is the clang_tidy test's, in scripts/test.sh).
    env = {k: v for k, v in os.environ.items() if k != "KELVORA_TIDY_ALL"}
    p = subprocess.run(["sh", "-c", f"{shlex.quote(root)}/{command}"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=BOUND)
    err = p.stderr.decode(errors="replace")
    if p.returncode != 0 or "check-tidy: " not in err:
        return f"status {p.returncode}: {p.stdout.decode(errors='replace')[-800:]}{err[-800:]}"
    return None


def check_suite(root, work, command):
    """scripts/test.sh is the project's test command, which CI runs."""
    with open(os.path.join(root, ".ci/run"), encoding="utf-8") as f:
        return None if re.search(rf"^exec bash {re.escape(command)}\b", f.read(), re.M) else ".ci/run does not run it"


def check_linux_only(root, work, command):
    """The Linux part alone: the same stages but the Windows one, said loudly."""
    full = subprocess.run(["bash", os.path.join(root, "scripts/test.sh"), "--list"], capture_output=True, text=True)
    part = subprocess.run(["bash", os.path.join(root, command.split()[0]), *command.split()[1:], "--list"],
                          capture_output=True, text=True)
    if part.returncode != 0 or full.returncode != 0:
        return f"status {part.returncode}: {part.stderr[-400:]}"
    if part.stdout.split() != [s for s in full.stdout.split() if s != "windows"] or "windows" not in full.stdout:
        return f"stages {part.stdout.split()}, all stages {full.stdout.split()}"
    if "SKIPPED: the Windows build" not in part.stderr:
        return "it does not say that it skipped the Windows part"
    return None


def blocks(root, name, language, before=None):
    """The ```LANGUAGE blocks of a document, in order (those before the
    heading BEFORE, when given)."""
    text = open(os.path.join(root, name), encoding="utf-8").read()
    if before:
        text = text.split(before, 1)[0]
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.M | re.S)


# The section of docs/plugin-authors.md the Windows stage's test plays.
WINDOWS_AUTHOR = "tests/windows/plugin_author.py"


def check_windows_author(root, work, command):
    """A command of the Windows section of docs/plugin-authors.md: the
    Windows stage's test (which needs the Windows build) runs that section."""
    p = subprocess.run([sys.executable, os.path.join(root, WINDOWS_AUTHOR), "--list", root], capture_output=True,
                       text=True)
    if p.returncode != 0:
        return f"{WINDOWS_AUTHOR} --list: status {p.returncode}: {p.stderr[-400:]}"
    if command not in p.stdout.splitlines():
        return f"{WINDOWS_AUTHOR} does not run it"
    with open(os.path.join(root, "tests/CMakeLists.txt"), encoding="utf-8") as f:
        if os.path.basename(WINDOWS_AUTHOR) not in f.read():
            return f"tests/CMakeLists.txt runs no {WINDOWS_AUTHOR}"
    return None


PLUGIN_AUTHOR = {}


def check_plugin_author(root, work, command):
    """docs/plugin-authors.md as a reader follows it: the install from this
    repository, then the plugin its own blocks show, built in a folder of
    its own against the installed package and played by the installed
    sandbox. Run once; each of its commands answers from that run."""
    if not PLUGIN_AUTHOR:
        PLUGIN_AUTHOR.update(play_plugin_author(root, os.path.join(work, "plugin-author")))
    return PLUGIN_AUTHOR.get(command, "not a command of docs/plugin-authors.md")


def play_plugin_author(root, work):
    import shutil
    shutil.rmtree(work, ignore_errors=True)
    plugin = os.path.join(work, "hello")
    os.makedirs(plugin)
    doc = "docs/plugin-authors.md"
    (cmakelists,), (source,) = blocks(root, doc, "cmake"), blocks(root, doc, "cpp")
    open(os.path.join(plugin, "CMakeLists.txt"), "w").write(cmakelists)
    open(os.path.join(plugin, "hello.cpp"), "w").write(source)
    env = dict(os.environ, HOME=work)
    results, failed = {}, None
    for n, block in enumerate(blocks(root, doc, "sh", before="## The plugin as a Windows DLL")):
        for line in block.splitlines():
            command = line.split("#", 1)[0].strip()
            if not command:
                continue
            if failed:
                results[command] = failed
                continue
            p = subprocess.run(["sh", "-c", command], cwd=root if n == 0 else plugin, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND)
            out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
            problem = f"status {p.returncode}: {err[-800:]}" if p.returncode != 0 else None
            if not problem and "quarlen-sandbox" in command and out != "Hello loaded!\nHello unloaded!\n":
                problem = f"the sandbox's console is not the plugin's:\n{out[:400]}"
            if not problem and "quarlen-sandbox" in command:
                problem = play_like_windows(root, command, plugin, env)
            results[command] = problem
            failed = failed or (problem and f"an earlier command failed: {problem}")
    return results


def play_like_windows(root, command, plugin, env):
    """The plugin's page clicked, a match and its trace: what the Windows
    stage's test holds the plugin's DLL under Wine to."""
    import shutil
    golden = os.path.join(root, "tests/plugin_author/hello")
    shutil.copy(golden + ".qsc", plugin)
    p = subprocess.run(["sh", "-c", f"{command} --script hello.qsc --trace trace.jsonl"], cwd=plugin, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND)
    trace = os.path.join(plugin, "trace.jsonl")
    got = {"out": p.stdout, "err": p.stderr, "trace.jsonl": open(trace, "rb").read() if os.path.exists(trace) else b""}
    for what, content in got.items():
        with open(f"{golden}.{what}", "rb") as f:
            if content != f.read():
                return f"with --script hello.qsc (status {p.returncode}), its {what} is not tests/plugin_author/hello.{what}"
    return None


ROWS = {
    "scripts/demo.sh": check_demo,
    "scripts/demo.sh --help": check_help,
    "scripts/demo.sh --screenshot page.png": check_screenshot,
    "scripts/demo.sh --gui": check_gui,
    "scripts/test.sh": check_suite,
    "scripts/test.sh --linux-only": check_linux_only,
    "cmake --preset default && cmake --build --preset default": check_build_loop,
    "ctest --preset default -LE slow": check_selection,
    "ctest --preset default -L slow": check_selection,
    "ctest --preset default": check_step,
    "scripts/build-windows.sh": check_step,
    "ctest --preset windows": check_step,
    "scripts/package.sh": check_step,
    "scripts/check-reproducible.sh": check_step,
    "scripts/bench.sh": check_step,
    "scripts/check-tidy.sh": check_tidy,
    "cmake --install build/default --prefix ~/quarlen-sdk": check_plugin_author,
    "cmake -S . -B build -DCMAKE_PREFIX_PATH=~/quarlen-sdk": check_plugin_author,
    "cmake --build build": check_plugin_author,
    "~/quarlen-sdk/bin/quarlen-sandbox --module build/Hello.so": check_plugin_author,
    "cmake --install build/windows --prefix ~/quarlen-sdk-win": check_windows_author,
    "cmake -S . -B bw --toolchain ~/quarlen-sdk-win/lib/cmake/QuarlenSandbox/windows-toolchain.cmake "
    "-DCMAKE_PREFIX_PATH=~/quarlen-sdk-win": check_windows_author,
    "cmake --build bw": check_windows_author,
    "~/quarlen-sdk-win/bin/quarlen-sandbox-wine --module bw/Hello.dll": check_windows_author,
}


def main():
    root, work = (os.path.abspath(a) for a in sys.argv[1:3])
    os.makedirs(work, exist_ok=True)
    failures, done = 0, {}
    documented = commands(root)
    for command, where in documented:
        if command in done:
            continue
        check = ROWS.get(command)
        if check is None:
            problem = "a documented command that no test runs: give it a row in tests/docs/documented_commands.py"
        else:
            problem = check(root, work, command)
        done[command] = problem
        print(f"{'ok  ' if not problem else 'FAIL'} {where}: {command}" + (f"\n     {problem}" if problem else ""))
        failures += bool(problem)
    for command in ROWS:
        if command not in done:
            print(f"FAIL no document shows '{command}' any more: drop its row")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
