#!/usr/bin/env python3
"""Every non-leaf function of a DLL has unwind data: an entry of its .pdata
covers its first instruction, so that a stack walk (a crash dump, an
exception unwinding) can pass through it.

The functions come from the DLL's PDB: its procedures (with their sizes) and
its public function symbols, which name what has no debug information (the
runtime's assembly). A function is non-leaf when its code calls, pushes or
moves the stack pointer; a leaf function needs no entry.

usage: pdata_check.py LLVM_PDBUTIL LLVM_OBJDUMP DLL PDB
"""
import bisect
import re
import struct
import subprocess
import sys


def sections_and_pdata(dll):
    data = open(dll, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    base = struct.unpack_from("<Q", data, optional + 24)[0]
    exception_rva, exception_size = struct.unpack_from("<II", data, optional + 112 + 3 * 8)
    sections = []
    for i in range(count):
        at = optional + optional_size + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode()
        vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
        flags = struct.unpack_from("<I", data, at + 36)[0]
        sections.append((name, rva, vsize, raw, bool(flags & 0x20000000)))

    def offset(rva):
        for _, start, size, raw, _ in sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} in no section")

    entries = []
    at = offset(exception_rva)
    for i in range(exception_size // 12):
        begin, end, _ = struct.unpack_from("<III", data, at + 12 * i)
        entries.append((begin, end))
    return base, sections, sorted(entries)


def functions(pdbutil, pdb, sections):
    """{rva: (name, size or None)} of every function the PDB names: its
    procedures, and its public symbols in code (assembly has no flags)."""
    out = {}
    dump = subprocess.run([pdbutil, "dump", "--symbols", "--publics", pdb], capture_output=True, text=True,
                          check=True).stdout
    record = re.compile(r"\| (S_GPROC32|S_LPROC32|S_PUB32) \[size = \d+\] `(.*)`\n\s+(.*)")
    for kind, name, detail in record.findall(dump):
        where = re.search(r"addr = (\d+):(\d+)", detail)
        if not where:
            continue
        section, off = int(where.group(1)), int(where.group(2))
        if not 0 < section <= len(sections) or not sections[section - 1][4]:
            continue
        rva = sections[section - 1][1] + off
        size = re.search(r"code size = (\d+)", detail)
        if size:
            out[rva] = (name, int(size.group(1)))
        else:
            out.setdefault(rva, (name, None))
    return out


NON_LEAF = re.compile(r"^(call|push|enter)\b|^(sub|add|lea|mov|and)\s+rsp\b")


def non_leaf_starts(objdump, dll, base, funcs):
    starts = sorted(funcs)
    ends = {}
    for i, rva in enumerate(starts):
        size = funcs[rva][1]
        ends[rva] = rva + size if size else (starts[i + 1] if i + 1 < len(starts) else rva + 1)
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-M", "intel", dll], capture_output=True,
                             text=True, check=True).stdout
    found = set()
    for line in listing.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)", line)
        if not m:
            continue
        rva, text = int(m.group(1), 16) - base, m.group(2).strip()
        i = bisect.bisect_right(starts, rva) - 1
        if i >= 0 and rva < ends[starts[i]] and NON_LEAF.match(text):
            found.add(starts[i])
    return found


def main():
    pdbutil, objdump, dll, pdb = sys.argv[1:5]
    base, sections, entries = sections_and_pdata(dll)
    funcs = functions(pdbutil, pdb, sections)
    begins = [b for b, _ in entries]
    missing = []
    for rva in sorted(non_leaf_starts(objdump, dll, base, funcs)):
        i = bisect.bisect_right(begins, rva) - 1
        if i < 0 or not entries[i][0] <= rva < entries[i][1]:
            missing.append(f"{funcs[rva][0]} at {rva:#x}")
    for m in missing:
        print(f"pdata_check: no unwind data for {m}")
    print(f"pdata_check: {len(funcs)} functions, {len(entries)} .pdata entries, {len(missing)} without")
    sys.exit(1 if missing or not funcs else 0)


if __name__ == "__main__":
    main()
