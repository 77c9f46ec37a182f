"""The run's report: killed and survived by room and by kind (operator),
and each survivor."""

from collections import defaultdict

from mutation.common import OPERATORS
from mutation.finding import describe, room_of


def report(results, equivalent, out):
    by_room = defaultdict(lambda: defaultdict(int))
    by_kind = defaultdict(lambda: defaultdict(int))
    survivors = []
    for m in results:
        r = m["outcome"]["result"]
        if r == "survived" and m["id"] in equivalent:
            r = "equivalent"
        by_room[room_of(m["file"])][r] += 1
        by_kind[m["op"]][r] += 1
        if r == "survived":
            survivors.append(m)
    w = out.write
    w(f"{'room':<12}{'mutants':>8}{'killed':>8}{'survived':>9}{'equiv':>7}{'unbuilt':>8}{'rate':>7}\n")
    total = defaultdict(int)
    for room in sorted(by_room):
        c = by_room[room]
        for k, v in c.items():
            total[k] += v
        w(row_line(room, c))
    w(row_line("all", total))
    w(f"\n{'kind':<12}{'mutants':>8}{'killed':>8}{'survived':>9}{'equiv':>7}{'unbuilt':>8}{'rate':>7}\n")
    for op in [op for op in OPERATORS if op in by_kind] + sorted(set(by_kind) - set(OPERATORS)):
        w(row_line(op, by_kind[op]))
    w("rate: killed of killed and survived; an unbuilt mutant (the compiler refused it) and an equivalent one\n"
      "are no test's result, and count in neither\n")
    if survivors:
        w("\nSurvivors (a test of the behaviour, or a line in the equivalent list):\n")
    for m in survivors:
        w(f"{m['file']}:{m['line']}: {m['op']}: {describe(m)}\n")
        w(f"    {m['file']} {m['id']} <why it cannot change behaviour>\n")
    flaky = [m for m in results if m["outcome"].get("flaky")]
    for m in flaky:
        w(f"flaky: {m['file']}:{m['line']}: {', '.join(m['outcome']['flaky'])} failed once only\n")


def row_line(room, c):
    mutants = sum(c.values())
    judged = c["killed"] + c["survived"]
    rate = f"{100 * c['killed'] / judged:.0f}%" if judged else "-"
    return (f"{room:<12}{mutants:>8}{c['killed']:>8}{c['survived']:>9}{c['equivalent']:>7}{c['unbuilt']:>8}"
            f"{rate:>7}\n")
