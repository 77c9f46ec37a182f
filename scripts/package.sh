#!/usr/bin/env bash
# Builds the Windows module and writes its release package,
# build/windows/dist/Kelvora-<version>-win64.zip, in the Windows build's own folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-windows.sh
zip=$(python3 scripts/package.py build/windows build/windows/msvc-abi build/windows/dist)
echo "package: $zip" >&2
