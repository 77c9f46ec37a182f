#!/usr/bin/env bash
# Builds and runs every test: the default build (valgrind run included), the
# sanitizer build, and a bounded fuzzing run of the script parser.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in default asan fuzz; do
  echo "== $preset build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
