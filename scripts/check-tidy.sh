#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the sources of the
# project that BUILD_DIR compiles (its compile_commands.json), one per core;
# fails on any finding. In a checkout with changes it reads only the changed
# sources (every one when a header changed); KELVORA_TIDY_ALL=1, which
# scripts/test.sh sets, reads every source.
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
mapfile -t files < <(python3 - "$db" "$root" "$others" <<'PY'
import json, os, sys
db, root, others = sys.argv[1:4]
def sources(path):
    out = []
    for entry in json.load(open(path)):
        f = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(f, root)
        # Ninja's database also holds the resource compiler's entries.
        if not rel.endswith((".cpp", ".cc", ".c")):
            continue
        if rel.split(os.sep)[0] in ("host", "plugin", "sandbox", "tests", "bench") and rel not in out:
            out.append(rel)
    return out
skip = set(sources(others)) if others and os.path.exists(others) else set()
for rel in sources(db):
    if rel not in skip:
        print(rel)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "check-tidy: no project sources in $db" >&2; exit 1; }
if [ -z "${KELVORA_TIDY_ALL:-}" ] && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t changed < <({ git diff --name-only HEAD; git ls-files --others --exclude-standard; } | sort -u)
  if ! printf '%s\n' "${changed[@]}" | grep -q '\.h$'; then
    mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -Fx -f <(printf '%s\n' "${changed[@]}" "") || true)
    if [ ${#files[@]} -eq 0 ]; then
      echo "check-tidy: no changed sources since the last commit (KELVORA_TIDY_ALL=1 reads every one)" >&2
      exit 0
    fi
  fi
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 "${tidy[@]}" -p "$build" --quiet 2>/dev/null
echo "check-tidy: ${#files[@]} files of $build, no findings" >&2
