#!/usr/bin/env bash
# Identification of clean PE files, whole processes side by side:
#   tarnkiller identify FILES...                 (the command that does exactly
#                                                 the identification of each file)
#   clamscan --no-summary -d SMALL.ndb FILES...  (ClamAV with a database of a
#                                                 few hex signatures)
# over the same files: up to 200 of the machine's Wine and mingw-w64 PE files
# of 16-192 KiB (the collection bench/installed_pe_files.h describes, taken
# the same way). Runs alternate; each figure is the median of RUNS runs.
#
# clamscan's time includes its start-up (the engine and the database are
# loaded in the process), so the script also times both tools on one file
# and gives the per-file figure: (time on all files - time on one) / (files - 1).
#
# Usage: bench/identify_vs_clamscan.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a release build (default build/release); RUNS default 7.
# Installs clamav with apt-get when clamscan is missing (needs root).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
runs="${2:-7}"
tool="$build/cli/tarnkiller"
[ -x "$tool" ] || { echo "no $tool: build the release preset first" >&2; exit 2; }

if ! command -v clamscan >/dev/null; then
  echo "installing clamav" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clamav >/dev/null
fi

work="$(mktemp -d /tmp/tk-identify-vs-clam-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The files: .dll and .exe under the known folders, folder by folder, sorted
# within each, 16-192 KiB, beginning with MZ; spread over the whole list.
python3 - "$work/files" <<'EOF'
import os, sys
roots = ["/usr/lib/x86_64-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine",
         "/usr/lib/gcc/x86_64-w64-mingw32", "/usr/lib/gcc/i686-w64-mingw32"]
fitting = []
for root in roots:
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.splitext(name)[1] in (".dll", ".exe") and os.path.isfile(path) and not os.path.islink(path):
                found.append(path)
    for path in sorted(found):
        size = os.path.getsize(path)
        if 0x4000 <= size <= 0x30000:
            with open(path, "rb") as f:
                if f.read(2) == b"MZ":
                    fitting.append(path)
step = max(1, len(fitting) // 200)
chosen = fitting[::step][:200]
with open(sys.argv[1], "w") as out:
    out.write("\n".join(chosen) + "\n")
EOF
mapfile -t files <"$work/files"
count=${#files[@]}
[ "$count" -ge 20 ] || { echo "only $count installed PE files of 16-192 KiB; install wine or mingw-w64" >&2; exit 2; }
bytes=$(cat "${files[@]}" | wc -c)

# A small database: a few hex signatures of PE code and text (type 1: PE).
cat >"$work/small.ndb" <<'EOF'
Bench.Stub.A:1:*:60be????????8dbe????????57
Bench.Stub.B:1:*:e8000000005e8dbe????????57
Bench.Loader.C:1:*:87250000????619455
Bench.Text.D:0:*:5461726e4b696c6c6572
Bench.Text.E:0:*:2a2a2a54524e2a2a2a
EOF

export TMPDIR="$work"  # tarnkiller's work folder: its candidate copy goes here
seconds() {  # seconds of wall time for one run of the command, output discarded
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# Both tools must call every file clean.
"$tool" identify "${files[@]}" >"$work/tk.out" || { echo "tarnkiller identify did not call every file clean" >&2; exit 1; }
clamscan --no-summary -d "$work/small.ndb" "${files[@]}" >"$work/clam.out" ||
  { echo "clamscan reported a file" >&2; exit 1; }

: >"$work/tk_all"; : >"$work/clam_all"; : >"$work/tk_one"; : >"$work/clam_one"
for ((r = 0; r < runs; ++r)); do
  seconds "$tool" identify "${files[@]}" >>"$work/tk_all"
  seconds clamscan --no-summary -d "$work/small.ndb" "${files[@]}" >>"$work/clam_all"
  seconds "$tool" identify "${files[0]}" >>"$work/tk_one"
  seconds clamscan --no-summary -d "$work/small.ndb" "${files[0]}" >>"$work/clam_one"
done
tk_all=$(median <"$work/tk_all"); clam_all=$(median <"$work/clam_all")
tk_one=$(median <"$work/tk_one"); clam_one=$(median <"$work/clam_one")

printf 'files: %d installed PE files of 16-192 KiB, %.1f MiB; %d alternating runs, medians\n' \
  "$count" "$(echo "$bytes / 1048576" | bc -l)" "$runs"
printf 'tarnkiller identify, all files: %8.3f s   one file: %.3f s\n' "$tk_all" "$tk_one"
printf 'clamscan -d small.ndb, all files: %8.3f s   one file: %.3f s (its start-up)\n' "$clam_all" "$clam_one"
printf 'whole processes: tarnkiller is %.1f times clamscan'"'"'s speed\n' "$(echo "$clam_all / $tk_all" | bc -l)"
tk_per=$(echo "($tk_all - $tk_one) / ($count - 1)" | bc -l)
clam_per=$(echo "($clam_all - $clam_one) / ($count - 1)" | bc -l)
printf 'per file (start-up taken out): tarnkiller %.1f us, clamscan %.1f us: %.1f times\n' \
  "$(echo "$tk_per * 1000000" | bc -l)" "$(echo "$clam_per * 1000000" | bc -l)" "$(echo "$clam_per / $tk_per" | bc -l)"
