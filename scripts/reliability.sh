#!/usr/bin/env bash
# The reliability suite's long forms (CTest runs the short ones):
#   scripts/reliability.sh alloc    every pool request of every workload failed in turn
#   scripts/reliability.sh cycles   10,000 load/unload cycles per driver (N=... to change)
#   scripts/reliability.sh stress   the exactly-once stress with 1,000,000 values and 30
#                                   silences (N=... to change), in the default and tsan variants
# Each builds the default variant first (stress the tsan one too) and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."

build() {
  build_variant default "$@"
}

build_variant() {
  local variant="$1"
  shift
  cmake --preset "$variant" >/dev/null
  cmake --build --preset "$variant" -j "$(nproc)" --target "$@" >/dev/null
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
  stress)
    for variant in default tsan; do
      build_variant "$variant" qv_test_reliability_stress
      echo "reliability: variant $variant"
      QUORVEL_RELIABILITY_STRESS_RECORDS="${N:-1000000}" QUORVEL_RELIABILITY_STRESS_SILENCES=30 \
        "build/$variant/tests/reliability/stress/qv_test_reliability_stress" | figures
    done
    ;;
  *)
    echo "usage: $0 alloc|cycles|stress" >&2
    exit 2
    ;;
esac
