#!/usr/bin/env bash
# Installs what the console scanner needs when it is missing (not the test
# tools), builds it and runs a scan. Arguments go to "tarnkiller scan"
# (folders to scan as drives C:, D:, ...; none scans the drives of the Wine
# prefix); for instance, a preview of a mounted disk that changes nothing:
#   scripts/scan.sh --report-only --skip-processes /mnt/win
# Runs as any user: sudo is asked for only when a package is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --scan >&2
# A build folder of its own, without the tests and benchmarks, whose
# libraries the scan does not need.
cmake -S . -B build/scan -G Ninja -DCMAKE_BUILD_TYPE=Release -DTK_BUILD_TESTS=OFF -DTK_BUILD_BENCH=OFF >/dev/null
cmake --build build/scan -j "$(nproc)" --target tarnkiller >&2
exec build/scan/cli/tarnkiller scan "$@"
