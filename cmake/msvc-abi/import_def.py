#!/usr/bin/env python3
"""Writes a module-definition (.def) file that lists every export of a DLL,
read from its export table, so that llvm-lib can make the import library MSVC
would link against. An export that lies outside the executable sections is
DATA. Stands in for the import libraries of MSVC's runtime, which Wine's own
.a files cannot replace: they hold no decorated C++ names.

usage: import_def.py READOBJ DLL OUT.def [SKIP...]
SKIP names exports to leave out: those the static runtime part defines
itself, as MSVC's does (Wine's kernel32 exports __chkstk, Windows' does not).
Wine's own extensions (__wine_*, wine_*) are left out too: Windows has none.
"""
import re
import subprocess
import sys


def main():
    readobj, dll, out = sys.argv[1:4]
    skip = set(sys.argv[4:])
    text = subprocess.run([readobj, "--coff-exports", "--sections", dll], check=True, capture_output=True,
                          text=True).stdout
    code = []
    for block in re.findall(r"Section \{(.*?)\n  \}", text, re.S):
        va = int(re.search(r"VirtualAddress: (0x[0-9A-Fa-f]+)", block).group(1), 16)
        size = int(re.search(r"VirtualSize: (0x[0-9A-Fa-f]+)", block).group(1), 16)
        if "IMAGE_SCN_MEM_EXECUTE" in block:
            code.append((va, va + size))
    # A forwarded export (ForwardedTo instead of RVA) is a function elsewhere.
    exports = re.findall(r"Export \{\s*Ordinal: \d+\s*Name: (\S+)\s*(?:RVA: (0x[0-9A-Fa-f]+)|ForwardedTo: \S+)", text)
    if not exports:
        sys.exit(f"import_def.py: {dll}: no exports found")
    name = dll.replace("\\", "/").rsplit("/", 1)[-1]
    with open(out, "w") as f:
        f.write(f"LIBRARY {name}\nEXPORTS\n")
        for symbol, rva in exports:
            if symbol in skip or symbol.startswith(("__wine_", "wine_")):
                continue
            data = bool(rva) and not any(lo <= int(rva, 16) < hi for lo, hi in code)
            f.write(f"  {symbol}{' DATA' if data else ''}\n")


if __name__ == "__main__":
    main()
