"""What the mutation run's parts share: the tree's root, the operators, the
tests' kinds, the run's stop."""

import threading
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
DEFAULT_EQUIVALENT = ROOT / "scripts" / "mutants-equivalent.txt"
QUICK_SECONDS = 3.0  # a test that took less at its last run is run first
# Each operator and what it does, as --help shows them.
OPERATORS = {
    "cmp": "a comparison flipped (== and !=, < and >, <= and >=)",
    "strict": "a comparison made strict or loose (< and <=, > and >=)",
    "logic": "&& and || swapped",
    "not": "a ! dropped",
    "bool": "true and false swapped",
    "int": "an integer constant changed (0 and 1 swapped, n made n + 1)",
    "stmt": "a one-line statement removed",
    "call": "a call statement removed: on one line, over several, or alone under a wrapped if or else (made {})",
    "return": "an early return removed",
    "body": "a branch's or loop's body emptied",
    "swap": "two adjacent one-line statements of one block swapped where the order can matter (one changes what "
            "the other reads, or both call), unless one declares a name the other uses",
    "unbound": "a timeout or bound made none: a constant named k...Ms, k...Seconds, k...Bytes, kMax... (its "
               "definition, or its use where another file defines it) made its type's largest value, a poll's "
               "timeout made -1",
    "charset": "a character dropped from a set: a string literal searched as one (find_first_of, strpbrk, strspn, "
               "...) or made of escapes only",
}
# Slow tests that hold a file's behaviour: they run with the quick ones
# whenever they see the mutant (--slow runs every slow test that does).
SLOW_TESTS = {
    "sandbox/loader/": ["damaged_modules"],  # every damaged module, one field each: 4 seconds
}

# Checks that read the sources, not run them: a removed line fails the format
# check whatever it did, so none of them kills a mutant.
SOURCE_CHECKS = {"clang_format", "sandbox_layout", "clang_tidy", "clang_tidy_windows"}

STOP = threading.Event()
KILLERS = defaultdict(set)  # {file: the tests that killed a mutant of it}, tried first


RUNNING = set()  # the process groups of the builds and tests under way


def base_name(test):
    """A test's name without the parameter ctest may show after it."""
    return test.split("  #")[0].strip()
