#!/usr/bin/env python3
"""The tests' one reader of JSON-lines files (the sandbox's traces).

usage: json_lines.py FILE                 every line one whole JSON object; prints how many
       json_lines.py FILE --print EXPR    then prints EXPR, over `calls` (the objects, in order)
       json_lines.py FILE --lines EXPR    then writes each text of EXPR on a line of its own,
                                          its bytes as the file had them (surrogateescape)

A line that is no JSON object fails with status 1, naming the file and line.
"""
import json
import sys


def main():
    path, rest = sys.argv[1], sys.argv[2:]
    calls = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f.read().splitlines(), 1):
            try:
                call = json.loads(line)
            except ValueError as e:
                sys.exit(f"{path}:{n}: not JSON ({e}): {line[:200]!r}")
            if not isinstance(call, dict):
                sys.exit(f"{path}:{n}: not a JSON object: {line[:200]!r}")
            calls.append(call)
    if not rest:
        print(len(calls))
    elif rest[0] == "--print" and len(rest) == 2:
        print(eval(rest[1], {"calls": calls}))
    elif rest[0] == "--lines" and len(rest) == 2:
        sys.stdout.buffer.write(b"".join(t.encode("utf-8", "surrogateescape") + b"\n"
                                         for t in eval(rest[1], {"calls": calls})))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
