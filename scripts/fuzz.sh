#!/usr/bin/env bash
# The long form of the fuzzers: scripts/fuzz.sh TARGET [RUNS] [libFuzzer
# options...] runs one target of the fuzz build (build/fuzz, configured and
# built here) for RUNS executions (10^7 unless told) over its seed corpus and
# prints the executions, the time and the rate. Inputs it finds go to
# build/fuzz/tests/fuzz/found/TARGET; a crash stops it with the input saved
# as build/fuzz/crash-*. TARGET "list" lists the targets.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh TARGET [RUNS] [libFuzzer options...]}
runs=${2:-10000000}
shift $(( $# >= 2 ? 2 : 1 ))

cmake --preset fuzz >/dev/null
if [[ $target == list ]]; then
  sed -n 's/^quorvel_fuzzer(\([a-z_]*\).*/\1/p' tests/fuzz/CMakeLists.txt
  exit 0
fi
cmake --build --preset fuzz --target "fuzz_$target" >/dev/null

max_len=$(sed -n "s/^quorvel_fuzzer($target MAX_LEN \([0-9]*\).*/\1/p" tests/fuzz/CMakeLists.txt)
corpora=(build/fuzz/tests/fuzz/found/"$target" tests/fuzz/corpus/"$target")
fixtures=${QUORVEL_FIXTURES:-../shared/fixtures}
if [[ $target == sysmon_evtx && -d $fixtures/sysmon-evtx ]]; then
  corpora+=("$fixtures/sysmon-evtx")
fi
mkdir -p "${corpora[0]}"

log=$(mktemp)
start=$(date +%s.%N)
status=0
LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp \
  build/fuzz/tests/fuzz/"fuzz_$target" -runs="$runs" -max_len="${max_len:-4096}" \
  -timeout=10 -malloc_limit_mb=256 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ "$@" "${corpora[@]}" >"$log" 2>&1 || status=$?
end=$(date +%s.%N)
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
grep -E '^(INFO: seed corpus|stat::|==[0-9]+==ERROR|SUMMARY)' "$log" || true
awk -v t="$target" -v e="${execs:-0}" -v s="$start" -v f="$end" 'BEGIN {
  d = f - s; printf "%s: %d executions in %.1f s (%.0f per second)\n", t, e, d, e / d }'
if ((status != 0)); then
  tail -n 60 "$log"
  echo "$target: stopped with status $status"
fi
rm -f "$log"
exit "$status"
