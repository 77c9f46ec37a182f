#!/usr/bin/env bash
# Builds and runs every test, in three builds: the default one (GCC:
# clang-tidy and valgrind included), the Clang one with the sanitizers (a
# bounded fuzzing run of the script parser included), the Windows build under
# Wine with its release package and a check that a clean rebuild gives the
# same module; then the benchmarks once, from the default build (their
# figures are printed, not judged). Each line below is one a document shows.
# The Windows stage shares no file with the other two and waits mostly on
# Wine, so it runs beside them (its output is printed whole when it ends);
# the benchmarks run alone, last, on a machine this script no longer loads.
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
stages=(default asan)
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
# Every core: builds take theirs from Ninja, tests from this.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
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

stage_asan() {
  stage "asan build (Clang, sanitizers, fuzzing)"
  cmake --preset asan >/dev/null
  cmake --build --preset asan
  ctest --preset asan
}

# One Wine process, a cmd.exe reading the pipe on fd 9, lives through the
# Windows tests. Without it Wine stops its system processes (services,
# explorer, ...) after each test and starts them for the next, and a program
# started while they stop can end with status 1 before it runs, printing
# nothing (seen here a few times in some thousands of runs on busy cores).
# It is started before wineboot, so on a fresh clone no session of Wine is
# ending when it starts; when an older one was, it is started again.
wine_session() {
  local fifo
  for _ in 1 2 3; do
    fifo=$(mktemp -u) && mkfifo "$fifo"
    wine cmd.exe /q <"$fifo" >/dev/null 2>&1 &
    local keeper=$!
    exec 9>"$fifo" && rm -f "$fifo"
    wineboot -i </dev/null >/dev/null 2>&1
    kill -0 $keeper 2>/dev/null && return 0
    exec 9>&-
  done
  wineserver -k </dev/null >/dev/null 2>&1 || true
  echo "test.sh: Wine did not keep a process running in $WINEPREFIX" >&2
  exit 1
}

stage_windows() {
  stage "windows build and package"
  scripts/package.sh
  export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
  wine_session
  # Two tests at a time in the one Wine session: more start processes that
  # Wine is still stopping.
  local status=0
  CTEST_PARALLEL_LEVEL=2
  ctest --preset windows || status=$?
  exec 9>&-
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ $status -eq 0 ] || exit $status
  stage "windows module rebuilt clean: the same bytes"
  scripts/check-reproducible.sh
}

stage_benchmarks() {
  stage "benchmarks"
  scripts/bench.sh
}

windows_log=build/windows-stage.log
windows_pid=
if [[ " ${stages[*]} " == *" windows "* ]]; then
  mkdir -p build
  stage "windows stage started beside the others (its output: $windows_log)"
  # In a process group of its own, so that a failure elsewhere ends it whole.
  set -m
  (stage_windows; stage "windows stage done") >"$windows_log" 2>&1 &
  windows_pid=$!
  set +m
  trap 'kill -0 "$windows_pid" 2>/dev/null && kill -- -"$windows_pid" 2>/dev/null; true' EXIT
fi
for s in "${stages[@]}"; do
  case $s in
    windows) ;;
    benchmarks)
      if [ -n "$windows_pid" ]; then
        status=0
        wait "$windows_pid" || status=$?
        cat "$windows_log" >&2
        [ $status -eq 0 ] || { echo "test.sh: the windows stage failed (status $status)" >&2; exit $status; }
      fi
      stage_benchmarks ;;
    *) "stage_$s"; stage "$s stage done" ;;
  esac
done
stage "done"
skipped
