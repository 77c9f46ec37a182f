"""What the mutation run's parts share: the tree's root, the operators, the
tests' kinds, the run's stop."""

import threading
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
DEFAULT_EQUIVALENT = ROOT / "scripts" / "mutants-equivalent.txt"
QUICK_SECONDS = 3.0  # a test that took less at its last run is run first
OPERATORS = ("cmp", "strict", "logic", "not", "bool", "int", "stmt", "call", "return", "body")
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
