#!/usr/bin/env bash
# Builds the 64-bit Windows module with the MSVC C++ ABI (clang-cl, Microsoft's STL):
# beside pluginsdk.dll and quarlen-sandbox.exe. Dear ImGui comes from Debian's
# source package of the version the Linux build links (the one place that
# version is written is the installed libimgui-dev), GoogleTest from Debian's
# googletest package, wherever that installs its sources.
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
gtest_cmake=$(dpkg-query -L googletest | grep '/CMakeLists.txt$' | awk '{ print length, $0 }' | sort -n | head -1 | cut -d' ' -f2)
[ -n "$gtest_cmake" ] || { echo "build-windows: the googletest package lists no CMakeLists.txt" >&2; exit 1; }
cmake --preset windows -DKELVORA_IMGUI_SOURCE_DIR="$PWD/$src" -DKELVORA_GTEST_SOURCE_DIR="${gtest_cmake%/CMakeLists.txt}" >/dev/null
cmake --build --preset windows
echo "build-windows: build/windows/bin/Kelvora.dll" >&2
