#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the sources of the
# project that BUILD_DIR compiles (its compile_commands.json), one per core;
# fails on any finding. In a checkout with changes it reads only the changed
# sources (every one when a header changed); KELVORA_TIDY_ALL=1, which
# scripts/test.sh sets, reads every source.
#
# The sources of one room (one target, one command line) are read as one
# unit, a file that includes each, as the unity builds compile them: the
# headers they share, the standard library's above all, are then parsed and
# matched once a room, not once a source. What is reported is the same.
#
# A Windows build's database (clang-cl) is read by clang-tidy 19, as
# clang-tidy 14 cannot parse Microsoft's STL, and only for the sources that
# build/default does not compile too: the Windows-only ones. Of the checks 19
# has beyond 14's, those that would hold the two halves to different rules
# are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
db=$build/compile_commands.json
[ -f "$db" ] || { echo "check-tidy: $db not found; configure $build first" >&2; exit 1; }
tidy=(clang-tidy)
others=
if grep -q 'clang-cl' "$db"; then
  tidy=(clang-tidy-19 --checks=-performance-enum-size)
  others=build/default/compile_commands.json
fi
root=$PWD
# Empty: every source; otherwise a line "changed", then the changed files.
changed=
if [ -z "${KELVORA_TIDY_ALL:-}" ] && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  changed=$(printf 'changed\n'; git diff --name-only HEAD; git ls-files --others --exclude-standard)
  printf '%s\n' "$changed" | grep -q '\.h$' && changed=
fi
# The units and their database, gone when this ends.
units=$(mktemp -d "$build/tidy-units.XXXXXX")
trap 'rm -rf "$units"' EXIT
mapfile -t files < <(CHANGED="$changed" python3 "$root/scripts/tidy_units.py" "$db" "$root" "$others" "$units")
[ ${#files[@]} -gt 0 ] || { echo "check-tidy: no project sources in $db" >&2; exit 1; }
if [ "${files[*]}" = "-" ]; then
  echo "check-tidy: no changed sources since the last commit (KELVORA_TIDY_ALL=1 reads every one)" >&2
  exit 0
fi
# A unit's own lines are includes of sources, which the include check would
# flag: only findings in the project's own files are reported. Its heap in
# huge pages, as the build presets give the compilers: a tenth less CPU.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:-}:glibc.malloc.hugetlb=1
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 "${tidy[@]}" -p "$units" --config-file="$root/.clang-tidy" \
  --line-filter='[{"name":".cpp"},{"name":".cc"},{"name":".c"},{"name":".h"}]' --quiet 2>/dev/null
echo "check-tidy: $(grep -c . "$units/sources") sources of $build in ${#files[@]} units, no findings" >&2
