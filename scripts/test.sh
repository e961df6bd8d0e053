#!/usr/bin/env bash
# The whole test run, as CI runs it: set-up, the format check, then every
# variant configured, built and tested (the fuzz variant runs each fuzz target
# briefly). QUORVEL_VARIANTS="default i386" narrows it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

# Every tracked C and C++ file is formatted as .clang-format says.
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format-14 --dry-run --Werror
echo "=== clang-format: every file formatted"

jobs=$(nproc)
variants=${QUORVEL_VARIANTS:-"default asan tsan i386 ubsan-clang fuzz"}
for variant in $variants; do
  echo "=== variant $variant"
  start=$(date +%s)
  cmake --preset "$variant" >/dev/null
  cmake --build --preset "$variant" -j "$jobs"
  ctest --preset "$variant" -j "$jobs"
  echo "=== variant $variant took $(( $(date +%s) - start )) s"
done
