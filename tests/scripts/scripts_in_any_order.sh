#!/usr/bin/env bash
# scripts_in_any_order.sh SOURCE_DIR SCRATCH_DIR
#
# Copies the files of SOURCE_DIR that git tracks or would track (as they
# stand, edits included) into SCRATCH_DIR and runs the scripts there in two
# orders:
#   1. build-images, run, bench (one tiny figure) on a fresh build directory;
#   2. run, build-images after the configuration is thrown away.
# The second order keeps the object files of the first, so that only the
# configure steps, where the scripts used to disagree, cost anything again.
set -euo pipefail
source_dir=$1
scratch=$2

rm -rf "$scratch"
mkdir -p "$scratch"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  (cd "$source_dir" && tar --null --ignore-failed-read -T - -cf -) |
  tar -xf - -C "$scratch"

log=$scratch/scripts.log
step() {
  echo "--- $*"
  if ! (cd "$scratch" && "$@") >"$log" 2>&1; then
    echo "FAIL: $* (in $scratch):"
    tail -20 "$log"
    exit 1
  fi
}

fresh_configuration() {
  rm -rf "$scratch/build/default/CMakeCache.txt" "$scratch/build/default/CMakeFiles"
}

# Order 1.
step scripts/build-images.sh
ls "$scratch"/build/default/images/*.sys >/dev/null
step scripts/run.sh --format jsonl
grep -q '"source":"registry"' "$log" || { echo "FAIL: run.sh printed no events"; exit 1; }
step scripts/bench.sh --benchmark_filter='^BM_P2_(Memcpy|Drain)$' \
  --benchmark_repetitions=1 --benchmark_min_time=0.01
grep -q '^ratios' "$log" || { echo "FAIL: bench.sh printed no ratios"; exit 1; }

# Order 2.
fresh_configuration
step scripts/run.sh --format jsonl
step scripts/build-images.sh

echo "every order succeeded"
