#!/usr/bin/env bash
# Photographs the installer and the editor, every tab, in English, French and Italian, under an
# Xvfb display and a Wine prefix of their own (a virtual desktop, so that Wine draws the frames).
#
#   tools/screenshots.sh [BUILD_DIR]
#
# BUILD_DIR (default build/release) must hold bin/kovi.exe, bin/kovi_testapp.exe and
# bin/kovi_dialog_driver.exe. The pictures go to BUILD_DIR/screenshots/<window>-<language>-<tab>.png.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
bin=$build/bin
out=$build/screenshots
mkdir -p "$out"
root=$out/wine
export WINEPREFIX=$root/prefix WINEDEBUG=-all

# A display of our own; only the Xvfb started here and this prefix's Wine are ended at the end.
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
finish() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap finish EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

if [ ! -f "$root/booted" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$root"
  wineboot -i </dev/null >/dev/null 2>&1
  # One desktop for every process of the prefix: Wine draws frames and captions there.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
  # Wine's bitmap "MS Sans Serif" (fonts-wine), which the dialogs are laid out for.
  cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
  wineserver -w
  touch "$root/booted"
fi
wineserver -p
# The session first, so that the desktop process does not inherit a pipe of ours.
wineboot </dev/null >/dev/null 2>&1

win() { printf 'Z:%s' "${1//\//\\}"; }
driver() { wine "$bin/kovi_dialog_driver.exe" "$@" 2>/dev/null | tr -d '\r'; }

# The part of the screen that the window covers, once two captures 0.1 s apart agree.
capture() {
  local geometry=$1 file=$2 previous=$out/previous.xwd current=$out/current.xwd
  xwd -root -silent -display "$DISPLAY" >"$previous"
  for _ in $(seq 50); do
    sleep 0.1
    xwd -root -silent -display "$DISPLAY" >"$current"
    cmp -s "$previous" "$current" && break
    mv "$current" "$previous"
  done
  convert "xwd:$current" -crop "$geometry" +repage "$file"
  rm -f "$previous" "$current"
}

tab_names=(application details logon dependencies process shutdown exit io rotation environment)

# Photographs every tab of the window that `kovi.exe ARGS...` opens, then closes it.
photograph() {
  local window=$1 language=$2 locale=$3
  shift 3
  LC_ALL=$locale wine "$bin/kovi.exe" "$@" </dev/null >/dev/null 2>&1 &
  local kovi_pid=$!
  local found
  found=$(driver find) || { echo "no $window window in $language" >&2; kill "$kovi_pid" 2>/dev/null; return 1; }
  read -r x y width height count <<<"$found"
  for tab in $(seq 0 $((count - 1))); do
    driver tab "$tab" >/dev/null
    capture "${width}x${height}+${x}+${y}" "$out/$window-$language-$tab-${tab_names[$tab]}.png"
  done
  driver close >/dev/null
  wait "$kovi_pid" || true
}

# A service for the editor, with something on most pages.
service=kovishots
wine "$bin/kovi.exe" remove "$service" confirm >/dev/null 2>&1 || true
wine "$bin/kovi.exe" install "$service" "$(win "$bin/kovi_testapp.exe")" --lines 3 40 --wait >/dev/null 2>&1
parameters="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$service\\Parameters"
reg_set() { wine reg add "$parameters" /v "$1" /t "$2" /d "$3" /f >/dev/null 2>&1; }
reg_set AppPriority REG_DWORD 16384
reg_set AppAffinity REG_SZ 0-1
reg_set AppThrottle REG_DWORD 5000
reg_set AppRestartDelay REG_DWORD 2000
reg_set AppStdout REG_EXPAND_SZ 'C:\logs\app.log'
reg_set AppStderr REG_EXPAND_SZ 'C:\logs\app.log'
reg_set AppRotateFiles REG_DWORD 1
reg_set AppRotateBytes REG_DWORD 1048576
wine sc description "$service" "Runs the test application" >/dev/null 2>&1

for language in en:C fr:fr_FR.UTF-8 it:it_IT.UTF-8; do
  photograph installer "${language%%:*}" "${language#*:}" install
  photograph editor "${language%%:*}" "${language#*:}" edit "$service"
done
wine "$bin/kovi.exe" remove "$service" confirm >/dev/null 2>&1 || true
ls "$out"/*.png | wc -l | xargs printf '%s pictures in %s\n' "$out"
