#!/usr/bin/env bash
# Installs what the Windows build needs, cross-builds the x86_64 and i686
# programs with mingw-w64, and runs the Windows tests under wine64 (the
# engine suite and the program driven like a user) in one private prefix.
#   TK_WINDOWS_JOBS   build jobs (default: the number of cores)
#   TK_SKIP_I686=1    skip the i686 build (it is only compiled and linked)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# fonts-wine holds Wine's own fonts, among them Marlett, the glyphs of the
# caption buttons (without it Wine draws them as letters).
windows_packages="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev googletest \
wine64 fonts-wine xvfb fonts-wqy-microhei python3"
TK_EXTRA_PACKAGES="$windows_packages ${TK_EXTRA_PACKAGES:-}" scripts/install-deps.sh

jobs="${TK_WINDOWS_JOBS:-$(nproc)}"
# The shipped signature sets are compiled by a tool built for this machine.
echo "== host signature compiler"
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build build/default -j "$jobs" --target tk_embed_signatures
echo "== mingw64 (x86_64)"
cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 -j "$jobs"
if [ "${TK_SKIP_I686:-0}" != 1 ]; then
  echo "== mingw32 (i686, compile and link)"
  cmake --preset mingw32 >/dev/null
  cmake --build --preset mingw32 -j "$jobs"
fi

# One private prefix for the whole run: C: for Windows itself, S: for the
# shared fixtures when they are there, and no drive for the whole host.
export TK_WINEPREFIX="$root/build/wine-prefix"
export WINEPREFIX="$TK_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver="/usr/lib/wine/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
rm -rf "$TK_WINEPREFIX"
started=$(date +%s)
scripts/wine-run.sh wineboot -i >/dev/null 2>&1 || true
"$wineserver" -w
rm -f "$TK_WINEPREFIX/dosdevices/z:"
# The caption buttons are glyphs of Wine's Marlett font, which this Wine only
# finds in the prefix's font folder.
mkdir -p "$TK_WINEPREFIX/drive_c/windows/Fonts"
cp /usr/share/wine/fonts/marlett.ttf "$TK_WINEPREFIX/drive_c/windows/Fonts/"
if [ -d "$root/../shared" ]; then ln -sfn "$(cd "$root/../shared" && pwd)" "$TK_WINEPREFIX/dosdevices/s:"; fi
ln -sfn "$root/build/mingw64" "$TK_WINEPREFIX/dosdevices/b:"  # the build, for tests that read its programs
echo "prefix ready in $(( $(date +%s) - started )) s"

# A display for the window and a wineserver kept alive between programs.
display=":$(( 90 + RANDOM % 100 ))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
"$wineserver" -p &
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" >/dev/null 2>&1 || true
}
trap cleanup EXIT
# The dialog font "宋体" is not in the prefix: a CJK font stands in for it.
# Xvfb has no window manager, so Wine draws the window frames itself. A .reg
# file in UTF-16 carries the Chinese value name whatever the locale is.
printf 'Windows Registry Editor Version 5.00\r\n\r\n%s\r\n%s\r\n%s\r\n\r\n%s\r\n%s\r\n' \
  '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' '"宋体"="WenQuanYi Micro Hei"' \
  '"SimSun"="WenQuanYi Micro Hei"' '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' '"Decorated"="N"' |
  iconv -f UTF-8 -t UTF-16 >"$TK_WINEPREFIX/drive_c/tk-settings.reg"
(cd "$TK_WINEPREFIX/drive_c" && "$root/scripts/wine-run.sh" regedit /S 'C:\tk-settings.reg' </dev/null >/dev/null 2>&1)

echo "== engine suite under wine64"
ctest --preset mingw64 -j "$jobs"
echo "== the program driven like a user"
# Its scans walk every drive: only C: and the test drive may be there.
rm -f "$TK_WINEPREFIX/dosdevices/s:" "$TK_WINEPREFIX/dosdevices/b:"
timeout 1200 tests/gui/run-gui-tests.sh build/mingw64 ${TK_SCREENSHOT:+"$TK_SCREENSHOT"}
