"""Finding mutants: where in a source each operator can change it, and what
to call each."""

import hashlib
import re
from collections import defaultdict
from pathlib import Path

from mutation.faults import calls_left_out, charset_drops, starts_statement, swaps, unbounded


def mask(lines):
    """The lines with comments, string and character literals blanked out
    (lengths kept), so that operators are only looked for in code."""
    out = []
    in_block = False
    for line in lines:
        chars = list(line)
        i = 0
        while i < len(chars):
            c = line[i]
            if in_block:
                if line.startswith("*/", i):
                    chars[i] = chars[i + 1] = " "
                    in_block = False
                    i += 2
                    continue
                chars[i] = " "
                i += 1
            elif line.startswith("//", i):
                for j in range(i, len(chars)):
                    chars[j] = " "
                break
            elif line.startswith("/*", i):
                in_block = True
                chars[i] = chars[i + 1] = " "
                i += 2
            elif c in "\"'":
                if c == "'" and i > 0 and line[i - 1].isalnum():
                    i += 1  # a digit separator
                    continue
                j = i + 1
                while j < len(line) and line[j] != c:
                    j += 2 if line[j] == "\\" else 1
                for k in range(i + 1, min(j, len(chars))):
                    chars[k] = "_"
                i = j + 1
            else:
                i += 1
        out.append("".join(chars))
    return out


def matching_brace(masked, row, col):
    """The (row, col) of the brace that closes the one at (row, col)."""
    depth = 0
    for r in range(row, len(masked)):
        start = col if r == row else 0
        for c in range(start, len(masked[r])):
            ch = masked[r][c]
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth == 0:
                    return r, c
    return None


CMP_FLIP = {"==": "!=", "!=": "==", "<": ">", ">": "<", "<=": ">=", ">=": "<="}
CMP_STRICT = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
LOGIC = {"&&": "||", "||": "&&"}
BINARY = re.compile(r"(?<=\S) (==|!=|<=|>=|<|>|&&|\|\|) (?=\S)")
NOT = re.compile(r"(?<![\w)\]!])!(?!=)")
BOOL = re.compile(r"\b(true|false)\b")
INT = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
STATEMENT_START = re.compile(r"^\s*(?!return\b|case\b|default\b|break\b|continue\b|else\b)[A-Za-z_:(*][^;{}]*;\s*$")
CALL = re.compile(r"^\s*[\w:.\->()\[\]*]+\(.*\);\s*$")
DECLARATION = re.compile(r"^\s*(const\s+|static\s+|constexpr\s+)*(auto|[\w:]+(<.*>)?[\s&*]+)\s*&?\w+\s*(=|\{|\(|;)")
IF_RETURN = re.compile(r"^(\s*if \(.*\)) return\b.*;\s*$")
BRANCH_OPEN = re.compile(r"^\s*(\} )?(if \(|else if \(|else \{|for \(|while \()")


def skip_line(code):
    s = code.strip()
    return (not s or s.startswith("#") or "static_assert" in s or s.startswith("template")
            or "SANDBOX_INTERNAL_ERROR" in s)


def find_mutants(rel, text, known=None):
    """Every mutant of one file: dicts with the file, the first and last line
    (1-based), the operator, the original and the new lines. `known` holds
    {name: type} of the timeouts and bounds other files define."""
    lines = text.split("\n")
    masked = mask(lines)
    found = []

    def add(op, row, new_lines, end=None):
        end = row if end is None else end
        old = lines[row:end + 1]
        if new_lines == old:
            return
        found.append({"file": rel, "line": row + 1, "end": end + 1, "op": op,
                      "old": old, "new": new_lines})

    def replace_at(row, start, stop, new):
        return [lines[row][:start] + new + lines[row][stop:]]

    for row, code in enumerate(masked):
        if skip_line(code):
            continue
        # Binary operators: clang-format puts one space each side of them,
        # none inside template brackets or around ->.
        for m in BINARY.finditer(code):
            op = m.group(1)
            s, e = m.span(1)
            if op in ("<", ">") and re.search(r"\b(template|static_cast|reinterpret_cast|const_cast)\s*$",
                                              code[:s]):
                continue
            if op in LOGIC:
                add("logic", row, replace_at(row, s, e, LOGIC[op]))
            if op in CMP_FLIP:
                add("cmp", row, replace_at(row, s, e, CMP_FLIP[op]))
            if op in CMP_STRICT:
                add("strict", row, replace_at(row, s, e, CMP_STRICT[op]))
        for m in NOT.finditer(code):
            add("not", row, replace_at(row, m.start(), m.end(), ""))
        for m in BOOL.finditer(code):
            add("bool", row, replace_at(row, m.start(), m.end(), "false" if m.group(1) == "true" else "true"))
        if not re.search(r"\[\s*\d+\s*\]\s*[;={]|^\s*(enum|case)\b|alignas", code):
            for m in INT.finditer(code):
                n = int(m.group(1), 0) if not m.group(1).startswith("0") or m.group(1) == "0" else None
                if n is None:
                    continue
                new = {0: "1", 1: "0"}.get(n, str(n + 1))
                add("int", row, replace_at(row, m.start(), m.end(), new))
        # A removed line stays an empty line, so that what follows keeps its
        # line numbers.
        if IF_RETURN.match(code):
            add("return", row, [""])
        elif re.match(r"^\s*return\b", code) and row > 0 and BRANCH_OPEN.match(masked[row - 1]) \
                and masked[row - 1].rstrip().endswith("{"):
            add("return", row, [""])
        elif STATEMENT_START.match(code) and (not DECLARATION.match(code) or re.match(r"^\s*(throw|delete)\b", code)) \
                and (row == 0 or masked[row - 1].rstrip().endswith((";", "{", "}", ":"))):
            add("call" if CALL.match(code) else "stmt", row, [""])
        if BRANCH_OPEN.match(code) and code.rstrip().endswith("{"):
            col = code.rstrip().rfind("{")
            close = matching_brace(masked, row, col)
            if close and close[0] > row + 0 and close[0] - row >= 2:
                r2, c2 = close
                body = lines[row + 1:r2]
                if any(b.strip() for b in body):
                    found.append({"file": rel, "line": row + 1, "end": r2 + 1, "op": "body",
                                  "old": lines[row:r2 + 1], "new": [lines[row], *[""] * len(body), lines[r2]]})

    def one_line(row):
        code = masked[row]
        return not skip_line(code) and bool(STATEMENT_START.match(code)) and starts_statement(masked, row)

    def removable(row):
        code = masked[row]
        return one_line(row) and (not DECLARATION.match(code) or re.match(r"^\s*(throw|delete)\b", code))

    for rule in (calls_left_out(lines, masked, removable, skip_line),
                 swaps(lines, masked, one_line, lambda code: bool(DECLARATION.match(code))),
                 unbounded(lines, masked, skip_line, known or {}),
                 charset_drops(lines, masked, skip_line)):
        for op, row, end, new_lines in rule:
            add(op, row, new_lines, end)
    return found


def assign_ids(mutants):
    """Each mutant's id: of its file, operator, text before and after, so that
    it outlives changes elsewhere in the file; the second of two alike in one
    file also counts the first."""
    seen = defaultdict(int)
    for m in mutants:
        key = "\n".join([m["file"], m["op"], *[s.strip() for s in m["old"]], "=>", *[s.strip() for s in m["new"]]])
        if seen[key]:
            key += f"\n#{seen[key]}"
        seen[key.split("\n#")[0]] += 1
        m["id"] = hashlib.sha1(key.encode()).hexdigest()[:10]


def describe(m):
    old = m["old"][0].strip()
    if m["op"] == "body":
        return f"body of `{old}` emptied (lines {m['line']}-{m['end']})"
    if m["op"] == "call" and m["new"] != [""] * len(m["new"]):
        return f"`{old}` -> `{{}}`"
    if m["op"] in ("stmt", "call", "return"):
        more = f" (lines {m['line']}-{m['end']})" if m["end"] > m["line"] else ""
        return f"`{old}` removed{more}"
    if m["op"] == "swap":
        return f"`{old}` and `{m['old'][1].strip()}` swapped"
    return f"`{old}` -> `{m['new'][0].strip()}`"


def room_of(rel):
    parts = Path(rel).parts
    if parts[0] == "sandbox" and len(parts) > 2:
        return parts[1]
    return parts[0]
