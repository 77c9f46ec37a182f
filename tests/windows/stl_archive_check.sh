#!/usr/bin/env bash
# A checkout without ../shared: configuring the Windows build says which
# archive of Microsoft's STL it needs (tag, checksum, where it comes from, how
# to point the build at it); once KELVORA_MSVC_STL_ARCHIVE names one, the same
# build folder configures.
#   stl_archive_check.sh SOURCE_DIR ARCHIVE IMGUI_SOURCE_DIR GTEST_SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 archive=$2 imgui=$3 gtest=$4 work=$5
rm -rf "$work"
mkdir -p "$work/k"  # no "shared" beside "k"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/k" -xf -
cd "$work/k"
configure() {
  cmake --preset windows -DKELVORA_IMGUI_SOURCE_DIR="$imgui" -DKELVORA_GTEST_SOURCE_DIR="$gtest" >"$work/out.txt" 2>&1
}
fail() { echo "stl_archive_check: $1" >&2; cat "$work/out.txt" >&2; exit 1; }

if (unset KELVORA_MSVC_STL_ARCHIVE; configure); then
  fail "configured without the archive"
fi
said=$(tr -s ' \n' ' ' <"$work/out.txt")
for text in "msvc-build-tools-14.50" "fec6f710e99398c3a7b4379bddd37afcbd6f555c736db6f786a7f13b8205e073" \
            "https://github.com/microsoft/STL/archive/refs/tags/msvc-build-tools-14.50.tar.gz" \
            "KELVORA_MSVC_STL_ARCHIVE=/path/to/it scripts/package.sh"; do
  [[ $said == *"$text"* ]] || fail "the message does not say '$text'"
done
KELVORA_MSVC_STL_ARCHIVE=$archive configure || fail "did not configure once KELVORA_MSVC_STL_ARCHIVE was set"
echo "stl_archive_check: refused with the archive's tag, checksum and origin; configured once it was named" >&2
rm -rf "$work"
