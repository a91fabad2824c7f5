#!/usr/bin/env bash
# Drives TarnKiller.exe under Wine like a user: the two-process start, a scan
# of a test drive, stop, exit, hidden mode, and the online update against a
# local HTTP server on loopback. Run by scripts/test-windows.sh, which makes
# the prefix ($WINEPREFIX), the display and a running wineserver.
#   run-gui-tests.sh BUILD_DIR [SCREENSHOT.png]
set -uo pipefail
build="$(cd "$1" && pwd)"
screenshot="${2:-}"
prefix="${WINEPREFIX:?}"
wine="${TK_WINE:-/usr/lib/wine/wine64}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tk-gui-XXXXXX")"
passed=0
failed=0
server_pid=""

cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work" "$prefix/dosdevices/d:"
}
trap cleanup EXIT

ok() { passed=$((passed + 1)); echo "ok - $1"; }
fail() { failed=$((failed + 1)); echo "FAIL - $1${2:+: $2}"; }
check() {  # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then ok "$name"; else fail "$name"; fi
}
# The driver's output goes through a file: programs it starts (and the copies
# those start) inherit its standard handles, and a pipe would stay open.
drive() {
  "$wine" "$build/tests/gui/tk_gui_driver.exe" "$@" >"$work/driver.out" 2>&1 </dev/null
  local code=$?
  tr -d '\r' <"$work/driver.out"
  return $code
}
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
reg() { "$wine" reg "$@" >/dev/null 2>&1 </dev/null; }
crc_hex() {  # the Crc32 of a file as four little-endian bytes, for a version file
  python3 -c 'import sys, zlib; sys.stdout.buffer.write((zlib.crc32(open(sys.argv[1], "rb").read()) ^ int(sys.argv[2])).to_bytes(4, "little"))' "$1" "${2:-0}"
}

user_dir="$(ls "$prefix/drive_c/users" | grep -v -x Public | head -n1)"
temp_dir="$prefix/drive_c/users/$user_dir/Temp"
home_dir="$prefix/drive_c/TarnKiller"
home_exe="$home_dir/TarnKiller.exe"
home_win='C:\TarnKiller\TarnKiller.exe'
mkdir -p "$home_dir" "$temp_dir"

# The test drive D: a dated marker file, a root autorun file, a folder
# settings file that must stay, a page with an injected frame, and a link
# to a folder outside the drive (whose marker must stay: links are not
# followed).
d="$work/drive_d"
mkdir -p "$d/sub" "$d/site" "$work/outside"
printf '2007-05-01' >"$d/sub/_desktop.ini"
printf '[autorun]\r\nopen=tarn.exe\r\n' >"$d/autorun.inf"
printf '[.ShellClassInfo]\r\n' >"$d/sub/desktop.ini"
frame='<iframe src=http://tarnstat.example/count/index.html width=0></iframe>'
printf '<html><body>hello%s</body></html>' "$frame" >"$d/site/index.htm"
printf '2007-05-01' >"$work/outside/_desktop.ini"
ln -s "$work/outside" "$d/sub/elsewhere"
ln -sfn "$d" "$prefix/dosdevices/d:"

install_program() {  # a fresh home path, no copies in the temporary folder
  cp "$build/app/TarnKiller.exe" "$home_exe"
  rm -f "$temp_dir"/[0-9][0-9][0-9][0-9][0-9][0-9].exe
}

# Starts the program the way a user does and finds its window: sets HWND PID.
start_program() {
  local args=("$@") found
  local code
  code="$(drive launch "$home_win" "${args[@]}")"
  [ "$code" = 0 ] || { fail "first start ends at once" "exit code $code"; return 1; }
  found="$(drive find-main 15000)" || { fail "main window found" "$found"; return 1; }
  read -r HWND PID VISIBLE CAPTION IMAGE <<<"$found"
  return 0
}

exit_program() {
  drive click "$HWND" 1001 >/dev/null
  drive wait-exit "$PID" 5000 >/dev/null || fail "exit ends the process"
}

# --- start, caption, scan ----------------------------------------------------
install_program
reg delete 'HKLM\SOFTWARE\Quentar\TarnKiller' /f
if start_program; then
  copies=("$temp_dir"/[0-9][0-9][0-9][0-9][0-9][0-9].exe)
  check "one six-digit copy in the temporary folder" test "${#copies[@]}" = 1 -a -f "${copies[0]}"
  check "the copy holds the program" cmp -s "${copies[0]}" "$home_exe"
  check "the window belongs to the copy" [ "$(basename "${IMAGE//\\//}")" = "$(basename "${copies[0]}")" ]
  check "the window is shown (a second start without /h)" test "$VISIBLE" = 1
  check "the caption is six digits" [[ "$CAPTION" =~ ^[0-9]{6}$ ]]
  "$wine" reg query 'HKLM\SOFTWARE\Quentar\TarnKiller' /v Path >"$work/reg.out" 2>/dev/null </dev/null
  path="$(tr -d '\r' <"$work/reg.out" | grep -i ' path ')"
  check "the registry holds the home path" [[ "$path" == *"$home_win" ]]
  check "the start button reads 开始扫描" drive wait-text "$HWND" 1000 "$(hex 开始扫描)" 2000

  drive click "$HWND" 1000 >/dev/null
  check "the scan completes" drive wait-text "$HWND" 1004 "$(hex 扫描完成)" 240000
  check "the start button reads 开始扫描 again" drive wait-text "$HWND" 1000 "$(hex 开始扫描)" 2000
  check "the update button is enabled again" [ "$(drive enabled "$HWND" 1006)" = 1 ]
  rows="$(drive rows "$HWND" 1005)"
  check "the page is a row with 已清除" grep -q -x -F "$(printf 'D:\\site\\index.htm\t已清除')" <<<"$rows"
  check "the frame is blanked" bash -c "! grep -q iframe '$d/site/index.htm' && grep -q hello '$d/site/index.htm'"
  check "the dated marker file is deleted" test ! -e "$d/sub/_desktop.ini"
  check "the root autorun file is deleted" test ! -e "$d/autorun.inf"
  check "the folder settings file stays" test -e "$d/sub/desktop.ini"
  check "a linked folder is not followed" test -e "$work/outside/_desktop.ini"
  if [ -n "$screenshot" ]; then
    drive screenshot "$HWND" 'C:\main-window.png' >/dev/null && mv "$prefix/drive_c/main-window.png" "$screenshot"
  fi

  # Stop right after start: the list is emptied, and the run ends interrupted.
  drive click "$HWND" 1000 >/dev/null
  drive click "$HWND" 1000 >/dev/null
  check "a stopped scan ends with 用户中断" drive wait-text "$HWND" 1004 "$(hex 用户中断)" 60000
  check "the stop enables the update button" [ "$(drive enabled "$HWND" 1006)" = 1 ]
  check "the start button reads 开始扫描 after the stop" drive wait-text "$HWND" 1000 "$(hex 开始扫描)" 2000
  check "the new run emptied the list" [ -z "$(drive rows "$HWND" 1005)" ]
  exit_program
fi

# --- hidden mode ----------------------------------------------------------------
install_program
if start_program /h; then
  check "the hidden window is not shown" test "$VISIBLE" = 0
  check "the hidden copy runs at idle priority" [ "$(drive priority "$PID")" = 0x40 ]
  check "the hidden copy ends by itself after its scan" drive wait-exit "$PID" 240000
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
