#!/usr/bin/env python3
"""Checks the release package: exactly the files it promises, SHA256SUMS
that match them, and the very Kelvora.dll the tests ran.

usage: package_check.py ZIP DLL
"""
import hashlib
import sys
import zipfile

EXPECTED = {"Kelvora.dll", "Kelvora.pdb", "README.txt", "LICENSE", "THIRD-PARTY-NOTICES.txt", "SHA256SUMS"}


def main():
    zip_path, dll = sys.argv[1:3]
    try:
        z = zipfile.ZipFile(zip_path)
    except OSError as e:
        sys.exit(f"package_check: {zip_path}: {e.strerror} (scripts/package.sh writes it)")
    problems = []
    names = set(z.namelist())
    if names != EXPECTED:
        problems.append(f"files {sorted(names)}, expected {sorted(EXPECTED)}")
    sums = {}
    for line in z.read("SHA256SUMS").decode().splitlines():
        digest, name = line.split("  ", 1)
        sums[name] = digest
    if set(sums) != EXPECTED - {"SHA256SUMS"}:
        problems.append(f"SHA256SUMS lists {sorted(sums)}")
    for name, digest in sums.items():
        if name in names and hashlib.sha256(z.read(name)).hexdigest() != digest:
            problems.append(f"{name}: checksum differs from SHA256SUMS")
    with open(dll, "rb") as f:
        if z.read("Kelvora.dll") != f.read():
            problems.append(f"Kelvora.dll differs from {dll}")
    readme = z.read("README.txt").decode()
    # What a player needs: where it goes, how to see it loaded, how to take
    # it out, what it needs, how to check the files.
    for text in ("boost_setter_enabled", "cool_distance", "Windows 10", "Dear ImGui 1.", "plugin folder",
                 "Kelvora loaded!", "Removing it", "Visual C++ Redistributable", "Get-FileHash", "certutil -hashfile",
                 "only to read crash reports"):
        if text not in readme:
            problems.append(f"README.txt does not mention {text}")
    for p in problems:
        print(p)
    print(f"package_check: {len(names)} files, {len(problems)} problems")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
