#!/usr/bin/env bash
# Builds the two kernel images, QuorvelRegistryMonitor.sys and
# QuorvelProcessMonitor.sys, into build/default/images/ (or
# $QUORVEL_BUILD_DIR/images/); nothing else is built. With --check it also
# runs the image checks and the Wine load test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORVEL_BUILD_DIR:-build/default}

# The default preset, so that every script configures a build directory
# alike; -B only moves it.
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target qv_images
if [[ "${1:-}" == "--check" ]]; then
  cmake --build "$build" --target image_QuorvelGuardFixture qv_wine_probe
  ctest --test-dir "$build" -L image --output-on-failure
fi
ls -l "$build"/images/*.sys
