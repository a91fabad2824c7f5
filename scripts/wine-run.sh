#!/usr/bin/env bash
# Runs a Windows program under wine64 in the private test prefix (the
# emulator of the cross builds). TK_WINEPREFIX names the prefix, else
# build/wine-prefix beside this script; scripts/test-windows.sh makes it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export WINEPREFIX="${TK_WINEPREFIX:-$here/../build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine="${TK_WINE:-/usr/lib/wine/wine64}"
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
exec "$wine" "$@"
