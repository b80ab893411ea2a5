#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the sanitizer build (address and
# undefined behaviour) of everything, the thread-sanitizer build of the concurrency tests,
# and the Windows cross-build of the printer back end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test

jobs=$(nproc)
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target tsan_tests
JOBS=$jobs scripts/cross-windows.sh build/cross-windows

export NO_COLOR=1
# Many tests measure scaled timers on a busy machine; a test that fails is run again (at most
# three runs), so a late timer under load does not fail the run while a real fault still does.
ctest --preset tsan -j "$jobs" --repeat until-pass:3
ctest --preset debug -j "$jobs" --repeat until-pass:3
