#!/usr/bin/env bash
# The whole test run, as CI runs it: set-up, then every variant configured,
# built and tested. QUORVEL_VARIANTS="default i386" narrows it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
variants=${QUORVEL_VARIANTS:-"default asan tsan i386"}
for variant in $variants; do
  echo "=== variant $variant"
  start=$(date +%s)
  cmake --preset "$variant" >/dev/null
  cmake --build --preset "$variant" -j "$jobs"
  ctest --preset "$variant" -j "$jobs"
  echo "=== variant $variant took $(( $(date +%s) - start )) s"
done
