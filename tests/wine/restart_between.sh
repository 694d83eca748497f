#!/usr/bin/env bash
# Runs the two halves of a test around a restart of the test run's Wine session, for what the
# service manager only takes up when it starts (values it would refuse through its own API):
#
#   restart_between.sh PROGRAM.exe SUITE
#
# runs SUITE.DISABLED_before_restart, ends the session and boots it again, then runs
# SUITE.DISABLED_after_restart. Both halves get the same KOVI_RESTART_TAG to name what they share.
# The restart ends every process of the session, so CTest runs this test alone (RUN_SERIAL).
set -u
here=$(cd "$(dirname "$0")" && pwd)
program=$1
suite=$2
build_dir=$(cd "$(dirname "$program")/.." && pwd)
export KOVI_RESTART_TAG=$$

half() {
  "$here/run.sh" "$program" --gtest_also_run_disabled_tests --gtest_filter="$suite.DISABLED_$1"
}

half before_restart || exit 1
"$here/run.sh" --down "$build_dir"
"$here/run.sh" --up "$build_dir" || { echo "the session did not boot again" >&2; exit 1; }
half after_restart
