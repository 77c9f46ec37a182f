#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent, and quiet
# when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake clang clang-format clang-tidy libclang-rt-14-dev binutils
  libgtest-dev googletest libbenchmark-dev libfmt-dev python3 xz-utils
  libimgui-dev libstb-dev
  libegl-dev libegl1-mesa-dev libgl1-mesa-dev libgl1-mesa-dri libglfw3-dev
  xvfb xauth x11-utils imagemagick valgrind
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev
)

# The Windows build compiles Dear ImGui from Debian's source package, which
# needs a deb-src entry.
src_list=/etc/apt/sources.list.d/kelvora-deb-src.sources
need_src=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  need_src=1
fi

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
  echo "install-deps: adding Debian's bookworm sources ($src_list)" >&2
  cat > "$src_list" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
