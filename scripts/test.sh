#!/usr/bin/env bash
# The whole test run, as CI runs it: set-up, the format check, then every
# variant configured, built and tested (the fuzz variant runs each fuzz target
# briefly). QUORVEL_VARIANTS="default i386" narrows it. Each step's time is
# printed, and a table of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

run_start=$(date +%s)
scripts/install-deps.sh test

# Every tracked C and C++ file is formatted as .clang-format says.
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 -P "$(nproc)" -n 64 clang-format-14 --dry-run --Werror
echo "=== clang-format: every file formatted"
setup_seconds=$(($(date +%s) - run_start))

jobs=$(nproc)
variants=${QUORVEL_VARIANTS:-"default asan tsan i386 ubsan-clang fuzz"}
timings=()
# timed <name> <command...>: runs the command and leaves its seconds in $took.
timed() {
  local start
  start=$(date +%s)
  "$@"
  took=$(($(date +%s) - start))
}
for variant in $variants; do
  echo "=== variant $variant"
  timed cmake --preset "$variant" >/dev/null
  configure=$took
  timed cmake --build --preset "$variant" -j "$jobs"
  build=$took
  timed ctest --preset "$variant" -j "$jobs"
  test=$took
  echo "=== variant $variant took $((configure + build + test)) s" \
    "(configure $configure s, build $build s, test $test s)"
  timings+=("$(printf '%-12s %9s %6s %5s %6s' "$variant" "$configure" "$build" "$test" \
    "$((configure + build + test))")")
done

echo "=== times in seconds on $(nproc) cores"
printf '%-12s %9s %6s %5s %6s\n' variant configure build test total
printf '%s\n' "${timings[@]}"
echo "set-up and format check: $setup_seconds s; in all: $(($(date +%s) - run_start)) s"
