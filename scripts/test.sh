#!/usr/bin/env bash
# Builds and runs every test: the default build (valgrind run included), the
# sanitizer build, the Clang build, a bounded fuzzing run of the script
# parser, and the Windows build under Wine with its release package and a
# check that a clean rebuild gives the same module.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in default asan clang fuzz; do
  echo "== $preset build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "== windows build and package" >&2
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
echo "== windows module rebuilt clean: the same bytes" >&2
scripts/check-reproducible.sh
