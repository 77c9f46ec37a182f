#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent, and quiet
# when everything is already there.
#   install-deps.sh          everything: the builds, the tests, the Windows build
#   install-deps.sh --demo   only what the sandbox's default match needs
set -euo pipefail

demo_packages=(
  build-essential cmake libfmt-dev libimgui-dev libstb-dev libgtest-dev
  libegl-dev libegl1-mesa-dev libgl1-mesa-dev libgl1-mesa-dri libglfw3-dev
)
packages=("${demo_packages[@]}"
  clang clang-format clang-tidy libclang-rt-14-dev binutils
  googletest libbenchmark-dev python3 xz-utils
  xvfb xauth x11-utils imagemagick valgrind
  clang-19 clang-tidy-19 clang-tools-19 lld-19 llvm-19 wine wine64 libwine-dev dpkg-dev patch
  mingw-w64-x86-64-dev
)
case "${1:-}" in
  --demo) packages=("${demo_packages[@]}") ;;
  "") ;;
  *) echo "install-deps: unknown argument '$1' (use --demo or nothing)" >&2; exit 2 ;;
esac

# The Windows build compiles Dear ImGui and GoogleTest from Debian's source
# packages, which needs a deb-src entry. It is made from the machine's own
# Debian entry (same URIs, suite, components and key), never from an address
# written here.
src_list=/etc/apt/sources.list.d/kelvora-deb-src.sources
has_src() {
  grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src' /etc/apt/sources.list
}
# Prints deb-src stanzas for the configured 'deb' entries that serve this
# release's own suite.
derive_src() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && (" " suites " ") ~ (" " want " ") && uris != "")
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n%s\n", uris, want, comps, (key != "" ? "Signed-By: " key "\n" : "")
        types = uris = suites = comps = key = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^Types:/      { sub(/^Types:[ \t]*/, "");      types = $0;  next }
      /^URIs:/       { sub(/^URIs:[ \t]*/, "");       uris = $0;   next }
      /^Suites:/     { sub(/^Suites:[ \t]*/, "");     suites = $0; next }
      /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0;  next }
      /^Signed-By:/  { sub(/^Signed-By:[ \t]*/, "");  key = $0;    next }
      END { flush() }' "$f"
  done
  # One-line entries: the same line with deb-src.
  if [ -f /etc/apt/sources.list ]; then
    awk -v want="$codename" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i == want) { $1 = "deb-src"; print; next } }' \
      /etc/apt/sources.list | sed 's/^deb-src \(.*\)$/# one-line entry: deb-src \1/'
  fi
}

need_src=0
[ "${1:-}" = --demo ] || has_src || need_src=1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi
if [ $need_src -eq 1 ]; then
  stanzas=$(derive_src)
  oneline=$(printf '%s\n' "$stanzas" | sed -n 's/^# one-line entry: //p')
  stanzas=$(printf '%s\n' "$stanzas" | grep -v '^# one-line entry: ' || true)
  if [ -n "$stanzas" ]; then
    echo "install-deps: adding source entries from the configured Debian entry ($src_list)" >&2
    printf '%s\n' "$stanzas" > "$src_list"
  elif [ -n "$oneline" ]; then
    echo "install-deps: adding source entries from /etc/apt/sources.list (${src_list%.sources}.list)" >&2
    printf '%s\n' "$oneline" > "${src_list%.sources}.list"
  else
    echo "install-deps: no configured Debian entry to derive a deb-src entry from; add one for" \
         "this release's main suite and run again" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
