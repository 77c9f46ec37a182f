#!/usr/bin/env bash
# Builds the Windows module and writes its release package,
# build/dist/Kelvora-<version>-win64.zip.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-windows.sh
zip=$(python3 scripts/package.py build/windows build/windows/msvc-abi build/dist)
echo "package: $zip" >&2
