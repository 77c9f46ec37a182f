#!/usr/bin/env bash
# Installs what is needed, builds, and plays the sandbox's default match:
# the host's console on stdout, the sandbox's own words on stderr.
# Extra arguments go to quarlen-sandbox (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --demo
cmake --preset default >/dev/null
cmake --build --preset default --target quarlen-sandbox Kelvora >/dev/null
exec build/default/bin/quarlen-sandbox "$@"
