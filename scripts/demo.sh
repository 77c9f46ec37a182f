#!/usr/bin/env bash
# Installs what is needed, builds, and plays the sandbox's default match:
# the host's console on stdout, the sandbox's own words on stderr.
# Extra arguments go to quarlen-sandbox (try --help); relative paths in them
# are the caller's, as for any command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sandbox=$root/build/default/bin/quarlen-sandbox

say() { echo "demo: $*" >&2; }
"$root/scripts/install-deps.sh" --demo
[ -x "$sandbox" ] || say "first run: configuring and building the sandbox and the module (a few minutes)"
(cd "$root" && cmake --preset default >/dev/null)
# What is being compiled is shown as it goes; the whole log only when the build fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
(cd "$root" && cmake --build --preset default --target quarlen-sandbox Kelvora) 2>&1 | tee "$log" |
  sed -nu 's/^\(\[ *[0-9]*%\] \(Building\|Linking\) .*\)$/demo: \1/p' >&2
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  say "the build failed (status $status)"
  exit "$status"
fi
rm -f "$log"
trap - EXIT
exec "$sandbox" "$@"
