#!/usr/bin/env bash
# The main job: set-up, build, then `quorvel run` with the built-in workload
# (extra arguments go to `quorvel run`).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quorvel
exec build/default/tools/quorvel run "$@"
