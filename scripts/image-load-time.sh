#!/usr/bin/env bash
# The load time of each kernel image in the user-mode kernel beside its
# compiled-in driver: builds the i386 variant's images and the measuring
# program, then prints the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORVEL_BUILD_DIR:-build/i386}

cmake --preset i386 -B "$build" >/dev/null
cmake --build "$build" --target qv_image_load_time
"$build/bench/imageload/qv_image_load_time" "$build/images"
