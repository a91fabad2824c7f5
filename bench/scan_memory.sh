#!/usr/bin/env bash
# Peak resident memory (maximum resident set size from /usr/bin/time -v) of
# the release `tarnkiller scan` over three inputs:
#   tree    a generated tree of 40,000 files in 400 folders: ordinary files,
#           and in every tenth folder one program (a copy of one of the
#           machine's Wine PE files of 16-192 KiB) and one page of 4 KiB;
#   packed  one program of exactly 192 KiB that the FSG-family unpacker
#           unpacks (the shared fixture fsg133-unpackme.exe with zero bytes
#           appended as its overlay);
#   page    one web page of 600 MB with a frame every 64 KiB.
# The scan runs with --skip-processes --report-only, its state and temporary
# folders in a scratch HOME, so nothing outside the scratch folder changes.
# Each figure is the median of RUNS runs (default 3).
#
# Usage: bench/scan_memory.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
runs="${2:-3}"
tool="$build/cli/tarnkiller"
[ -x "$tool" ] || { echo "no $tool: build the release preset first" >&2; exit 2; }
fixture="$here/../shared/fixtures/packed/fsg133-unpackme.exe"

work="$(mktemp -d /tmp/tk-scan-memory-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/tree" "$work/packed" "$work/page"

python3 - "$work" "$fixture" <<'EOF'
import os, sys
work, fixture = sys.argv[1], sys.argv[2]
programs = []
for folder, _, names in os.walk("/usr/lib/x86_64-linux-gnu/wine/i386-windows"):
    for name in sorted(names):
        path = os.path.join(folder, name)
        if name.endswith((".dll", ".exe")) and 0x4000 <= os.path.getsize(path) <= 0x30000:
            programs.append(path)
programs.sort()
page = "<html><body>\n" + "<p>An ordinary paragraph with a <a href='x.htm'>link</a>.</p>\n" * 60 + "</body></html>\n"
for d in range(400):
    folder = os.path.join(work, "tree", "dir%d" % (d // 20), "sub%d" % d)
    os.makedirs(folder)
    for f in range(100):
        path = os.path.join(folder, "file%d" % f)
        if d % 10 == 0 and f == 1 and programs:
            with open(programs[(d // 10) % len(programs)], "rb") as src, open(path + ".exe", "wb") as out:
                out.write(src.read())
        elif d % 10 == 0 and f == 2:
            with open(path + ".htm", "w") as out:
                out.write(page)
        else:
            with open(path + ".dat", "w") as out:
                out.write("plain content %d\n" % f)
if os.path.exists(fixture):
    data = open(fixture, "rb").read()
    with open(os.path.join(work, "packed", "packed.exe"), "wb") as out:
        out.write(data + bytes(0x30000 - len(data)))
chunk = ("<p>" + "text " * 13000 + "</p>\n<iframe src=http://example.invalid/x width=0 height=0></iframe>\n").encode()
with open(os.path.join(work, "page", "big.htm"), "wb") as out:
    written = 0
    while written < 600 * 1000 * 1000:
        out.write(chunk)
        written += len(chunk)
EOF

peak_kb() {  # the maximum resident set size of one scan of the folder, in KB
  HOME="$work/home" TMPDIR="$work/tmp" XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" \
    /usr/bin/time -v "$tool" scan --skip-processes --report-only -q --no-summary "$1" \
    2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

for input in tree packed page; do
  if [ "$input" = packed ] && [ ! -e "$work/packed/packed.exe" ]; then
    echo "packed: skipped, the shared fixture $fixture is absent"
    continue
  fi
  : >"$work/$input.kb"
  for ((r = 0; r < runs; ++r)); do peak_kb "$work/$input" >>"$work/$input.kb"; done
  printf '%-7s peak resident memory %6.1f MB (median of %d runs; KB: %s)\n' "$input" \
    "$(echo "$(median <"$work/$input.kb") / 1024" | bc -l)" "$runs" "$(tr '\n' ' ' <"$work/$input.kb")"
done
