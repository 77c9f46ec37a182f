#!/usr/bin/env python3
"""A plugin outside this tree built for Windows from the installed package,
as docs/plugin-authors.md tells an author: its Hello plugin, the commands of
its Windows section run as written. The package is installed, then moved
(nothing may point back at where it was installed, at this checkout or at
the STL archive), and the DLL is checked as Kelvora.dll is: the machine,
Control Flow Guard, the load configuration with the /GS cookie, its PDB,
imports only of what Kelvora.dll imports, each one Windows' own. Then it is
played under Wine: the console, stderr and trace of the Linux build of the
same plugin (tests/plugin_author/, which documented_commands holds the Linux
build to).

usage: plugin_author.py SOURCE_DIR BINARY_DIR WORK_DIR READOBJ NM MINGW_LIB_DIR WINE_DLL_DIR
       plugin_author.py --list SOURCE_DIR     the documented commands it runs
"""
import os
import re
import shutil
import subprocess
import sys

DOC = "docs/plugin-authors.md"
SECTION = "## The plugin as a Windows DLL"
BOUND = 600  # seconds: a last resort against a hang, never a measure of speed


def doc_text(root):
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        return f.read()


def blocks(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.M | re.S)


def windows_blocks(root):
    """The sh blocks of the Windows section, each a list of command lines."""
    text = doc_text(root)
    if SECTION not in text:
        sys.exit(f"plugin_author: {DOC} has no section '{SECTION}'")
    section = re.split(r"^## ", text.split(SECTION, 1)[1], flags=re.M)[0]
    found = []
    for block in blocks(section, "sh"):
        lines = [l.split("#", 1)[0].strip() for l in block.splitlines()]
        found.append([l for l in lines if l])
    return found


def run(command, cwd, env):
    p = subprocess.run(["sh", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=BOUND)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def readobj(tool, image, *what):
    return subprocess.run([tool, *what, image], check=True, capture_output=True, text=True).stdout


def image_facts(tool, image):
    """What the host and Windows' loader read of a DLL."""
    head = readobj(tool, image, "--file-headers")
    config = readobj(tool, image, "--coff-load-config")
    debug = readobj(tool, image, "--coff-debug-directory")
    imports = readobj(tool, image, "--coff-imports")
    dll_part = head.split("DLLCharacteristics", 1)[1].split("]", 1)[0] if "DLLCharacteristics" in head else ""
    cookie = re.search(r"SecurityCookie: (0x[0-9A-Fa-f]+)", config)
    return {
        "machine": re.search(r"Machine: (\S+)", head).group(1),
        "dll characteristics": set(re.findall(r"IMAGE_DLL_CHARACTERISTICS_\w+", dll_part)),
        "cookie": cookie is not None and int(cookie.group(1), 16) != 0,
        "guard": set(re.findall(r"CF_(?:INSTRUMENTED|FUNCTION_TABLE_PRESENT)\b", config)),
        "pdb": re.findall(r"PDBFileName: (\S+)", debug),
        "imports": {m.lower() for m in re.findall(r"^\s*Name: (\S+\.dll)$", imports, re.M | re.I)},
    }


def main():
    if sys.argv[1] == "--list":
        for block in windows_blocks(os.path.abspath(sys.argv[2])):
            print("\n".join(block))
        return
    root, binary, work = (os.path.abspath(a) for a in sys.argv[1:4])
    tool, nm, mingw_dir, wine_dir = sys.argv[4:8]
    shutil.rmtree(work, ignore_errors=True)
    plugin = os.path.join(work, "hello")
    os.makedirs(plugin)
    text = doc_text(root)
    (cmakelists,), (source,) = blocks(text, "cmake"), blocks(text, "cpp")
    with open(os.path.join(plugin, "CMakeLists.txt"), "w") as f:
        f.write(cmakelists)
    with open(os.path.join(plugin, "hello.cpp"), "w") as f:
        f.write(source)
    shutil.copy(os.path.join(root, "tests/plugin_author/hello.qsc"), plugin)

    # The install is read from this build, wherever it lies; the rest runs
    # with the package moved to another home, and no STL archive to be had.
    installed, moved = os.path.join(work, "installed"), os.path.join(work, "moved")
    env = dict(os.environ, HOME=installed, KELVORA_MSVC_STL_ARCHIVE=os.path.join(work, "no-stl-archive"))
    problems = []
    install, *rest = windows_blocks(root)
    for n, command in enumerate(install + [c for block in rest for c in block]):
        if n == len(install):
            os.rename(installed, moved)
            env["HOME"] = moved
        line = command.replace("build/windows", os.path.relpath(binary, root)) if n < len(install) else command
        status, out, err = run(line, root if n < len(install) else plugin, env)
        if status != 0:
            sys.exit(f"plugin_author: '{command}': status {status}\n{out[-1500:]}{err[-1500:]}")
        if command.startswith("cmake -S") or command.startswith("cmake --build"):
            problems += [f"'{command}': {l.strip()}" for l in (out + err).splitlines() if "warning" in l.lower()]
        if "quarlen-sandbox" in command and out.replace("\r\n", "\n") != "Hello loaded!\nHello unloaded!\n":
            problems.append(f"'{command}': the console is not the plugin's:\n{out[:400]}")

    prefix = re.search(r"--prefix (\S+)", " ".join(install))
    if not prefix:
        sys.exit(f"plugin_author: the first block of {DOC}'s Windows section installs nowhere: {install}")
    prefix = re.sub(r"^~", moved, prefix.group(1))
    dll = os.path.join(plugin, "bw", "Hello.dll")
    if not os.path.exists(dll):
        sys.exit(f"plugin_author: the documented build left no {dll}")
    # Nothing of the plugin's build reads this checkout or the build tree's kit.
    elsewhere = [os.path.join(root, d) for d in ("cmake", "host", "sandbox", "build/third_party")]
    elsewhere += [os.path.join(binary, d) for d in ("msvc-abi", "bin", "lib", "third_party")]
    for folder, _, files in os.walk(os.path.join(plugin, "bw")):
        for name in files:
            path = os.path.join(folder, name)
            if name.endswith((".dll", ".pdb", ".obj", ".lib", ".exp", ".ilk")):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                content = f.read()
            for place in elsewhere:
                if place + os.sep in content:
                    problems.append(f"{os.path.relpath(path, plugin)} names {place}")
    with open(os.path.join(plugin, "bw", "CMakeCache.txt"), encoding="utf-8") as f:
        cache = f.read()
    if "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n" not in cache:
        problems.append("the plugin's build is not RelWithDebInfo by default")
    # CMake's own flags, which come after the plugin's /INCREMENTAL:NO on the link line.
    problems += [f"CMakeCache.txt: {l}" for l in cache.splitlines()
                 if re.match(r"CMAKE_\w+_LINKER_FLAGS\w*:", l) and re.search(r"/INCREMENTAL(?!:NO)", l, re.I)]

    hello, kelvora = image_facts(tool, dll), image_facts(tool, os.path.join(binary, "bin", "Kelvora.dll"))
    for key in ("machine", "dll characteristics", "cookie", "guard"):
        if hello[key] != kelvora[key]:
            problems.append(f"Hello.dll's {key}: {hello[key]}, Kelvora.dll's: {kelvora[key]}")
    if not kelvora["cookie"] or kelvora["guard"] != {"CF_INSTRUMENTED", "CF_FUNCTION_TABLE_PRESENT"}:
        problems.append(f"Kelvora.dll lacks the /GS cookie or Control Flow Guard: {kelvora}")
    if hello["pdb"] != ["Hello.pdb"] or not os.path.exists(os.path.join(plugin, "bw", "Hello.pdb")):
        problems.append(f"Hello.dll names its PDB {hello['pdb']} (expected Hello.pdb, beside it)")
    if not hello["imports"] <= kelvora["imports"]:
        problems.append(f"Hello.dll imports {sorted(hello['imports'] - kelvora['imports'])}, which Kelvora.dll does not")
    p = subprocess.run([sys.executable, os.path.join(root, "tests/windows/imports_check.py"), tool, nm, mingw_dir,
                        wine_dir, dll, os.path.join(prefix, "bin", "pluginsdk.dll")],
                       capture_output=True, text=True)
    if p.returncode != 0:
        problems.append(p.stdout.strip())

    # Played as its Linux build plays (line ends aside).
    sandbox = os.path.join(prefix, "bin", "quarlen-sandbox-wine")
    status, out, err = run(f"'{sandbox}' --module bw/Hello.dll --script hello.qsc --trace trace.jsonl", plugin, env)
    golden = os.path.join(root, "tests/plugin_author/hello")
    trace = ""
    if os.path.exists(os.path.join(plugin, "trace.jsonl")):
        with open(os.path.join(plugin, "trace.jsonl"), encoding="utf-8") as f:
            trace = f.read()
    for what, got in (("out", out.replace("\r\n", "\n")), ("err", err), ("trace.jsonl", trace)):
        with open(f"{golden}.{what}", encoding="utf-8") as f:
            if got != f.read():
                problems.append(f"the {what} under Wine (status {status}) is not the Linux build's:\n{got[:600]}")

    for p in problems:
        print(p)
    print(f"plugin_author: Hello.dll {os.path.getsize(dll)} bytes, imports {sorted(hello['imports'])}, "
          f"{len(problems)} problems")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
