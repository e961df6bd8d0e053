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
"$build/bench/qv_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"
echo
echo "ratios (from $results):"
python3 bench/ratios.py "$results"
echo "machine: $(nproc) cores (nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
