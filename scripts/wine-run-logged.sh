#!/usr/bin/env bash
# Runs a test program under wine64 (scripts/wine-run.sh) with its output going
# to a file, then prints the file and ends with the program's exit code.
# Programs the tests start, and Wine's console host for them, inherit the
# output handles; one that outlives the test would otherwise keep ctest's
# output pipe open, and ctest would wait for it however long the test took.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
"$here/wine-run.sh" "$@" >"$log" 2>&1 </dev/null
rc=$?
cat "$log"
exit "$rc"
