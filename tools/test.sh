#!/usr/bin/env bash
# Builds kovi and runs the whole test suite under a throwaway Wine prefix of the build.
#   tools/test.sh [PRESET]      PRESET: release (default), debug or ci
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
tools/setup.sh "$preset"
status=0
ctest --preset "$preset" -j "$(nproc)" || status=$?
tests/wine/run.sh --down "build/$preset"
exit $status
