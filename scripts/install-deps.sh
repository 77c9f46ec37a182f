#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent, and quiet
# when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake clang clang-format clang-tidy libclang-rt-14-dev binutils
  libgtest-dev libbenchmark-dev libfmt-dev
  libimgui-dev libstb-dev
  libegl-dev libegl1-mesa-dev libgl1-mesa-dev libgl1-mesa-dri libglfw3-dev
  xvfb xauth x11-utils imagemagick valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
