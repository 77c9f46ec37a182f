#!/usr/bin/env python3
"""The mutation run's finder makes each kind of fault a developer makes, on a
small source, and none that would not compile or change nothing."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(sys.argv[1]) / "scripts"))
from mutation.finding import assign_ids, find_mutants  # noqa: E402

SOURCE = r"""constexpr int kWaitMs = 2000;
void f(int fd, std::string_view s) {
  std::fflush(stdout);
  fsync(fd);
  if (fd >= 0 &&
      fd < 9)
    fcntl(fd, F_SETFL, O_NONBLOCK);
  send(fd,
       s.data());
  const int a = 1;
  use(a);
  poll(nullptr, 0, kLookMs);
  if (s.size() > kMaxRecordBytes) return;
  if (s.find_first_of("#\\") != 0) return;
  if (s.find_first_of(std::string("\n\0", 2)) != 0) return;
  char buffer[kMaxRecordBytes];
}
"""

found = find_mutants("sandbox/room/f.cpp", SOURCE, {"kLookMs": "int", "kMaxRecordBytes": "std::size_t"})
assign_ids(found)
made = {(m["op"], m["line"], "|".join(s.strip() for s in m["new"])) for m in found}
expected = [
    ("call", 3, ""),  # a flush
    ("call", 4, ""),  # a sync
    ("call", 7, "{}"),  # a flag on a descriptor, under a wrapped if
    ("call", 8, "|"),  # a call over two lines
    ("swap", 3, "fsync(fd);|std::fflush(stdout);"),
    ("unbound", 1, "constexpr int kWaitMs = 2147483647;"),
    ("unbound", 12, "poll(nullptr, 0, -1);"),
    ("unbound", 13, "if (s.size() > static_cast<std::size_t>(-1)) return;"),
    ("charset", 14, 'if (s.find_first_of("\\\\") != 0) return;'),
    ("charset", 14, 'if (s.find_first_of("#") != 0) return;'),
    ("charset", 15, 'if (s.find_first_of(std::string("\\0", 1)) != 0) return;'),
]
unwanted = [
    ("swap", 10),  # use(a) needs a declared first
    ("unbound", 16),  # an array that large does not compile
]
failures = [f"no {op} mutant of line {line} giving `{new}`" for op, line, new in expected
            if (op, line, new) not in made]
failures += [f"a {op} mutant of line {line}" for op, line in unwanted if any(m[:2] == (op, line) for m in made)]
if len({m["id"] for m in found}) != len(found):
    failures.append("two mutants share an id")
for f in failures:
    print(f"mutation_kinds: {f}")
sys.exit(1 if failures else 0)
