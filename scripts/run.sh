#!/usr/bin/env bash
# The main job: set-up, build, then `quorvel run` with the built-in workload
# (extra arguments go to `quorvel run`). The set-up and the build write to
# stderr only: stdout carries the events, so `scripts/run.sh | jq .` works.
# QUORVEL_BUILD_DIR moves the build directory (default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORVEL_BUILD_DIR:-build/default}

scripts/install-deps.sh run >&2
# The default preset, so that every script configures a build directory
# alike; -B only moves it.
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorvel >&2
exec "$build"/tools/quorvel run "$@"
