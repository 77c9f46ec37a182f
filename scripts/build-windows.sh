#!/usr/bin/env bash
# Builds the 64-bit Windows module with the MSVC C++ ABI (clang-cl, Microsoft's STL):
# beside pluginsdk.dll and quarlen-sandbox.exe. Dear ImGui comes from Debian's
# source package of the version the Linux build links.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
imgui_version=$(dpkg-query -W -f='${Version}' libimgui-dev)   # e.g. 1.86+ds-1+b1
upstream=${imgui_version%%-*}                                  # 1.86+ds
src=build/third_party/imgui-$upstream
if [ ! -f "$src/imgui.cpp" ]; then
  echo "build-windows: fetching Dear ImGui $upstream sources" >&2
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq "imgui=${imgui_version%+b*}" >/dev/null 2>&1) || {
    echo "build-windows: 'apt-get source imgui' failed; is the deb-src entry there?" >&2
    rm -rf "$tmp"
    exit 1
  }
  mkdir -p build/third_party
  rm -rf "$src"
  mv "$tmp/imgui-$upstream" "$src"
  rm -rf "$tmp"
fi
cmake --preset windows -DKELVORA_IMGUI_SOURCE_DIR="$PWD/$src" >/dev/null
# Objects made against an earlier preparation of the MSVC ABI runtime (its
# headers and libraries are not tracked as dependencies) are rebuilt.
ready=build/windows/msvc-abi/ready seen=build/windows/msvc-abi-ready
if cmp -s "$ready" "$seen"; then
  cmake --build --preset windows
else
  cmake --build --preset windows --clean-first
  cp "$ready" "$seen"
fi
echo "build-windows: build/windows/bin/Kelvora.dll" >&2
