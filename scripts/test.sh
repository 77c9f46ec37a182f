#!/usr/bin/env bash
# Builds and runs every test: the default build (valgrind run included), the
# sanitizer build, the Clang build, a bounded fuzzing run of the script
# parser, the Windows build under Wine with its release package and a check
# that a clean rebuild gives the same module, and the benchmarks once (their
# figures are printed, not judged). Each line below is one a document shows.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
stage() { echo "== $1 ($SECONDS s in)" >&2; }

stage "default build"
cmake --preset default >/dev/null
cmake --build --preset default
# Every check runs; clang-tidy reads every source here, not only what changed.
export KELVORA_TIDY_ALL=1
ctest --preset default -LE slow
ctest --preset default -L slow

for preset in asan clang fuzz; do
  stage "$preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

stage "windows build and package"
scripts/package.sh
# A warm Wine: started once, quietly, before the tests; a cold one makes each
# test wait on its background processes.
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
wineboot -i </dev/null >/dev/null 2>&1
status=0
ctest --preset windows || status=$?
wineserver -k </dev/null >/dev/null 2>&1 || true
[ $status -eq 0 ] || exit $status
stage "windows module rebuilt clean: the same bytes"
scripts/check-reproducible.sh

stage "benchmarks"
scripts/bench.sh
stage "done"
