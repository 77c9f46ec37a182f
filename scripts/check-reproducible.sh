#!/usr/bin/env bash
# Cleans the Windows build folder and rebuilds the module with everything it
# is made of (the SDK's import library, Dear ImGui, the runtime objects),
# then checks that Kelvora.dll and Kelvora.pdb come out byte for byte as
# before (what docs/windows.md claims; a build in another folder differs).
# The tests are not rebuilt: nothing of theirs goes into the module.
set -euo pipefail
cd "$(dirname "$0")/.."

files=(build/windows/bin/Kelvora.dll build/windows/bin/Kelvora.pdb)
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "check-reproducible: $f not built; run scripts/build-windows.sh" >&2; exit 1; }
done
keep=build/windows/reproducible-before
rm -rf "$keep"
mkdir -p "$keep"
cp "${files[@]}" "$keep/"
cmake --build --preset windows --clean-first --target Kelvora >/dev/null
status=0
for f in "${files[@]}"; do
  name=$(basename "$f")
  before=$(sha256sum "$keep/$name" | cut -d' ' -f1) after=$(sha256sum "$f" | cut -d' ' -f1)
  if [ "$before" != "$after" ]; then
    echo "check-reproducible: $name differs after a clean rebuild: $before, then $after (the first is $keep/$name)" >&2
    status=1
  else
    echo "check-reproducible: $name $after, twice" >&2
  fi
done
[ $status -ne 0 ] || rm -rf "$keep"
exit $status
