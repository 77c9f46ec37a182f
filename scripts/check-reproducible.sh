#!/usr/bin/env bash
# Rebuilds Kelvora.dll from clean objects (its own and Dear ImGui's) in the
# same build folder and checks that the bytes are the same as before.
set -euo pipefail
cd "$(dirname "$0")/.."

dll=build/windows/bin/Kelvora.dll
[ -f "$dll" ] || { echo "check-reproducible: $dll not built; run scripts/build-windows.sh" >&2; exit 1; }
before=$(sha256sum "$dll" | cut -d' ' -f1)
cp "$dll" build/windows/Kelvora.dll.before
find build/windows/plugin/CMakeFiles/Kelvora.dir build/windows/CMakeFiles/imgui.dir \( -name '*.obj' -o -name '*.res' \) -delete
rm -f build/windows/bin/Kelvora.dll build/windows/bin/Kelvora.pdb build/windows/lib/imgui.lib
cmake --build --preset windows --target Kelvora >/dev/null
after=$(sha256sum "$dll" | cut -d' ' -f1)
if [ "$before" != "$after" ]; then
  echo "check-reproducible: Kelvora.dll differs after a clean rebuild: $before, then $after" \
       "(the first is build/windows/Kelvora.dll.before)" >&2
  exit 1
fi
rm -f build/windows/Kelvora.dll.before
echo "check-reproducible: Kelvora.dll $after, twice" >&2
