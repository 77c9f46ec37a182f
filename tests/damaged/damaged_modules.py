#!/usr/bin/env python3
"""Damaged modules against the sandbox, as a plugin author's day makes them.

usage: damaged_modules.py [--emulator PROGRAM] SANDBOX MODULE FIXTURE_DIR WORK_DIR
       damaged_modules.py --mutants N --seed S [--emulator PROGRAM] SANDBOX MODULE WORK_DIR
       damaged_modules.py --flips N --seed S SANDBOX MODULE WORK_DIR

The table: each case changes one field of the built module (or is a fixture
that crashes when loaded) and must end the sandbox with status 1 and one line
saying why; a few unusual but sound ones must load. The mutation run: N
random one-field changes of the module's headers, program headers and
dynamic table; no run may end by a signal or
with a status the sandbox does not document. The flips: N copies of the
module with one random byte of its code changed play the default match;
their crashes (in a hook, a timer, the settings page) end the worker
process, never the sandbox, and each is one line that says where.
"""
import argparse
import concurrent.futures
import glob
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time

DOCUMENTED = set(range(0, 8))  # docs/sandbox.md, "Exit status"
RUN_BOUND = 300  # seconds a single run may take: only a last resort against a hang


# [SECTION] The module's structure

class Elf:
    """The fields of an ELF64 shared object the cases change, by file offset."""

    def __init__(self, data):
        self.data = data
        self.phoff, = struct.unpack_from("<Q", data, 32)
        self.phnum, = struct.unpack_from("<H", data, 56)
        self.segments = []
        for i in range(self.phnum):
            at = self.phoff + i * 56
            kind, flags, offset, vaddr, _, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", data, at)
            self.segments.append(dict(index=i, at=at, type=kind, flags=flags, offset=offset, vaddr=vaddr,
                                      filesz=filesz, memsz=memsz))
        self.loads = [s for s in self.segments if s["type"] == 1]
        self.dynamic = next(s for s in self.segments if s["type"] == 2)
        self.tags = {}
        at = self.dynamic["offset"]
        while at + 16 <= self.dynamic["offset"] + self.dynamic["filesz"]:
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag == 0:
                break
            self.tags.setdefault(tag, (at + 8, value))
            at += 16

    def regions(self):
        """Where a mutant's one changed field may lie: [start, end) pairs."""
        d = self.dynamic
        return [(16, 64), (self.phoff, self.phoff + self.phnum * 56), (d["offset"], d["offset"] + d["filesz"])]


class Pe:
    """The fields of a PE32+ image the cases change, by file offset."""

    def __init__(self, data):
        self.data = data
        self.pe, = struct.unpack_from("<I", data, 0x3c)
        self.characteristics = self.pe + 4 + 18
        self.opt = self.pe + 24
        self.image_size, = struct.unpack_from("<I", data, self.opt + 56)

    def directory(self, index):
        return self.opt + 112 + index * 8


def put(data, at, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


# [SECTION] The table

def header(why):
    return f"not a loadable library ({why})"


def elf_cases(elf):
    first, second, third = elf.loads[0], elf.loads[1], elf.loads[2]
    dyn = elf.dynamic
    strtab_at, _ = elf.tags[5]
    relasz_at, relasz = elf.tags[8]
    _, rela = elf.tags[7]
    needed_at, _ = elf.tags[1]
    _, strsz = elf.tags[10]
    shoff, = struct.unpack_from("<Q", elf.data, 40)
    shsize = struct.unpack_from("<H", elf.data, 60)[0] * 64
    return [
        ("file size above memory size", put(elf.data, first["at"] + 40, "<Q", first["filesz"] - 8),
         f"its loadable segment {first['index']} holds {first['filesz']} bytes of the file but only "
         f"{first['filesz'] - 8} of memory"),
        ("segment past the address space", put(elf.data, second["at"] + 40, "<Q", 1 << 62),
         f"its loadable segment {second['index']} ({1 << 62} bytes at {second['vaddr']:#x}) reaches past "
         "the address space"),
        ("segments out of order", put(elf.data, third["at"] + 16, "<Q", second["vaddr"] - 0x1000),
         f"its loadable segment {third['index']} lies below its loadable segment {second['index']} before it"),
        ("overlapping segments", put(elf.data, second["at"] + 16, "<Q", first["vaddr"] + first["memsz"] - 0x10),
         f"its loadable segment {second['index']} overlaps its loadable segment {first['index']}"),
        ("no dynamic segment", put(elf.data, dyn["at"], "<I", 0),
         "it has no dynamic segment, so it is no shared library"),
        ("dynamic segment outside the loadable ones", put(elf.data, dyn["at"] + 16, "<Q", 0x7fff0000),
         f"its dynamic segment {dyn['index']} lies outside the file's loadable segments"),
        ("string table out of range", put(elf.data, strtab_at, "<Q", 0x40000000),
         f"its dynamic table's DT_STRTAB ({elf.tags[10][1]} bytes at 0x40000000) lies outside the file's "
         "loadable segments"),
        ("relocation size out of range", put(elf.data, relasz_at, "<Q", relasz << 20),
         f"its dynamic table's DT_RELA ({relasz << 20} bytes at {rela:#x}) lies outside the file's "
         "loadable segments"),
        # The first byte past the string table is already outside it.
        ("needed library named past the string table", put(elf.data, needed_at, "<Q", strsz),
         f"its dynamic table names a string at {strsz}, past its string table of {strsz} bytes"),
        ("section headers of another size", put(elf.data, 58, "<H", 40), "its section headers are 40 bytes, not 64"),
        ("cut short in its section headers", elf.data[:-8],
         f"its section headers (bytes {shoff} to {shoff + shsize}) lies past the end of the file at byte "
         f"{len(elf.data) - 8}"),
    ]


def elf_sound_cases(elf):
    """Modules unusual but sound: each plays the match the module as built plays."""
    # A last segment that is all .bss, as in a module stripped to its
    # segments: it holds no byte of the file and starts at its very end.
    note = next(s for s in elf.segments if s["type"] == 4)
    size = len(elf.data)
    top = max(s["vaddr"] + s["memsz"] for s in elf.loads)
    vaddr = (top + 0xfff) // 0x1000 * 0x1000 + size % 0x1000
    bss = bytearray(elf.data)
    struct.pack_into("<IIQQQQQQ", bss, note["at"], 1, 6, size, vaddr, vaddr, 0, 0x100, 0x1000)
    return [("a last segment of no file bytes, at the end of the file", bytes(bss))]


def pe_cases(pe):
    def directory_case(index, name):
        at = pe.directory(index)
        _, size = struct.unpack_from("<II", pe.data, at)
        return (f"{name} directory outside the image", put(pe.data, at, "<I", pe.image_size),
                f"its {name} directory ({size} bytes at {pe.image_size:#x}) lies outside the image of "
                f"{pe.image_size} bytes")

    flags, = struct.unpack_from("<H", pe.data, pe.characteristics)
    return [
        ("no DLL flag", put(pe.data, pe.characteristics, "<H", flags & ~0x2000),
         "it is no DLL (its header lacks the DLL flag)"),
        # The security directory alone is a file offset, not an image address.
        ("security directory outside the file", put(put(pe.data, pe.directory(4), "<I", len(pe.data)),
                                                    pe.directory(4) + 4, "<I", 8),
         f"its security directory (8 bytes at {len(pe.data):#x}) lies outside the file"),
        directory_case(0, "export"),
        directory_case(1, "import"),
        directory_case(10, "load configuration"),
    ]


def crash_cases(fixtures, suffix, windows):
    crash = ("its load in the worker process ended by exception 0xC0000005 (access violation)" if windows
             else "its load in the worker process was killed by SIGSEGV (Segmentation fault)")
    # Windows's loader catches a fault in a DLL's initialisers and fails the
    # load with its own message (in the system's language).
    at_init = "not a loadable library (" if windows else crash
    return [("crash at init", os.path.join(fixtures, f"fake_crash_at_init{suffix}"), at_init),
            ("crash in getPlugin", os.path.join(fixtures, f"fake_crash_in_get_plugin{suffix}"),
             crash + " at the module's first load, in getPlugin")]


# [SECTION] Running the sandbox

def run(args, module):
    command = ([args.emulator] if args.emulator else []) + [args.sandbox, "--module", module]
    try:
        p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_BOUND)
    except subprocess.TimeoutExpired:
        return None, "", f"no end within {RUN_BOUND} s"
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace").replace("\r\n", "\n")


def children(pid):
    kids = []
    for f in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(f) as c:
                kids += [int(k) for k in c.read().split()]
        except OSError:
            pass
    return kids


def maps_copy(pid):
    try:
        with open(f"/proc/{pid}/maps") as m:
            return "quarlen-sandbox-" in m.read()
    except OSError:
        return False


def hang_case(args):
    """A module that never returns from getPlugin is no reason to refuse it:
    the worker waits as long as a load takes, and Ctrl+C ends the run, the
    worker with it. Waits on the worker having mapped the module."""
    path = os.path.join(args.fixtures, "fake_hang_in_get_plugin.so")
    p = subprocess.Popen([args.sandbox, "--module", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    deadline, child = time.monotonic() + RUN_BOUND, None
    while child is None and time.monotonic() < deadline and p.poll() is None:
        child = next((k for k in children(p.pid) if maps_copy(k)), None)
        time.sleep(0.01)  # a look at the state, not a wait for it
    p.send_signal(signal.SIGINT)
    try:
        out, err = p.communicate(timeout=RUN_BOUND)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    err = err.decode(errors="replace")
    expected = (f"sandbox: cannot load module '{path}': its load in the worker process was cut short: "
                "the run is stopping\n")
    gone = child is not None and not os.path.exists(f"/proc/{child}")
    ok = child is not None and p.returncode == 130 and err == expected and out == b"" and gone
    print(f"{'ok  ' if ok else 'FAIL'} no return from getPlugin, then SIGINT: status {p.returncode}")
    if not ok:
        print(f"     expected status 130, the worker gone and stderr {expected!r}\n"
              f"     got stderr {err!r}, child {child}, gone {gone}")
    return 0 if ok else 1


def write(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def table(args, data, windows):
    suffix = ".dll" if windows else ".so"
    cases = [(name, write(args.work, f"damaged-{i}{suffix}", mutant), header(why))
             for i, (name, mutant, why) in enumerate(pe_cases(Pe(data)) if windows else elf_cases(Elf(data)))]
    cases += crash_cases(args.fixtures, suffix, windows)
    failures = 0
    for name, path, why in cases:
        status, out, err = run(args, path)
        # A reason ending in "(" is the start of the line; the rest is the system's.
        expected = f"sandbox: cannot load module '{path}': {why}"
        whole = err.count("\n") == 1 and err.endswith("\n")
        said = err.startswith(expected) if why.endswith("(") else err == expected + "\n"
        ok = status == 1 and whole and said and out == ""
        print(f"{'ok  ' if ok else 'FAIL'} {name}: status {status}")
        if not ok:
            failures += 1
            print(f"     expected status 1 and stderr {expected!r}\n     got stderr {err!r}\n     stdout {out[:200]!r}")
    sound = [] if windows else elf_sound_cases(Elf(data))
    as_built = run(args, args.module) if sound else None
    for i, (name, mutant) in enumerate(sound):
        status, out, err = run(args, write(args.work, f"sound-{i}{suffix}", mutant))
        ok = (status, out, err) == as_built and status == 0
        print(f"{'ok  ' if ok else 'FAIL'} {name}: status {status}")
        if not ok:
            failures += 1
            print(f"     expected the match of the module as built, status 0\n     got stderr {err!r}")
    if not windows:  # a signal reaches the program itself only without the emulator
        failures += hang_case(args)
    return failures


def mutants(args, data, windows):
    rng = random.Random(args.seed)
    regions = Elf(data).regions() if not windows else [(0, 0x400)]
    widths = [1, 2, 4, 8]
    cases = []
    for n in range(args.mutants):
        start, end = rng.choice(regions)
        width = rng.choice(widths)
        at = rng.randrange(start, end - width + 1) & ~(width - 1)
        old = int.from_bytes(data[at:at + width], "little")
        top = (1 << (8 * width)) - 1
        value = rng.choice([0, 1, top, old ^ (1 << rng.randrange(8 * width)), (old + rng.randrange(1, 0x1000)) & top,
                            rng.randrange(top + 1)])
        cases.append((n, width, at, value))

    def one(case):
        n, width, at, value = case
        mutant = bytearray(data)
        mutant[at:at + width] = value.to_bytes(width, "little")
        path = write(args.work, f"mutant-{n}{'.dll' if windows else '.so'}", bytes(mutant))
        result = run(args, path)
        os.remove(path)
        return result

    # Two at a time, as the flips: each run is its own processes and files.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(one, cases))
    failures, seen = 0, {}
    for (n, width, at, value), (status, _, err) in zip(cases, results):
        seen[status] = seen.get(status, 0) + 1
        if status not in DOCUMENTED:
            failures += 1
            print(f"FAIL mutant {n}: {width} bytes at {at:#x} set to {value:#x}: status {status}\n{err[-400:]}")
    print(f"{args.mutants} mutants (seed {args.seed}): " +
          ", ".join(f"status {s}: {c}" for s, c in sorted(seen.items(), key=lambda kv: str(kv[0]))))
    return failures


def flips(args, data):
    """Byte flips in the code: the segment loaded executable (PF_X)."""
    code = next(s for s in Elf(data).loads if s["flags"] & 1)
    rng = random.Random(args.seed)
    cases = []
    for n in range(args.flips):
        at = rng.randrange(code["offset"], code["offset"] + code["filesz"])
        mutant = bytearray(data)
        mutant[at] ^= 1 << rng.randrange(8)
        cases.append((n, at, write(args.work, f"flip-{n}.so", bytes(mutant))))
    # Two at a time: each run is its own processes and files.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda c: (c, run(args, c[2])), cases))
    failures, seen = 0, {}
    for (n, at, path), (status, _, err) in results:
        seen[status] = seen.get(status, 0) + 1
        crashed = status != 7 or "sandbox: the module crashed: its worker process " in err
        if status not in DOCUMENTED or not crashed:
            failures += 1
            print(f"FAIL flip {n}: a bit of the byte at {at:#x}: status {status}\n{err[-400:]}")
        os.remove(path)
    print(f"{args.flips} flips (seed {args.seed}): " +
          ", ".join(f"status {s}: {c}" for s, c in sorted(seen.items(), key=lambda kv: str(kv[0]))))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator")
    parser.add_argument("--mutants", type=int)
    parser.add_argument("--flips", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("sandbox")
    parser.add_argument("module")
    parser.add_argument("rest", nargs="+")
    args = parser.parse_args()
    if args.mutants is None and args.flips is None:
        args.fixtures, args.work = args.rest
    else:
        args.work, = args.rest
    os.makedirs(args.work, exist_ok=True)
    with open(args.module, "rb") as f:
        data = f.read()
    windows = data[:2] == b"MZ"
    if args.flips is not None:
        failures = flips(args, data)
    elif args.mutants is not None:
        failures = mutants(args, data, windows)
    else:
        failures = table(args, data, windows)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
