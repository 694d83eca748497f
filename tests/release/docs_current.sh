#!/usr/bin/env bash
# docs/settings.md as tools/gen_docs.py writes it from this build's `kovi schema`: fails when stale.
#   docs_current.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
schema=$(mktemp)
trap 'rm -f "$schema"' EXIT
"$1/tests/wine/run.sh" "$2/bin/kovi.exe" schema </dev/null >"$schema"
python3 "$1/tools/gen_docs.py" settings --schema "$schema" --check
