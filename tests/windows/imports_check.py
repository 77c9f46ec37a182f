#!/usr/bin/env python3
"""Checks every import of the given Windows images against what the real
Windows DLLs export, as MinGW-w64's import libraries (Debian's
mingw-w64-x86-64-dev) describe them: an independent list, read with llvm-nm,
never linked. A name that only Wine's DLLs export fails.

MinGW-w64 has no import library for the C++ runtime msvcp140*.dll; for those
the export table of Wine's msvcp140*.dll stands in, which is written to
match Microsoft's export list name for name (it is what lets programs built
with MSVC run under Wine). vcruntime140.dll is described by MinGW-w64's
vcruntime140_app, the same library built for store apps with the same exports.

The import libraries the build links with (arguments ending in .lib) are
checked to hold no Wine-only name (__wine_*, wine_*).

usage: imports_check.py READOBJ NM MINGW_LIB_DIR WINE_DLL_DIR IMAGE|LIB...
"""
import os
import re
import subprocess
import sys

MINGW = {
    "kernel32.dll": ["libkernel32.a"],
    "ucrtbase.dll": ["libucrtbase.a"],
    "vcruntime140.dll": ["libvcruntime140_app.a"],
    "user32.dll": ["libuser32.a"],
    "imm32.dll": ["libimm32.a"],
}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def mingw_names(nm, lib):
    # Each import member defines __imp_NAME.
    names = set()
    for line in run(nm, "--defined-only", lib).splitlines():
        m = re.match(r"^[0-9a-fA-F]* +[A-Za-z] __imp_(\S+)$", line)
        if m:
            names.add(m.group(1))
    return names


def wine_names(readobj, dll):
    return set(re.findall(r"Name: (\S+)", "\n".join(
        l for l in run(readobj, "--coff-exports", dll).splitlines() if "Name:" in l)))


def imports(readobj, image):
    out = {}
    dll = None
    for line in run(readobj, "--coff-imports", image).splitlines():
        m = re.match(r"^\s*Name: (\S+\.dll)$", line, re.I)
        if m:
            dll = m.group(1).lower()
            out.setdefault(dll, set())
            continue
        m = re.match(r"^\s*Symbol: (\S+)", line)
        if m and dll:
            out[dll].add(m.group(1))
    return out


def main():
    readobj, nm, mingw_dir, wine_dir = sys.argv[1:5]
    images = [a for a in sys.argv[5:] if not a.endswith(".lib")]
    libs = [a for a in sys.argv[5:] if a.endswith(".lib")]
    known = {}
    failures = []
    for lib in libs:
        for name in sorted(mingw_names(nm, lib)):
            if name.startswith(("__wine_", "wine_")):
                failures.append(f"{os.path.basename(lib)}: holds Wine's own {name}")
    for image in images:
        own = {os.path.basename(i).lower() for i in images}
        for dll, names in sorted(imports(readobj, image).items()):
            if dll in own:
                continue  # the project's own DLLs are checked by their exports
            if dll not in known:
                if dll in MINGW:
                    known[dll] = set().union(*(mingw_names(nm, os.path.join(mingw_dir, l)) for l in MINGW[dll]))
                elif dll.startswith("msvcp140"):
                    known[dll] = wine_names(readobj, os.path.join(wine_dir, dll))
                else:
                    failures.append(f"{os.path.basename(image)}: imports from {dll}, which no list here describes")
                    continue
            for name in sorted(names - known[dll]):
                failures.append(f"{os.path.basename(image)}: {dll}!{name} is not exported by Windows' {dll}")
    for f in failures:
        print(f)
    checked = sum(len(v) for v in known.values())
    print(f"imports_check: {len(images)} images, {len(libs)} import libraries, {len(known)} system DLLs "
          f"({checked} known names), {len(failures)} problems")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
