#!/usr/bin/env bash
# Installs what kovi needs, builds it, and shows it at work under Wine: a demo service is
# installed, started, queried, its output rotated, stopped and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh release
build=$PWD/build/release
tests/wine/run.sh --up "$build"
export WINEPREFIX=$build/wine/prefix WINEDEBUG=-all
trap 'tests/wine/run.sh --down "$build"' EXIT

win() { printf 'Z:%s' "${1//\//\\}"; }
kovi_exe=$build/bin/kovi.exe
# kovi writes UTF-8 with CR LF line ends to its redirected streams.
kovi() {
  local line="> kovi $*"
  [ ${#line} -le 100 ] || line="${line:0:96} ..."
  echo "$line"
  local status=0
  wine "$kovi_exe" "$@" > >(tr -d '\r') 2> >(tr -d '\r' >&2) || status=$?
  sleep 0.2
  [ $status -eq 0 ] || echo "(exit code $status)"
  return 0
}

echo "== Usage and version"
# From a pipe there is no console, so give kovi one through a pseudo-terminal.
script -qec "wine $kovi_exe" /dev/null | sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r' | head -3 || true

logs=$build/demo
rm -rf "$logs"
mkdir -p "$logs"
service=kovidemo
app=$(win "$build/bin/kovi_testapp.exe")
# The demo application: a few numbered lines every half second, for about half a minute.
ticks=()
for _ in $(seq 60); do ticks+=(--lines 2 40 --sleep 500); done

echo
echo "== Install"
kovi install "$service" "$app" "${ticks[@]}"
# Send the application's output to a file, and rotate it at every start and on request while
# the application runs.
kovi set "$service" AppStdout "$(win "$logs/demo.log")"
kovi set "$service" AppRotateFiles 1
kovi set "$service" AppRotateOnline 1
kovi get "$service" AppStdout

echo
echo "== Start, status"
kovi start "$service"
kovi status "$service"
kovi list
sleep 2
echo "-- $logs/demo.log:"
head -4 "$logs/demo.log" || true

echo
echo "== Rotate the output while the application runs"
kovi rotate "$service"
sleep 2
ls -1 "$logs"

echo
echo "== Stop, status, remove"
kovi stop "$service"
kovi status "$service"
kovi remove "$service" confirm
echo
echo "-- output files:"
for f in "$logs"/*; do echo "$(wc -l <"$f") lines  $(basename "$f")"; done
