#!/usr/bin/env bash
# Runs one Windows test program under the test run's own Wine prefix, booting it on first use.
#
#   run.sh PROGRAM.exe [ARGS...]   run a program (CTest's emulator)
#   run.sh --up BUILD_DIR          boot the prefix and start its session (idempotent)
#   run.sh --down BUILD_DIR        end this prefix's session and nothing else
#
# The prefix lives in BUILD_DIR/wine/prefix; every process of the session, the services included,
# appends its Wine trace to BUILD_DIR/wine/session.log, which the tests read to see event-log
# entries (Wine's event log only traces ReportEventW).
set -u

# Trace channels: +pid prefixes lines with the Windows pid, fixme+advapi gives one line per
# ReportEventW call and +eventlog one per insert.
TRACE='-all,+pid,fixme+advapi,+eventlog'

root_of() { cd "$1" && mkdir -p wine && cd wine && pwd; }

up() {
  local root=$1
  export WINEPREFIX=$root/prefix WINEDEBUG=-all
  exec 9>"$root/lock"
  flock 9
  if [ ! -f "$root/booted" ]; then
    rm -rf "$root/prefix"
    wineboot -i </dev/null >/dev/null 2>&1 9>&- || { echo "wineboot -i failed" >&2; return 1; }
    # Dialogs and message boxes work without an X server under the null graphics driver.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 9>&-
    # Debian's Wine reads its own fonts (fonts-wine) only from C:\windows\Fonts: without its bitmap
    # "MS Sans Serif" the dialogs get DejaVu Sans, a sixth wider, and their labels are cut.
    [ -d /usr/share/wine/fonts ] && cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
    wineserver -w
    touch "$root/booted"
  fi
  if ! wineserver_running "$root"; then
    : >"$root/session.log"
    # The server and the session outlive this script: they must not hold its output or its lock,
    # or whoever waits for this script's output (CTest) waits for them too.
    wineserver -p </dev/null >/dev/null 2>&1 9>&-
    WINEDEBUG=$TRACE wineboot </dev/null >/dev/null 2>>"$root/session.log" 9>&-
    echo running >"$root/session"
  fi
  flock -u 9
}

wineserver_running() {
  [ -f "$1/session" ] || return 1
  local pid
  for pid in $(pgrep -x wineserver; pgrep -x wineserver64); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$1/prefix"; then return 0; fi
  done
  return 1
}

down() {
  local root=$1
  export WINEPREFIX=$root/prefix
  [ -d "$WINEPREFIX" ] || return 0
  wineserver -k 2>/dev/null
  # svchost.exe or rpcss.exe sometimes outlive the server; end only this prefix's processes.
  local pid
  # Only Wine's own processes: a script that exported WINEPREFIX is not one of them.
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */wine*) ;; *) continue ;; esac
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      kill -9 "$pid" 2>/dev/null
    fi
  done
  rm -f "$root/session"
}

case "${1:-}" in
  --up) up "$(root_of "$2")"; exit $? ;;
  --down) down "$(root_of "$2")"; exit 0 ;;
  "") echo "usage: run.sh PROGRAM.exe [ARGS...] | --up BUILD_DIR | --down BUILD_DIR" >&2; exit 2 ;;
esac

program=$1
shift
build_dir=$(cd "$(dirname "$program")/.." && pwd)
root=$(root_of "$build_dir")
up "$root" || exit 1
export WINEPREFIX=$root/prefix
# The Windows path of the session log, for the tests' event reader.
export KOVI_EVENT_TRACE="Z:${root//\//\\}\\session.log"
WINEDEBUG=$TRACE exec wine "$program" "$@" 2>>"$root/session.log"
