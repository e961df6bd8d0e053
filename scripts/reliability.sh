#!/usr/bin/env bash
# The reliability suite's long forms (CTest runs the short ones):
#   scripts/reliability.sh alloc    every pool request of every workload failed in turn
#   scripts/reliability.sh cycles   10,000 load/unload cycles per driver (N=... to change)
# Each builds the default variant first and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."

build() {
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target "$@" >/dev/null
}

figures() { grep -E '^reliability:|FAILED|PASSED'; }

case "${1:-}" in
  alloc)
    build qv_test_reliability_allocation
    QUORVEL_SOURCE_DIR="$PWD" QUORVEL_RELIABILITY_ALLOC_STRIDE=1 \
      build/default/tests/reliability/allocation/qv_test_reliability_allocation | figures
    ;;
  cycles)
    build qv_test_reliability_lifecycle
    QUORVEL_RELIABILITY_CYCLES="${N:-10000}" \
      build/default/tests/reliability/lifecycle/qv_test_reliability_lifecycle | figures
    ;;
  *)
    echo "usage: $0 alloc|cycles" >&2
    exit 2
    ;;
esac
