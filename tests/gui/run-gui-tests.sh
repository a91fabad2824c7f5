#!/usr/bin/env bash
# Drives TarnKiller.exe under Wine like a user: the two-process start, a scan
# of a test drive (a worm in memory behind an unreadable page, a restoration
# that fails) with its quarantine and log, stop, exit during a scan, a second
# start, a start that cannot make its copy, hidden mode and its exit codes,
# report-only runs ("/n"), and the online update against a local HTTP
# server on loopback (also started twice). Run by scripts/test-windows.sh, which makes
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

hole_pid=""
lock_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$hole_pid" ] && kill -9 "$hole_pid" 2>/dev/null
  [ -n "$lock_pid" ] && kill -9 "$lock_pid" 2>/dev/null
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
matches() { [[ "$1" =~ $2 ]]; }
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
cd "$prefix/drive_c"  # a working folder that Wine can name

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
# An executable infected by a worm that carries the test marker of the
# shipped sets: it must be restored to its host.
mkdir -p "$d/app"
drive write-infected 'D:\app\infected.exe' 'C:\host.bin' >/dev/null
mv "$prefix/drive_c/host.bin" "$work/host.bin"
# A second one that stays locked during the scan: its restoration fails.
drive write-infected 'D:\app\locked.exe' 'C:\host2.bin' >/dev/null
rm -f "$prefix/drive_c/host2.bin"
cp "$d/app/locked.exe" "$work/locked.exe"
log_file="$prefix/drive_c/ProgramData/TarnKiller/TarnKiller.log"
manifest="$prefix/drive_c/ProgramData/TarnKiller/Quarantine/manifest.jsonl"
cp "$d/site/index.htm" "$work/index.htm.orig"
console() { "$wine" "$build/cli/tarnkiller.exe" "$@" 2>&1 </dev/null | tr -d '\r'; }
# Every file below a folder with its size, mode and SHA-256.
snapshot() { (cd "$1" && find . -printf '%p %y %s %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
list_file="$temp_dir/~QNTNLST.TXT"

# Waits (up to 10 s) until the host process PID has ended (or is a zombie).
ended() {
  for _ in $(seq 100); do
    [ -e "/proc/$1" ] || return 0
    [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ] && return 0
    sleep 0.1
  done
  return 1
}
# Waits (up to 15 s) until FILE holds a line matching PATTERN.
wait_for_line() {
  for _ in $(seq 150); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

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
  check "the caption is six digits" matches "$CAPTION" '^[0-9]{6}$'
  first_caption="$CAPTION"
  # Asked again while the answer is empty: a "reg" program that could not
  # start under load prints nothing.
  path=""
  for _ in $(seq 10); do
    "$wine" reg query 'HKLM\SOFTWARE\Quentar\TarnKiller' /v Path >"$work/reg.out" 2>"$work/reg.err" </dev/null
    path="$(tr -d '\r' <"$work/reg.out" | grep -i ' path ')"
    [ -n "$path" ] && break
    sleep 0.5
  done
  check "the registry holds the home path" matches "$path" "REG_SZ +C:.TarnKiller.TarnKiller\.exe$"
  check "the start button reads 开始扫描" drive wait-text "$HWND" 1000 "$(hex 开始扫描)" 2000

  # A process whose image holds the worm behind a page it made unreadable.
  # (A copy of the driver on the test drive, so that the row names a drive path.)
  mkdir -p "$d/tools" && cp "$build/tests/gui/tk_gui_driver.exe" "$d/tools/tkhost.exe"
  "$wine" 'D:\tools\tkhost.exe' hole-host 300000 >"$work/hole.out" 2>&1 </dev/null &
  hole_pid=$!
  wait_for_line "$work/hole.out" ready || fail "the process with an unreadable page starts"
  "$wine" "$build/tests/gui/tk_gui_driver.exe" lock 'D:\app\locked.exe' 300000 >"$work/lock.out" 2>&1 </dev/null &
  lock_pid=$!
  wait_for_line "$work/lock.out" locked || fail "the infected program is locked"

  drive click "$HWND" 1000 >/dev/null
  check "the scan completes and counts the failed change" \
    drive wait-text "$HWND" 1004 "$(hex "扫描完成 (1 项清除失败)")" 240000
  kill -9 "$lock_pid" 2>/dev/null; wait "$lock_pid" 2>/dev/null; lock_pid=""
  check "the start button reads 开始扫描 again" drive wait-text "$HWND" 1000 "$(hex 开始扫描)" 2000
  check "the update button is enabled again" [ "$(drive enabled "$HWND" 1006)" = 1 ]
  rows="$(drive rows "$HWND" 1005)"
  echo "$rows" | sed 's/^/  row: /'
  check "the page is a row with 已清除" grep -q -i -x -F "$(printf 'D:\\site\\index.htm\t已清除')" <<<"$rows"
  check "the infected program is a row with 已清除" grep -q -i -x -F "$(printf 'D:\\app\\infected.exe\t已清除')" <<<"$rows"
  check "the infected program is restored to its host" cmp -s "$d/app/infected.exe" "$work/host.bin"
  check "a failed restoration is a row with 清除失败" grep -q -i -x -F "$(printf 'D:\\app\\locked.exe\t清除失败')" <<<"$rows"
  check "a failed restoration leaves the program as it was" cmp -s "$d/app/locked.exe" "$work/locked.exe"
  check "the log names the failed restoration" grep -q -i -F "$(printf 'D:\\app\\locked.exe\t清除失败')" "$log_file"
  check "the worm behind an unreadable page is found and ended" grep -q -i -x -F "$(printf 'D:\\tools\\tkhost.exe\t已终止')" <<<"$rows"
  check "the process with the unreadable page has ended" ended "$hole_pid"
  kill -9 "$hole_pid" 2>/dev/null; wait "$hole_pid" 2>/dev/null; hole_pid=""
  check "the frame is blanked" bash -c "! grep -q iframe '$d/site/index.htm' && grep -q hello '$d/site/index.htm'"
  check "the dated marker file is deleted" test ! -e "$d/sub/_desktop.ini"
  check "the root autorun file is deleted" test ! -e "$d/autorun.inf"
  check "the folder settings file stays" test -e "$d/sub/desktop.ini"
  check "a linked folder is not followed" test -e "$work/outside/_desktop.ini"
  # Each change was kept first, in the store the console reads.
  console quarantine list >"$work/window-q.out"
  sed 's/^/  quarantine: /' "$work/window-q.out"
  for kept in 'D:\site\index.htm' 'D:\app\infected.exe' 'D:\sub\_desktop.ini' 'D:\autorun.inf' 'D:\tools\tkhost.exe'; do
    check "the quarantine keeps $kept" grep -q -i -F "$(printf '\t%s' "$kept")" "$work/window-q.out"
  done
  id="$(grep -i -F 'D:\site\index.htm' "$work/window-q.out" | head -n1 | cut -f1)"
  console quarantine restore --force "$id" >"$work/restore.out"
  check "the console restores the window's page byte for byte" cmp -s "$d/site/index.htm" "$work/index.htm.orig"
  check "the log holds the run's start and drives" grep -q ' start mode=quarantine .*drives=C: D:' "$log_file"
  check "the log holds the page with its action and copy" \
    grep -q -i -F "$(printf 'detection D:\\site\\index.htm\t已清除 action=blank reason=injected-frame quarantine=')" "$log_file"
  check "the log holds the ended process" grep -q -i -F "$(printf 'D:\\tools\\tkhost.exe\t已终止 action=end')" "$log_file"
  check "the log holds the deleted marker file" grep -q -i -F "$(printf 'D:\\sub\\_desktop.ini\t已清除 action=delete')" "$log_file"
  check "the log holds the summary" grep -q ' summary detections=.* failed=1 .*exit=3 status="扫描完成 (1 项清除失败)"' "$log_file"
  if [ -n "$screenshot" ]; then
    drive screenshot "$HWND" 'C:\main-window.png' >/dev/null && mv "$prefix/drive_c/main-window.png" "$screenshot"
  fi

  # Stop right after start: the list is emptied, and the run ends interrupted.
  # Both presses are queued at once, so the stop reaches a running scan
  # however quickly the scan could have ended on its own.
  drive click "$HWND" 1000 1000 >/dev/null
  check "a stopped scan ends with 用户中断" drive wait-text "$HWND" 1004 "$(hex 用户中断)" 60000
  check "the stop enables the update button" [ "$(drive enabled "$HWND" 1006)" = 1 ]
  check "the start button reads 开始扫描 after the stop" drive wait-text "$HWND" 1000 "$(hex 开始扫描)" 2000
  check "the new run emptied the list" [ -z "$(drive rows "$HWND" 1005)" ]

  # A second start while this one runs: the window comes forward, nothing
  # else starts. A hidden second start ends with its own exit code.
  drive minimize "$HWND" >/dev/null
  check "the window is minimised" [ "$(drive iconic "$HWND")" = 1 ]
  check "a second start ends at once" [ "$(drive launch "$home_win")" = 0 ]
  check "a second start brings the window forward" [ "$(drive iconic "$HWND")" = 0 ]
  check "a second start makes no second window" [ "$(drive count-main)" = 1 ]
  copies=("$temp_dir"/[0-9][0-9][0-9][0-9][0-9][0-9].exe)
  check "a second start makes no second copy" test "${#copies[@]}" = 1
  check "a hidden second start could not run (exit code 2)" [ "$(drive launch "$IMAGE" /s /h)" = 2 ]
  check "a hidden first start could not run (exit code 2)" [ "$(drive launch "$home_win" /h)" = 2 ]
  check "the log says why the hidden start ended" grep -q 'TarnKiller 正在运行' "$log_file"
  exit_program
fi

# --- exit during a scan ------------------------------------------------------------
# The exit waits for the scan's safe point: the list file is written again
# (the seeded line gets its line end), the process ends.
install_program
if start_program; then
  printf 'C:\\seeded.exe' >"$list_file"
  drive click "$HWND" 1000 1001 >/dev/null  # the exit is queued behind the start
  check "exit during a scan ends the process" drive wait-exit "$PID" 60000
  check "exit during a scan writes the list file" grep -q $'seeded.exe\r$' "$list_file"
  rm -f "$list_file"
fi

# --- a first start that cannot make its copy --------------------------------------
install_program
pid="$(drive start-env TMP 'C:\no such folder' "$home_win" | tr -d '\r')"
if box="$(drive find-dialog "$(hex TarnKiller)" 15000)"; then
  ok "a failed copy shows a message"
  check "the message is 初始化失败!" drive wait-text "$box" 65535 "$(hex 初始化失败!)" 2000
  drive click "$box" 1 >/dev/null
  drive click "$box" 2 >/dev/null
  check "the failed start ends" drive wait-exit "$pid" 10000
else
  fail "a failed copy shows a message"
fi
check "a failed copy starts no window" [ "$(drive count-main)" = 0 ]

# --- hidden mode ----------------------------------------------------------------
# The first start of a hidden run stays until its copy ends (its exit code
# is checked below).
install_program
first="$(drive start "$home_win" /h)"
if found="$(drive find-main 15000)"; then
  read -r HWND PID VISIBLE CAPTION IMAGE <<<"$found"
  check "the hidden window is not shown" test "$VISIBLE" = 0
  check "the hidden copy runs at idle priority" [ "$(drive priority "$PID")" = 0x40 ]
  check "the hidden copy ends by itself after its scan" drive wait-exit "$PID" 240000
  check "the hidden first start ends with its copy" drive wait-exit "$first" 10000
else
  fail "the hidden copy starts" "$found"
fi

# --- report-only ("/n") in the window ----------------------------------------------
# A drive of its own with every kind of change, and the worm's start-up value:
# the run shows each row as 仅报告 and changes nothing.
n="$work/drive_n"
mkdir -p "$n/sub" "$n/site" "$n/app"
printf '2007-05-01' >"$n/sub/_desktop.ini"
printf '[autorun]\r\nopen=tarn.exe\r\n' >"$n/autorun.inf"
printf '<html><body>n%s</body></html>' "$frame" >"$n/site/n.htm"
ln -sfn "$n" "$prefix/dosdevices/d:"
drive write-infected 'D:\app\infected.exe' 'C:\host3.bin' >/dev/null
rm -f "$prefix/drive_c/host3.bin"
load_key='HKCU\Software\Microsoft\Windows NT\CurrentVersion\Windows'
reg add "$load_key" /v load /t REG_SZ /d 'C:\windows\rundl1.exe' /f
before="$(snapshot "$n")"
entries_before="$(grep -c . "$manifest" 2>/dev/null)"
install_program
if start_program /n; then
  drive click "$HWND" 1000 >/dev/null
  check "a report-only scan completes" drive wait-text "$HWND" 1004 "$(hex 扫描完成)" 240000
  rows="$(drive rows "$HWND" 1005)"
  echo "$rows" | sed 's/^/  row: /'
  for row in 'D:\site\n.htm' 'D:\app\infected.exe' 'D:\sub\_desktop.ini' 'D:\autorun.inf'; do
    check "report-only shows $row as 仅报告" grep -q -i -x -F "$(printf '%s\t仅报告' "$row")" <<<"$rows"
  done
  check "report-only shows every row as 仅报告" bash -c '! grep -v -P "\t仅报告\$" <<<"$1" | grep -q .' _ "$rows"
  check "report-only leaves the drive byte for byte as it was" test "$(snapshot "$n")" = "$before"
  "$wine" reg query "$load_key" /v load >"$work/load.out" 2>/dev/null </dev/null
  check "report-only leaves the start-up value" grep -q -i 'rundl1' "$work/load.out"
  check "report-only keeps nothing in the quarantine" test "$(grep -c . "$manifest" 2>/dev/null)" = "$entries_before"
  check "the log holds what report-only would do" \
    grep -q -i -F "$(printf 'detection D:\\site\\n.htm\t仅报告 would=blank')" "$log_file"
  check "the log says the run was report-only" grep -q ' start mode=report-only ' "$log_file"
  exit_program
fi
reg delete "$load_key" /v load /f

# --- the hidden mode's exit codes ----------------------------------------------
# The first start of a hidden run waits for its copy and ends with its code:
# 0 nothing found, 1 found (and changed, or with "/n" reported), 2 could not
# run (above: another copy runs).
# (A file on it: the walk counts a drive root that lists no entry at all,
# not even "." and "..", as a place not examined.)
e="$work/drive_e"
mkdir -p "$e"
printf 'notes\r\n' >"$e/readme.txt"
ln -sfn "$e" "$prefix/dosdevices/d:"
install_program
code="$(drive launch-wait 400000 "$home_win" /h)"
check "a hidden run that finds nothing ends with 0" test "$code" = 0
[ "$code" = 0 ] || tail -n 20 "$log_file" | sed 's/^/  log: /'
printf '2007-05-01' >"$e/_desktop.ini"
code="$(drive launch-wait 400000 "$home_win" /h /n)"
check "a hidden report-only run that finds the worm ends with 1" test "$code" = 1
check "a hidden report-only run changes nothing" test -e "$e/_desktop.ini"
code="$(drive launch-wait 400000 "$home_win" /h)"
check "a hidden run that finds and removes the worm ends with 1" test "$code" = 1
check "the hidden run deleted the marker file" test ! -e "$e/_desktop.ini"
console quarantine list >"$work/hidden-q.out"
check "the hidden run kept the marker file" grep -q -i -F "$(printf '\tD:\\_desktop.ini')" "$work/hidden-q.out"
ln -sfn "$d" "$prefix/dosdevices/d:"

# --- online update against a local server --------------------------------------
mkdir -p "$work/served/vizida"
# A file server that holds back the program while the file "hold" exists, so
# that a test can act while an update is downloading.
cat >"$work/server.py" <<'PY'
import functools, http.server, os, sys, time
hold = os.path.join(sys.argv[1], "hold")
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        while self.path.endswith(".exe") and os.path.exists(hold):
            time.sleep(0.1)
        super().do_GET()
    def log_message(self, *args):
        pass
handler = functools.partial(Handler, directory=os.path.join(sys.argv[1], "served"))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)  # a free port the system picks
print("ready", server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/server.py" "$work" >"$work/server.out" 2>&1 </dev/null &
server_pid=$!
wait_for_line "$work/server.out" '^ready ' || fail "the update server starts" "$(cat "$work/server.out")"
port="$(sed -n 's/^ready //p' "$work/server.out")"
reg add 'HKLM\SOFTWARE\Quentar\TarnKiller' /v UpdateServer /t REG_SZ /d "http://127.0.0.1:$port" /f
original="$work/original.exe"
newer="$work/newer.exe"
cp "$build/app/TarnKiller.exe" "$original"
cp "$original" "$newer"
printf 'a newer build' >>"$newer"  # an overlay: still a well-formed program, another checksum

publish() {  # publish PROGRAM [XOR]: the program and a version file for it
  cp "$1" "$work/served/vizida/TarnKiller.exe"
  crc_hex "$1" "${2:-0}" >"$work/served/vizida/TarnKiller.ver"
}

# Presses the update button and waits for the dialog's outcome.
update_outcome() {  # update_outcome NAME EXPECTED_STATUS
  local dialog
  drive click "$HWND" 1006 >/dev/null
  dialog="$(drive find-dialog "$(hex 塔恩专杀更新)" 10000)" || { fail "$1: the update dialog opens" "$dialog"; return 1; }
  DIALOG="$dialog"
  if drive wait-text "$dialog" 1006 "$(hex 确定)" 60000 >/dev/null &&
     drive wait-text "$dialog" 1004 "$(hex "$2")" 1000 >/dev/null; then
    ok "$1: $2"
  else
    fail "$1: $2" "status \"$(drive text "$dialog" 1004)\""
  fi
}
close_dialog() {  # presses OK and waits until the dialog is gone
  drive click "$DIALOG" 1006 >/dev/null
  for _ in $(seq 50); do [ "$(drive visible "$DIALOG")" = 0 ] && return; sleep 0.1; done
}

for i in 1; do
  install_program
  start_program || break
  python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes(16))' "$work/served/vizida/TarnKiller.exe"
  crc_hex "$home_exe" >"$work/served/vizida/TarnKiller.ver"
  update_outcome "same checksum" 没有发现更新的版本
  close_dialog
  check "no newer version leaves the tool running" [ "$(drive visible "$HWND")" = 1 ]

  publish "$newer" 1
  update_outcome "a checksum mismatch" "升级失败, 无法下载新版本文件"
  close_dialog
  check "a mismatching download leaves the old program" cmp -s "$home_exe" "$original"

  publish "$newer"
  # Locked until the outcome is in, however long the update takes.
  "$wine" "$build/tests/gui/tk_gui_driver.exe" lock "$home_win" 300000 >"$work/lock.out" 2>&1 </dev/null &
  lock_pid=$!
  wait_for_line "$work/lock.out" locked || fail "the installed program is locked"
  update_outcome "a failed copy" 替换老版本专杀失败!
  close_dialog
  kill -9 "$lock_pid" 2>/dev/null; wait "$lock_pid" 2>/dev/null; lock_pid=""
  check "a failed copy leaves the old program" cmp -s "$home_exe" "$original"
  check "a failed copy leaves no staging file" test ! -e "$home_exe.tknew"
  check "a failed update leaves the tool running" [ "$(drive visible "$HWND")" = 1 ]

  # An update started twice: the first dialog is closed while its download
  # is held back; a second request is refused until that update has ended.
  publish "$newer"
  touch "$work/hold"
  drive click "$HWND" 1006 >/dev/null
  if dialog="$(drive find-dialog "$(hex 塔恩专杀更新)" 10000)"; then
    drive wait-text "$dialog" 1004 "$(hex 发现新版本，正在下载……)" 20000 >/dev/null
    drive close "$dialog" >/dev/null
    drive click "$HWND" 1006 >/dev/null
    if box="$(drive find-dialog "$(hex TarnKiller)" 10000)"; then
      check "a second update is refused with a message" \
        drive wait-text "$box" 65535 "$(hex "上一次升级仍在进行, 请等它结束后再检查更新")" 2000
      drive click "$box" 1 >/dev/null
      drive click "$box" 2 >/dev/null
    else
      fail "a second update is refused with a message"
    fi
    check "no second update dialog opens" bash -c "! '$wine' '$build/tests/gui/tk_gui_driver.exe' find-dialog $(hex 塔恩专杀更新) 1000 >/dev/null 2>&1 </dev/null"
  else
    fail "the update dialog opens"
  fi
  # Released, the held download ends with its dialog gone; once it has, the
  # next request opens the dialog again (here: nothing newer).
  crc_hex "$home_exe" >"$work/served/vizida/TarnKiller.ver"
  rm -f "$work/hold"
  # One click at a time: each is followed until it has opened the dialog or
  # the refusal, so no click left behind opens a dialog of its own later.
  dialog=""
  for _ in $(seq 30); do
    drive click "$HWND" 1006 >/dev/null
    for _ in $(seq 40); do
      if dialog="$(drive find-dialog "$(hex 塔恩专杀更新)" 250)"; then break 2; fi
      dialog=""
      if box="$(drive find-dialog "$(hex TarnKiller)" 250)"; then
        drive click "$box" 1 >/dev/null
        drive click "$box" 2 >/dev/null
        break
      fi
    done
  done
  check "an update can start again after the first has ended" test -n "$dialog"
  if [ -n "$dialog" ]; then
    DIALOG="$dialog"
    drive wait-text "$dialog" 1006 "$(hex 确定)" 60000 >/dev/null
    close_dialog
  fi
  check "the closed update installed nothing" cmp -s "$home_exe" "$original"
  publish "$newer"

  old_pid="$PID"
  update_outcome "a newer version" 升级完成!
  close_dialog
  check "the updated tool ends" drive wait-exit "$old_pid" 10000
  check "the newer program is installed" cmp -s "$home_exe" "$newer"
  found="$(drive find-main 15000)"
  read -r HWND PID VISIBLE CAPTION IMAGE <<<"$found"
  check "the newer program is started" test -n "$PID" -a "$PID" != "$old_pid"
  [ -n "$PID" ] && exit_program
done

# --- the console scanner of the Windows build -------------------------------------
mkdir -p "$d/cli/site"
printf '<p>x</p>%s' "$frame" >"$d/cli/site/a.htm"
cp "$d/cli/site/a.htm" "$work/a.htm.orig"
printf '2008-01-02' >"$d/cli/_desktop.ini"
"$wine" "$build/cli/tarnkiller.exe" scan 'D:\cli' >"$work/cli.out" 2>&1 </dev/null
code=$?
check "the console scan reports a detection (exit code 1)" test "$code" = 1
check "the console scan names the page" grep -q -i 'detected: .*site.a\.htm' "$work/cli.out"
check "a folder given is walked as itself, under its own drive letter" grep -q -i -F 'D:\cli\site\a.htm' "$work/cli.out"
check "the console scan blanks the frame" bash -c "! grep -q iframe '$d/cli/site/a.htm'"
check "the console scan deletes the marker file" test ! -e "$d/cli/_desktop.ini"

# --- report-only and the quarantine of the Windows console -----------------------
mkdir -p "$d/cli2"
printf '<p>y</p>%s' "$frame" >"$d/cli2/b.htm"
cp "$d/cli2/b.htm" "$work/b.htm.orig"
"$wine" "$build/cli/tarnkiller.exe" scan --report-only 'D:\cli2' >"$work/cli2.out" 2>&1 </dev/null
code=$?
check "a report-only scan exits as a real one (1)" test "$code" = 1
check "a report-only scan says what it would do" grep -q 'would clean' "$work/cli2.out"
check "a report-only scan leaves the page as it was" cmp -s "$d/cli2/b.htm" "$work/b.htm.orig"
"$wine" "$build/cli/tarnkiller.exe" quarantine list 2>&1 </dev/null | tr -d '\r' >"$work/q.out"
check "the quarantine lives under ProgramData" test -f "$prefix/drive_c/ProgramData/TarnKiller/Quarantine/manifest.jsonl"
check "the quarantine lists the page and the marker file" test "$(grep -c -i -F 'D:\cli\' "$work/q.out")" = 2
id="$(grep -i 'cli.site.a\.htm' "$work/q.out" | cut -f1)"
"$wine" "$build/cli/tarnkiller.exe" quarantine restore --force "$id" >"$work/restore.out" 2>&1 </dev/null
check "the quarantine restores the page byte for byte" cmp -s "$d/cli/site/a.htm" "$work/a.htm.orig"

# --- the Windows console with no folder: every fixed drive, as the window -------
mkdir -p "$d/cli3"
printf '2008-01-02' >"$d/cli3/_desktop.ini"
"$wine" "$build/cli/tarnkiller.exe" scan --json >"$work/cli3.out" 2>"$work/cli3.err" </dev/null
code=$?
check "a console scan with no folder runs (not exit code 2)" test "$code" != 2
check "a console scan with no folder looks for no Wine prefix" bash -c "! grep -q -i 'wine prefix' '$work/cli3.err'"
check "a console scan with no folder walks drive D:" grep -q -i -F 'D:\\cli3\\_desktop.ini' "$work/cli3.out"
check "a console scan with no folder cleans drive D:" test ! -e "$d/cli3/_desktop.ini"
"$wine" "$build/cli/tarnkiller.exe" scan --help >"$work/help.out" 2>&1 </dev/null
check "the console's help names every fixed drive, not a Wine prefix" \
  bash -c "grep -q -i 'every fixed drive' '$work/help.out' && ! grep -q 'WINEPREFIX' '$work/help.out'"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
