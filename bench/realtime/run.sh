#!/usr/bin/env bash
# Installs the reference JavaScript client, builds the benchmark (bench preset unless
# BUILD_DIR names a configured build folder) and runs it: prints realtime_latency_ratio=.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
(cd "$here" && npm install --no-audit --no-fund --silent)
build="${BUILD_DIR:-$root/build/bench}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset bench -S "$root" >/dev/null
fi
cmake --build "$build" -j"${JOBS:-3}" --target tavrel_realtime_latency_bench
"$build/bench/tavrel_realtime_latency_bench" "$@"
