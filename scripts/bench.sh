#!/usr/bin/env bash
# The benchmarks: builds qv_bench, runs every figure beside its reference
# (5 repetitions, randomly interleaved, so that drift hits both sides alike),
# writes Google Benchmark's JSON to $QUORVEL_BUILD_DIR/bench/results.json
# (default build/default) and prints the table of ratios. Extra arguments go
# to qv_bench, e.g. --benchmark_filter=P1 for one figure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORVEL_BUILD_DIR:-build/default}

scripts/install-deps.sh
# The default preset (it builds the benchmarks), so that every script
# configures a build directory alike; -B only moves it.
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target qv_bench
results="$build/bench/results.json"
# The machine and its load beside the results, for the table's heading
# (bench/ratios.py --write-doc).
machine="$build/bench/machine.txt"
{
  echo "command=scripts/bench.sh${*:+ $*}"
  echo "started=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "nproc=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$machine"
"$build/bench/qv_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"
{
  echo "ended=$(date -u '+%H:%M UTC')"
  echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"
} >>"$machine"
echo
echo "ratios (from $results):"
python3 bench/ratios.py "$results"
echo "machine: $(nproc) cores (nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "load average: $(sed -n 's/^load_start=//p' "$machine") at the start, $(sed -n 's/^load_end=//p' "$machine") at the end"
echo "docs/benchmarks.md's table: python3 bench/ratios.py $results --write-doc docs/benchmarks.md"
