#!/usr/bin/env bash
# Builds and runs every test, in three builds: the default one (GCC:
# clang-tidy and valgrind included), the Clang one with the sanitizers (a
# bounded fuzzing run of the script parser included), the Windows build under
# Wine with its release package and a check that a clean rebuild gives the
# same module; then the benchmarks once, from the default build (their
# figures are printed, not judged). Each line below is one a document shows.
# The three builds share no file and their tests wait mostly on child
# processes (Wine's among them), so the asan and Windows stages run beside
# the default one (each one's output is printed whole when it ends). The
# benchmarks start once those two have ended, beside the default stage's
# last tests, which then run at the lowest priority: their figures are
# interleaved ratios, made to hold beside a load of that size
# (bench/README.md); their table is printed last.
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

default_build() {
  stage "default build"
  cmake --preset default >/dev/null
  cmake --build --preset default
}

default_tests() {
  # Every check runs; clang-tidy reads every source here, not only what changed.
  export KELVORA_TIDY_ALL=1
  # The quick and the slow tests in one run: the slow ones start first.
  ctest --preset default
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
  # At most two tests under Wine at a time (the preset's tests/wine_slots.json):
  # more start processes that Wine is still stopping. The checks that read
  # the images, and the builds in scratch trees, run beside them.
  local status=0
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

# The asan and Windows stages run beside the default one, each in a process
# group of its own (so that a failure elsewhere ends it whole), its output
# in build/NAME-stage.log, shown once it has ended. The default stage's tests
# and the benchmarks run in groups of their own too, the tests' output shown
# as it comes.
beside=() pids=()
start_beside() {
  local log=build/$1-stage.log
  mkdir -p build
  stage "$1 stage started beside the others (its output: $log)"
  set -m
  ("stage_$1"; stage "$1 stage done") >"$log" 2>&1 &
  pids+=($!) beside+=("$1")
  set +m
}
# Waits for the stages beside; the status of the first that failed.
wait_beside() {
  local i status first=0
  for i in "${!beside[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    statuses[$i]=$status
    [ $first -ne 0 ] || first=$status
  done
  return $first
}
show_beside() {
  local i
  for i in "${!beside[@]}"; do
    cat "build/${beside[$i]}-stage.log" >&2
    [ "${statuses[$i]}" -eq 0 ] || { echo "test.sh: the ${beside[$i]} stage failed (status ${statuses[$i]})" >&2; exit "${statuses[$i]}"; }
  done
}
trap 'for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && kill -- -"$p" 2>/dev/null; done; true' EXIT
statuses=()
for s in "${stages[@]}"; do
  case $s in windows | asan) start_beside "$s" ;; esac
done
default_build
set -m
default_tests </dev/null &
tests=$!
pids+=($tests)
set +m
bench=
if wait_beside && [[ " ${stages[*]} " == *" benchmarks "* ]]; then
  set -m
  (stage_benchmarks) >build/benchmarks-stage.log 2>&1 &
  bench=$!
  pids+=($bench)
  set +m
  # The tests left yield the cores to them: on two cores, tests beside them
  # at the same priority left no repetition undisturbed.
  renice -n 19 -g $tests >/dev/null 2>&1 || true
fi
status=0
wait $tests || status=$?
[ $status -eq 0 ] || { echo "test.sh: the default stage failed (status $status)" >&2; exit $status; }
stage "default stage done"
show_beside
if [ -n "$bench" ]; then
  status=0
  wait $bench || status=$?
  cat build/benchmarks-stage.log >&2
  [ $status -eq 0 ] || { echo "test.sh: the benchmarks failed (status $status)" >&2; exit $status; }
fi
stage "done"
skipped
