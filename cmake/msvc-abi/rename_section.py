#!/usr/bin/env python3
"""Renames a section of a COFF object file in place, for names of at most
eight bytes (held in the section header itself). Debian's llvm-objcopy 19
cannot rename COFF sections.

usage: rename_section.py OBJ OLD NEW
"""
import struct
import sys


def main():
    path, old, new = sys.argv[1:4]
    if len(old) > 8 or len(new) > 8:
        sys.exit("rename_section.py: names longer than 8 bytes live in the string table")
    data = bytearray(open(path, "rb").read())
    count, = struct.unpack_from("<H", data, 2)
    optional, = struct.unpack_from("<H", data, 16)
    table = 20 + optional
    renamed = 0
    for i in range(count):
        at = table + 40 * i
        if data[at:at + 8].rstrip(b"\0") == old.encode():
            data[at:at + 8] = new.encode().ljust(8, b"\0")
            renamed += 1
    if not renamed:
        sys.exit(f"rename_section.py: {path}: no section {old}")
    open(path, "wb").write(data)


if __name__ == "__main__":
    main()
