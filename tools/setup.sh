#!/usr/bin/env bash
# Installs what building and testing kovi needs on Debian 12 and builds it.
#   tools/setup.sh [PRESET]      PRESET: release (default), debug or ci
#   tools/setup.sh packages      installs and builds nothing else (tools/release.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-tools googletest wine wine64 python3 xvfb x11-apps imagemagick fonts-wine
          clang-format nlohmann-json3-dev libz-mingw-w64-dev
          # The document schema's test validates with jsonschema; the fleet page's Ansible check
          # evaluates its changed_when with Jinja2.
          python3-jsonschema python3-jinja2
          # The release (tools/release.sh) and its tests: the MSI, the signatures, the zip.
          wixl msitools osslsigncode zip unzip openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "$preset" = packages ] && exit 0
cmake --preset "$preset" -G Ninja >/dev/null
cmake --build --preset "$preset"
