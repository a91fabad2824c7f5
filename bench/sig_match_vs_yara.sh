#!/usr/bin/env bash
# `tarnkiller sig match` over many real PE files against `yara -p 1` over the
# same files with the same patterns, whole processes timed side by side.
#
#   bench/sig_match_vs_yara.sh [--runs N] [--tool PATH] [--keep DIR]
#
# The corpus is the smallest PE files that Wine and mingw-w64 install on this
# machine (up to 450 files, at most 96 MiB together), copied into a temporary
# folder. 32 analyst patterns (code fragments with wildcards, API and path
# names, case-insensitive and UTF-16 texts) are written as a signature source,
# compiled with `tarnkiller sig compile`, and as YARA rules, precompiled with
# `yarac`. Both programs then run over the corpus N times (default 7), one
# after the other in turn, each with one thread; the figures are the medians
# of the wall-clock and the CPU times. Before any timing the two must agree
# file by file on how many of the 32 rules hold; the script stops otherwise.
#
# --tool PATH   the tarnkiller to time (default: build/release/cli/tarnkiller,
#               brought up to date with the release preset first)
# --keep DIR    build the corpus, sources and outputs in DIR and keep them
#
# yara is installed with apt-get when it is missing and the script runs as
# root; otherwise the script says what to install and stops.
set -euo pipefail
export LC_ALL=C

runs=7
tool=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --tool) tool="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--tool PATH] [--keep DIR]" >&2; exit 2 ;;
  esac
done
case "$runs" in '' | *[!0-9]* | 0) echo "--runs takes a positive number" >&2; exit 2 ;; esac
# Paths given are taken from where the script was started.
[ -z "$tool" ] || tool=$(realpath -m "$tool")
[ -z "$keep" ] || keep=$(realpath -m "$keep")
cd "$(dirname "$0")/.."

# --- the peer
if ! command -v yara >/dev/null || ! command -v yarac >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing yara (apt-get install -y yara)" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq yara >&2 \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq yara >&2; }
  else
    echo "yara is not installed: run 'apt-get install yara' as root, then this script again" >&2
    exit 1
  fi
fi

# --- the tool, built for speed
if [ -z "$tool" ]; then
  # Brought up to date first, so the figure is that of the sources at hand.
  tool=build/release/cli/tarnkiller
  echo "building $tool (release preset)" >&2
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build --preset release --target tarnkiller -j 2 >&2
fi
[ -x "$tool" ] || { echo "$tool: not an executable" >&2; exit 1; }
tool=$(realpath "$tool")

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(realpath "$keep")
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
corpus="$work/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"

# --- the corpus: the smallest PE files first, up to 450 files and 96 MiB
max_files=450
max_bytes=$((96 << 20))
count=0
total=0
while IFS=$'\t' read -r size path; do
  [ "$count" -lt "$max_files" ] || break
  [ $((total + size)) -le "$max_bytes" ] || break
  [ "$(head -c 2 "$path")" = MZ ] || continue
  count=$((count + 1))
  total=$((total + size))
  cp "$path" "$corpus/$(printf '%03d' "$count")-$(basename "$path")"
done < <(find /usr/lib/x86_64-linux-gnu/wine /usr/lib/gcc/x86_64-w64-mingw32 /usr/lib/gcc/i686-w64-mingw32 \
              /usr/x86_64-w64-mingw32 /usr/i686-w64-mingw32 \
              -type f \( -name '*.dll' -o -name '*.exe' \) -printf '%s\t%p\n' 2>/dev/null | sort -t $'\t' -k1,1n -k2,2)
if [ "$count" -lt 50 ]; then
  echo "only $count PE files found (install wine and mingw-w64); no figure" >&2
  exit 1
fi
echo "corpus: $count PE files, $((total >> 20)) MiB, in $corpus"

# --- the patterns, both ways. Columns: kind (hex or text), body (as both
# languages read it: hex bytes with ?? wildcards, or text with \\ escapes),
# options (nocase, wide).
patterns=$(cat <<'EOF'
hex|4D 5A 90 00 03 00 00 00|
hex|E8 ?? ?? ?? ?? 83 C4 ?? 85 C0 74|
hex|68 ?? ?? ?? ?? FF 15 ?? ?? ?? ?? 85 C0 0F 84|
hex|8B 45 ?? 8B 4D ?? 89 08 5D C2 08 00|
hex|55 8B EC 83 EC ?? 53 56 57 8B 7D 08|
hex|60 E8 00 00 00 00 5D 81 ED|
hex|EB 10 66 62 3A 43 2B 2B 48 4F 4F 4B|
hex|B8 ?? ?? ?? ?? BA ?? ?? ?? ?? 03 C2 FF E0|
hex|6A 00 6A 00 6A 03 6A 00 6A 01 68 00 00 00 80|
hex|C7 45 ?? 72 75 6E 64 C7 45 ?? 6C 33 32 2E|
hex|FF 25 ?? ?? ?? ?? 8B C0 FF 25|
hex|33 C0 40 C2 0C 00 CC CC|
hex|0F 31 89 45 ?? 0F 31 2B 45|
hex|64 A1 30 00 00 00 8B 40 0C|
hex|81 3E 50 45 00 00 75|
hex|48 8B 05 ?? ?? ?? ?? 48 85 C0 74 ?? FF D0|
text|Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce|
text|SeDebugPrivilege|
text|URLDownloadToFileA|
text|[autorun]|nocase
text|shell\\open\\command|nocase
text|CreateRemoteThread|
text|WriteProcessMemory|
text|<iframe src=|nocase
text|http://|nocase wide
text|explorer.exe|nocase wide
text|\\System32\\drivers\\etc\\hosts|nocase wide
text|cmd.exe /c|nocase wide
text|Global\\|wide
text|This program cannot be run in DOS mode|
text|VirtualAllocEx|
text|kernel32.dll|nocase wide
EOF
)

source_file="$work/analyst.sig"
rules_file="$work/analyst.yar"
: >"$source_file"
: >"$rules_file"
id=0
while IFS='|' read -r kind body options; do
  id=$((id + 1))
  nocase=false
  wide=false
  for option in $options; do
    case "$option" in nocase) nocase=true ;; wide) wide=true ;; esac
  done
  ours="pattern $id = $kind \"$body\""
  theirs=$([ "$kind" = hex ] && echo "{ $body }" || echo "\"$body\"")
  if $nocase; then ours+=" nocase"; theirs+=" nocase"; fi
  if $wide; then ours+=" utf16"; theirs+=" ascii wide"; fi
  printf '%s\nrule %d counted = $%d\n' "$ours" "$id" "$id" >>"$source_file"
  printf 'rule r%d { strings: $a = %s condition: $a }\n' "$id" "$theirs" >>"$rules_file"
done <<<"$patterns"
echo "patterns: $id, as $source_file and $rules_file"

"$tool" sig compile "$source_file" -o "$work/analyst.set"
yarac "$rules_file" "$work/analyst.yarc"

# Both commands read the files in the same order (the corpus sorted by name).
files=("$corpus"/*)
run_ours() { "$tool" sig match "$work/analyst.set" "${files[@]}"; }
run_yara() { yara -C -p 1 -r "$work/analyst.yarc" "$corpus"; }

# --- agreement, file by file: the number of rules that hold
run_ours >"$work/ours.out"
run_yara >"$work/yara.out"
awk -F'\t' '{ print $2 "\t" $1 }' "$work/ours.out" | sort >"$work/ours.counts"
awk '{ n[$2]++ } END { for (f in n) print f "\t" n[f] }' "$work/yara.out" | sort >"$work/yara.hits"
# Files yara reports nothing for hold no rule.
join -t $'\t' -a 1 -e 0 -o 0,2.2 <(cut -f1 "$work/ours.counts") "$work/yara.hits" >"$work/yara.counts"
if ! diff "$work/ours.counts" "$work/yara.counts" >"$work/disagreement.txt"; then
  echo "tarnkiller and yara disagree on these files (< tarnkiller, > yara); no figure:" >&2
  head -20 "$work/disagreement.txt" >&2
  exit 1
fi
matched=$(awk -F'\t' '$2 > 0' "$work/ours.counts" | wc -l)
hits=$(awk -F'\t' '{ s += $2 } END { print s }' "$work/ours.counts")
echo "agreement: both find $hits rule hits in $matched of $count files"

# --- timing, alternating; one line per run: wall seconds, CPU seconds
TIMEFORMAT='%R %U %S'
time_one() { { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ print $1, $2 + $3 }'; }
: >"$work/ours.times"
: >"$work/yara.times"
for ((run = 1; run <= runs; run++)); do
  time_one run_ours >>"$work/ours.times"
  time_one run_yara >>"$work/yara.times"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ours_wall=$(cut -d' ' -f1 "$work/ours.times" | median)
yara_wall=$(cut -d' ' -f1 "$work/yara.times" | median)
ours_cpu=$(cut -d' ' -f2 "$work/ours.times" | median)
yara_cpu=$(cut -d' ' -f2 "$work/yara.times" | median)
awk -v ow="$ours_wall" -v yw="$yara_wall" -v oc="$ours_cpu" -v yc="$yara_cpu" -v n="$runs" -v mib="$((total >> 20))" 'BEGIN {
  printf "medians of %d alternating runs over %d MiB:\n", n, mib
  printf "  tarnkiller sig match   wall %.3f s  cpu %.3f s  (%.0f MiB/s)\n", ow, oc, mib / ow
  printf "  yara -p 1              wall %.3f s  cpu %.3f s  (%.0f MiB/s)\n", yw, yc, mib / yw
  printf "ratio tarnkiller / yara: wall %.3f  cpu %.3f  (target: at most 0.25)\n", ow / yw, oc / yc
}'
