#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build,
# then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then each fuzzing harness for a few seconds (libFuzzer, clang),
# then the Windows builds under wine64 (TK_SKIP_FUZZ=1 and TK_SKIP_WINDOWS=1 leave
# those steps out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

if [ "${TK_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz (each harness briefly over its seeds and regressions)"
  scripts/fuzz.sh smoke
fi

if [ "${TK_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== windows"
  scripts/test-windows.sh
fi
