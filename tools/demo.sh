#!/usr/bin/env bash
# Installs what kovi needs, builds it, and shows it working under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh release
build=build/release
tests/wine/run.sh --up "$build"
export WINEPREFIX=$PWD/$build/wine/prefix WINEDEBUG=-all
kovi() { wine "$build/bin/kovi.exe" "$@"; }
trap 'tests/wine/run.sh --down "$build"' EXIT

echo "== kovi (usage and version)"
# From a pipe there is no console, so give kovi one through a pseudo-terminal.
script -qec "wine $build/bin/kovi.exe" /dev/null | sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r' || true
