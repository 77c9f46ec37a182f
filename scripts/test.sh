#!/usr/bin/env bash
# Builds and runs every test: the default build (valgrind run included), the
# sanitizer build, the Clang build, a bounded fuzzing run of the script
# parser, the Windows build under Wine with its release package and a check
# that a clean rebuild gives the same module, and the benchmarks once (their
# figures are printed, not judged). Each line below is one a document shows.
#
#   scripts/test.sh                everything (what CI runs)
#   scripts/test.sh --linux-only   without the Windows build, for a machine
#                                  without Microsoft's STL archive; it says so
set -euo pipefail
cd "$(dirname "$0")/.."

linux_only=false list=false
for arg in "$@"; do
  case $arg in
    --linux-only) linux_only=true ;;
    --list) list=true ;;  # the stages this run would play, and nothing else
    *) echo "test.sh: unknown argument '$arg' (use --linux-only or nothing)" >&2; exit 2 ;;
  esac
done
stages=(default asan clang fuzz)
$linux_only || stages+=(windows)
stages+=(benchmarks)
skipped() {
  $linux_only || return 0
  echo "== SKIPPED: the Windows build and all its tests (--linux-only); nothing here checked Kelvora.dll ==" >&2
}
if $list; then
  printf '%s\n' "${stages[@]}"
  skipped
  exit 0
fi
skipped

scripts/install-deps.sh
stage() { echo "== $1 ($SECONDS s in)" >&2; }

stage_default() {
  stage "default build"
  cmake --preset default >/dev/null
  cmake --build --preset default
  # Every check runs; clang-tidy reads every source here, not only what changed.
  export KELVORA_TIDY_ALL=1
  ctest --preset default -LE slow
  ctest --preset default -L slow
}

other() {
  local preset=$1
  stage "$preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}
stage_asan() { other asan; }
stage_clang() { other clang; }
stage_fuzz() { other fuzz; }

stage_windows() {
  stage "windows build and package"
  scripts/package.sh
  # A warm Wine: started once, quietly, before the tests; a cold one makes each
  # test wait on its background processes.
  export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
  wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
  wineboot -i </dev/null >/dev/null 2>&1
  local status=0
  ctest --preset windows || status=$?
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ $status -eq 0 ] || exit $status
  stage "windows module rebuilt clean: the same bytes"
  scripts/check-reproducible.sh
}

stage_benchmarks() {
  stage "benchmarks"
  scripts/bench.sh
}

for s in "${stages[@]}"; do "stage_$s"; done
stage "done"
skipped
