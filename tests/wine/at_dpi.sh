#!/usr/bin/env bash
# Runs one Windows test program under the test run's Wine prefix with the display at another DPI,
# as Windows' display setting would give it:
#
#   at_dpi.sh DPI PROGRAM.exe [ARGS...]
#
# Wine reads the DPI (HKCU\Control Panel\Desktop LogPixels) when a program starts, so only the
# programs started while the value is set see it; it is removed again at the end (the prefix of a
# test run has none). CTest keeps every other window of the session away meanwhile (the desktop lock).
set -u
here=$(cd "$(dirname "$0")" && pwd)
dpi=$1
program=$2
shift 2
build_dir=$(cd "$(dirname "$program")/.." && pwd)
"$here/run.sh" --up "$build_dir" || exit 1
export WINEPREFIX=$build_dir/wine/prefix WINEDEBUG=-all
key='HKCU\Control Panel\Desktop'
trap 'wine reg delete "$key" /v LogPixels /f </dev/null >/dev/null 2>&1' EXIT
wine reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f </dev/null >/dev/null 2>&1 || {
  echo "LogPixels could not be set" >&2
  exit 1
}
"$here/run.sh" "$program" "$@"
