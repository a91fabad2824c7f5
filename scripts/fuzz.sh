#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the fuzz preset) and runs them over their
# seeds (made by the test builders in build/default) and saved regressions.
#
#   scripts/fuzz.sh smoke            each harness briefly: a bounded number of
#                                    runs, a few seconds each (the test command)
#   scripts/fuzz.sh run NAME SECONDS one campaign of one harness, until it has
#                                    used SECONDS of processor time (not wall
#                                    time: a shared machine stretches the
#                                    latter); new inputs go to
#                                    build/fuzz/corpus/NAME, crashes to
#                                    build/fuzz/findings/NAME
#
# TK_FUZZ_NO_BUILD=1 uses the fuzz build as it stands (a campaign loop that
# must not rebuild while the tree is being edited).
set -euo pipefail
cd "$(dirname "$0")/.."

harnesses=(upx fsg lzmastub decoders identify images icons signature_set signature_source
           registry_file page_cleaner list_file restoration hive)
# Each input's own limits: a file on the scan's path is at most 192 KiB; the
# memory budget is the program's (every input within 512 MiB of address space
# is the target; the sanitizers add their own share).
common=(-max_len=262144 -rss_limit_mb=2048 -timeout=20)

build() {
  [ "${TK_FUZZ_NO_BUILD:-0}" = 1 ] && return 0
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${TK_JOBS:-$(nproc)}"
  if [ ! -d build/default/fuzz/seeds ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default -j "${TK_JOBS:-$(nproc)}" --target tk_fuzz_seeds
    build/default/fuzz/tk_fuzz_seeds build/default/fuzz/seeds signatures-src
  fi
}

inputs_of() {
  local name=$1
  local dirs=()
  for d in "build/default/fuzz/seeds/$name" "fuzz/regressions/$name"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  echo "${dirs[@]}"
}

case "${1:-smoke}" in
  smoke)
    build
    for name in "${harnesses[@]}"; do
      echo "== fuzz $name"
      mkdir -p "build/fuzz/smoke/$name"
      # shellcheck disable=SC2046
      "build/fuzz/fuzz/tk_fuzz_$name" "${common[@]}" -runs=3000 -max_total_time=8 \
        -artifact_prefix="build/fuzz/smoke/$name/" "build/fuzz/smoke/$name" $(inputs_of "$name") 2>&1 |
        grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|ERROR|SUMMARY|crash-|timeout-|oom-" || true
      if ls "build/fuzz/smoke/$name"/crash-* "build/fuzz/smoke/$name"/timeout-* "build/fuzz/smoke/$name"/oom-* \
          >/dev/null 2>&1; then
        echo "fuzz $name: found a failing input (build/fuzz/smoke/$name)"
        exit 1
      fi
    done
    ;;
  run)
    name=$2
    seconds=$3
    build
    mkdir -p "build/fuzz/corpus/$name" "build/fuzz/findings/$name"
    # libFuzzer's -max_total_time counts wall time; the campaign is measured in
    # processor time, so the fuzzer is stopped (SIGINT: it prints its final
    # figures) once its user + system time reaches SECONDS. The wall-time
    # bound is only a backstop.
    # shellcheck disable=SC2046
    "build/fuzz/fuzz/tk_fuzz_$name" "${common[@]}" -max_total_time=$((seconds * 20)) -print_final_stats=1 \
      -artifact_prefix="build/fuzz/findings/$name/" "build/fuzz/corpus/$name" $(inputs_of "$name") &
    fuzzer=$!
    trap 'kill -INT "$fuzzer" 2>/dev/null || true' INT TERM
    ticks=$(getconf CLK_TCK)
    cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$fuzzer/stat" 2>/dev/null || echo 0; }
    used=0
    while kill -0 "$fuzzer" 2>/dev/null; do
      used=$(cpu_ticks)
      if [ "$used" -ge $((seconds * ticks)) ]; then
        kill -INT "$fuzzer" 2>/dev/null || true
        break
      fi
      sleep 2
    done
    status=0
    wait "$fuzzer" || status=$?
    echo "fuzz $name: $((used / ticks)) s of processor time"
    # 72 is libFuzzer's exit status after an interrupt, which is how a
    # campaign normally ends here.
    [ "$status" = 72 ] && status=0
    exit "$status"
    ;;
  *)
    echo "usage: scripts/fuzz.sh smoke | run NAME SECONDS" >&2
    exit 2
    ;;
esac
