#!/usr/bin/env bash
# The MSI under Wine, as an administrator uses it: version A installs into Program Files and the
# machine PATH, `kovi version` from a new prompt names it, a service runs from the installed
# kovi.exe, version B installs over A while the service runs (one entry in Programs and Features,
# the service restarted on B, the image of A gone), a removal while the service exists is refused,
# and once the service is removed the MSI goes with its folder and its PATH entry.
#
#   msi.sh BUILD_DIR WORK_DIR      WORK_DIR: the releases of tests/release/packages.sh
set -uo pipefail
build=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)
"$here/../wine/run.sh" --up "$build" || exit 1
export WINEPREFIX=$build/wine/prefix WINEDEBUG=-all
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

msi_a=$(ls "$work"/a/kovi-*-windows-x64.msi)
msi_b=$(ls "$work"/b/kovi-*-windows-x64.msi)
version_a=$(basename "$msi_a" | sed 's/^kovi-\(.*\)-windows-x64.msi$/\1/')
version_b=$(basename "$msi_b" | sed 's/^kovi-\(.*\)-windows-x64.msi$/\1/')
folder="$WINEPREFIX/drive_c/Program Files/kovi"
installed='C:\Program Files\kovi\kovi.exe'
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
service=kovimsi$$
events=$(mktemp -d)
events_win=$(winepath -w "$events/events.txt" 2>/dev/null)
testapp=$(winepath -w "$build/bin/kovi_testapp.exe" 2>/dev/null)

msiexec() { wine msiexec "$@" </dev/null >/dev/null 2>&1; }
machine_path() { wine reg query "$environment" /v PATH 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p'; }
# A new prompt: a process started afresh reads the machine PATH from the registry.
from_new_prompt() { wine cmd /c "$@" </dev/null 2>/dev/null | tr -d '\r'; }
entries() {  # Programs and Features: the kovi entries' DisplayVersion values
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ { kovi = 0 } /DisplayName.*REG_SZ *kovi$/ { kovi = 1 } kovi && /DisplayVersion/ { print $NF }'
}
starts() { grep -c '^start pid=' "$events/events.txt" 2>/dev/null || echo 0; }
cleanup() {
  wine "$installed" stop "$service" </dev/null >/dev/null 2>&1
  wine "$installed" remove "$service" confirm </dev/null >/dev/null 2>&1
  msiexec /x "$msi_b" /qn
  msiexec /x "$msi_a" /qn
  rm -rf "$events"
}
trap cleanup EXIT
# Wine's removal of a PATH entry leaves its separator behind, and Wine's cmd stops looking at an
# empty entry: the throwaway prefix's PATH loses its empty entries before each run.
tidy_path() {
  local tidy
  tidy=$(machine_path | tr ';' '\n' | grep -v '^$' | paste -sd ';')
  wine reg add "$environment" /v PATH /t REG_EXPAND_SZ /d "$tidy" /f </dev/null >/dev/null 2>&1
}
# A leftover of an interrupted run would make every step below wrong.
msiexec /x "$msi_b" /qn
msiexec /x "$msi_a" /qn
tidy_path

# Version A.
msiexec /i "$msi_a" /qn || fail "msiexec /i of $version_a /qn exited $?"
[ -f "$folder/kovi.exe" ] || fail "no kovi.exe in Program Files\\kovi"
[ -f "$folder/kovi.dsc.resource.json" ] || fail "no DSC manifest beside kovi.exe"
machine_path | grep -qi 'C:\\Program Files\\kovi' || fail "the machine PATH lacks Program Files\\kovi: $(machine_path)"
shown=$(from_new_prompt kovi version | head -1)
[ "$shown" = "kovi $version_a" ] || fail "kovi version from a new prompt printed \"$shown\", not \"kovi $version_a\""

# A service from the installed kovi.exe, running.
wine "$installed" install "$service" "$testapp" --event-file "$events_win" --wait </dev/null >/dev/null 2>&1 ||
  fail "kovi install of $service failed"
wine "$installed" start "$service" </dev/null >/dev/null 2>&1 || fail "kovi start of $service failed"
for _ in $(seq 100); do [ "$(starts)" -ge 1 ] && break; sleep 0.1; done
[ "$(starts)" -eq 1 ] || fail "the service's application did not start once ($(starts) starts)"

# Version B over A while the service runs.
msiexec /i "$msi_b" /qn || fail "msiexec /i of $version_b over $version_a exited $?"
machine_path | grep -qi 'C:\\Program Files\\kovi' || fail "after the upgrade the machine PATH lacks Program Files\\kovi"
# (The earlier version's removal left its separator, before the entry of the new one.)
tidy_path
shown=$(from_new_prompt kovi version | head -1)
[ "$shown" = "kovi $version_b" ] || fail "after the upgrade kovi version printed \"$shown\", not \"kovi $version_b\""
[ "$(entries | tr '\n' ' ')" = "$version_b " ] || fail "Programs and Features lists: $(entries | tr '\n' ' ')"
for _ in $(seq 100); do [ "$(starts)" -ge 2 ] && break; sleep 0.1; done
[ "$(starts)" -eq 2 ] || fail "the service was not restarted once by the upgrade ($(starts) starts)"
state=$(from_new_prompt kovi status "$service")
echo "$state" | grep -q RUNNING || fail "after the upgrade the service is not running: $state"
# The image of A is deleted once nothing runs it: the service runs B.
left=$(ls "$folder" | grep '\.old$')
[ -z "$left" ] || fail "the image of $version_a is still there (still in use): $left"

# A removal while the service exists is refused and changes nothing.
msiexec /x "$msi_b" /qn && fail "msiexec /x went through while $service runs from kovi.exe"
[ -f "$folder/kovi.exe" ] || fail "the refused removal deleted kovi.exe"
from_new_prompt kovi status "$service" | grep -q RUNNING || fail "the refused removal stopped the service"

# Without the service, the removal takes the folder and the PATH entry.
wine "$installed" stop "$service" </dev/null >/dev/null 2>&1
wine "$installed" remove "$service" confirm </dev/null >/dev/null 2>&1 || fail "kovi remove of $service failed"
msiexec /x "$msi_b" /qn || fail "msiexec /x /qn exited $?"
[ ! -e "$folder" ] || fail "Program Files\\kovi is still there: $(ls "$folder")"
machine_path | grep -qi 'Program Files\\kovi' && fail "the machine PATH still names Program Files\\kovi"
[ -z "$(entries)" ] || fail "Programs and Features still lists kovi $(entries)"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "MSI $version_a installed, upgraded to $version_b under a running service, removed"
