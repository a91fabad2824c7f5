#!/usr/bin/env bash
# Installs what is missing, builds the release console scanner and runs a
# scan. Arguments go to "tarnkiller scan" (folders to scan as drives C:,
# D:, ...; none scans the drives of the Wine prefix).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarnkiller >&2
exec build/release/cli/tarnkiller scan "$@"
