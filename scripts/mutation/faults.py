"""The faults a developer makes that an operator rarely does: a call left
out where the one-line rules miss it, two statements swapped, a timeout or
bound made "none", a character dropped from a set of characters. Each rule
yields (op, first row, last row, new lines); finding.py names them."""

import re

CONTROL = re.compile(r"^\s*(return|case|default|break|continue|goto|else|if|for|while|switch|do|try|catch|co_\w+)\b")
# A call's first line: a name, maybe qualified or a member, then its "(".
CALL_START = re.compile(r"^\s*(\(void\)\s*)?[A-Za-z_][\w:]*(\s*(\.|->)\s*\w+)*(<[\w:, ]*>)?\(")
DECL_NAME = re.compile(r"(\w+)\s*(?:=(?!=)|\{|\(|;|\[)")
BINDING = re.compile(r"^\s*(?:const\s+)?auto\s*&{0,2}\s*\[([\w\s,]+)\]")
BOUND_NAME = re.compile(r"^k(\w*(Ms|Us|Seconds|Bytes|Timeout|Limit)|Max[A-Z]\w*)$")
BOUND_DEF = re.compile(r"^(\s*(?:(?:static|inline|constexpr|const)\s+)+)((?:unsigned\s+|signed\s+)?[\w:]+(?:\s+long)?)"
                       r"\s+(k\w+)\s*=\s*([^,;]+);")
SET_CALLS = re.compile(r"\b(find_first_of|find_first_not_of|find_last_of|find_last_not_of|strchr|strrchr|strpbrk"
                       r"|strspn|strcspn)\s*\(")
WAITS = re.compile(r"\b(poll|ppoll|epoll_wait)\s*\(")
SIGNED_MAX = {32: "2147483647", 64: "9223372036854775807"}
SIGNED_BITS = {"int": 32, "signed": 32, "long": 64, "long long": 64, "std::int32_t": 32, "int32_t": 32,
               "std::int64_t": 64, "int64_t": 64, "std::ptrdiff_t": 64, "ssize_t": 64}


def closing(code, at):
    """The index of the parenthesis that closes the one at `at`, on one line."""
    depth = 0
    for i in range(at, len(code)):
        depth += {"(": 1, ")": -1}.get(code[i], 0)
        if depth == 0:
            return i
    return None


def top_commas(code, start, stop):
    depth, cuts = 0, []
    for i in range(start, stop):
        depth += {"(": 1, "[": 1, "{": 1, ")": -1, "]": -1, "}": -1}.get(code[i], 0)
        if code[i] == "," and depth == 0:
            cuts.append(i)
    return cuts


def starts_statement(masked, row):
    return row == 0 or masked[row - 1].rstrip().endswith((";", "{", "}", ":"))


def calls_left_out(lines, masked, simple, skip):
    """A call statement over several lines, and one alone under a wrapped
    `if (...)`/`else`, which the one-line rule leaves (the first is removed
    line for line; the second becomes `{}`, so the `if` keeps a body)."""
    for row, code in enumerate(masked):
        if CONTROL.match(code) or not CALL_START.match(code) or skip(code):
            continue
        if simple(row) and code.rstrip().endswith(";"):
            continue  # the one-line rule's
        prev = masked[row - 1].rstrip() if row else ""
        if code.rstrip().endswith(";") and (prev.endswith(")") or re.search(r"\belse$", prev)) \
                and not prev.lstrip().startswith("#") and code.count("(") == code.count(")"):
            indent = re.match(r"\s*", lines[row]).group(0)
            yield "call", row, row, [indent + "{}"]
            continue
        if not starts_statement(masked, row) or code.rstrip().endswith(";"):
            continue
        depth, end = 0, None
        for r in range(row, min(row + 40, len(masked))):
            for ch in masked[r]:
                depth += {"(": 1, ")": -1}.get(ch, 0)
            if depth <= 0:
                end = r if masked[r].rstrip().endswith(");") and depth == 0 else None
                break
        if end is not None and end > row:
            yield "call", row, end, [""] * (end - row + 1)


def declared(code):
    m = BINDING.match(code)
    if m:
        return {n.strip() for n in m.group(1).split(",")}
    m = DECL_NAME.search(code)
    return {m.group(1)} if m else set()


def words(code):
    return set(re.findall(r"\b[A-Za-z_]\w*\b", code))


def writes(code):
    """The names a statement changes: what it assigns, steps, declares or
    calls a member function of."""
    m = re.match(r"\s*(?:\+\+|--)?\s*([A-Za-z_]\w*)[\w.\->\[\]]*?\s*(?:(?:[-+*/|&^%]|<<|>>)?=(?!=)|\+\+|--|\.|->)", code)
    return ({m.group(1)} if m else set()) | declared(code)


def calls(code):
    return "(" in code


def swaps(lines, masked, simple, is_declaration):
    """Two adjacent one-line statements of one block, neither a control
    statement, swapped; not when one declares a name the other uses, nor
    when both declare one, nor when one declares one with no value."""
    for row in range(len(masked) - 1):
        a, b = masked[row], masked[row + 1]
        if not (simple(row) and simple(row + 1)) or CONTROL.match(a) or CONTROL.match(b):
            continue
        if re.match(r"\s*", a).group(0) != re.match(r"\s*", b).group(0) or a.strip() == b.strip():
            continue
        if is_declaration(a) and is_declaration(b) or any(is_declaration(c) and re.fullmatch(r"[^=({]*(\{\s*\})?;", c.strip())
                                                         for c in (a, b)):
            continue  # names made in the other order, or one made empty later: the same program
        names = (declared(a) if is_declaration(a) else set()) | (declared(b) if is_declaration(b) else set())
        if any(re.search(rf"\b{re.escape(n)}\b", other) for n in names for other in (a, b)
               if not (is_declaration(other) and n in declared(other))):
            continue
        # Only an order that can matter: one writes what the other reads or
        # writes, or both call out.
        if not (writes(a) & words(b) or writes(b) & words(a) or calls(a) and calls(b)):
            continue
        yield "swap", row, row + 1, [lines[row + 1], lines[row]]


def max_of(type_name):
    """The largest value of an integer or floating type, written so that it
    needs no header the file may lack."""
    t = " ".join(type_name.split())
    if t in ("double", "long double"):
        return "1e308"
    if t == "float":
        return "3e38f"
    if "unsigned" in t or "size_t" in t or "uint" in t:
        return f"static_cast<{t}>(-1)"
    bits = SIGNED_BITS.get(t)
    return SIGNED_MAX[bits] if bits else None


def bound_types(text):
    """{name: type} of the constants a text defines that name a timeout or a
    bound, so that their uses in other files can be made "none" too."""
    found = {}
    for line in text.split("\n"):
        m = BOUND_DEF.match(line)
        if m and BOUND_NAME.match(m.group(3)) and max_of(m.group(2)):
            found[m.group(3)] = m.group(2)
    return found


def unbounded(lines, masked, skip, known):
    """A timeout or bound made "none": a constant's definition, or a use of
    one another file defines, made its type's largest value; the timeout of
    a wait made -1 (no timeout)."""
    here = bound_types("\n".join(lines))
    for row, code in enumerate(masked):
        if skip(code):
            continue
        line = lines[row]
        m = BOUND_DEF.match(code)
        if m and m.group(3) in here:
            s, e = m.span(4)
            yield "unbound", row, row, [line[:s] + max_of(m.group(2)) + line[e:]]
            continue
        waits = []
        for w in WAITS.finditer(code):
            close = closing(code, w.end() - 1)
            cuts = top_commas(code, w.end(), close) if close else []
            if len(cuts) >= 2:
                s = cuts[-1] + 1
                arg = line[s:close].strip()
                waits.append((s, close))
                if arg not in ("-1", "0"):
                    yield "unbound", row, row, [line[:s] + " -1" + line[close:]]
        for u in re.finditer(r"(?<![\w:])((?:\w+::)*)(k\w+)\b", code):
            name = u.group(2)
            if name not in known or name in here or any(s <= u.start() < e for s, e in waits):
                continue
            if re.search(r"(to_string\(|\[)\s*$", code[:u.start()]):
                continue  # a bound shown in a message, or an array's size (too large to compile)
            yield "unbound", row, row, [line[:u.start()] + max_of(known[name]) + line[u.end():]]


def units(body):
    """A literal's characters: each escape sequence one unit."""
    out, i = [], 0
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body):
            m = re.match(r"\\(x[0-9a-fA-F]+|[0-7]{1,3}|u[0-9a-fA-F]{4}|.)", body[i:])
            out.append(m.group(0))
            i += len(m.group(0))
        else:
            out.append(body[i])
            i += 1
    return out


def control(unit):
    """Whether an escape writes a control character (a byte under 0x20, or 0x7f)."""
    if unit in ("\\n", "\\r", "\\t", "\\v", "\\f", "\\a", "\\b", "\\e"):
        return True
    m = re.fullmatch(r"\\(x([0-9a-fA-F]+)|([0-7]{1,3}))", unit)
    return bool(m) and (int(m.group(2), 16) if m.group(2) else int(m.group(3), 8)) in (*range(0x20), 0x7f)


def charset_drops(lines, masked, skip):
    """One character dropped from a string literal used as a set of
    characters: an argument of a set search, or a literal of escapes."""
    for row, code in enumerate(masked):
        if skip(code):
            continue
        line = lines[row]
        spans = []
        for c in SET_CALLS.finditer(code):
            close = closing(code, c.end() - 1)
            spans.append((c.end(), close if close else len(code)))
        for lit in re.finditer(r'"_*"', code):
            s, e = lit.span()
            if s and (code[s - 1].isalnum() or code[s - 1] == "_"):
                continue  # a raw or prefixed literal
            parts = units(line[s + 1:e - 1])
            in_set = any(a <= s < b for a, b in spans)
            escapes = all(control(p) or p == " " for p in parts) and any(control(p) for p in parts)
            if len(parts) < 2 or not (in_set or escapes and len(set(parts)) == len(parts)):
                continue
            # std::string("...", n) counts its bytes: one fewer too.
            counted = re.match(r'\s*,\s*(\d+)\s*\)', line[e:])
            for body in dict.fromkeys("".join(parts[:i] + parts[i + 1:]) for i in range(len(parts))):
                rest = line[e:]
                if counted:
                    rest = rest[:counted.start(1)] + str(int(counted.group(1)) - 1) + rest[counted.end(1):]
                yield "charset", row, row, [line[:s + 1] + body + '"' + rest]
