#!/usr/bin/env bash
# Installs what is missing, checks that the machine can do what the suites need, builds, and runs
# every suite: the formatting check, the ThreadSanitizer build of the concurrency tests, the
# sanitizer build (address and undefined behaviour) with its unit tests, clang-tidy over its
# compile database, the end-to-end suite and
# crash harness, the desktop shell, the page in Chromium, the Windows back end under Wine (the
# debug build cross-builds its programs, and with them the whole Windows build), and short fuzz
# runs.
#
# Every suite runs even when an earlier one failed; each prints its own summary, a table of all
# of them comes last, and the script exits non-zero when any failed. No test is run twice: a test
# that fails now and then is a fault of the test or of the code, never a reason to try again.
#
# Environment: JOBS (parallel build and test jobs, default: the number of processors).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build test || exit 1
scripts/preflight.sh || exit 1

# A disk that fills in the middle of a build stops it with a compiler's "No space left on
# device" and fails every suite after it; a run that cannot fit says so before it starts. What
# is in build/ already is built over, so it counts as room. The figure is a full run from a
# fresh clone (4.7 GB, 4.8 at its peak) with a small margin, so that a tight disk that would
# still hold the run is not refused.
need_mb=5000
have_mb=$(($(df -Pk . | awk 'NR == 2 { print $4 }') / 1024))
[ -d build ] && have_mb=$((have_mb + $(du -sk build | cut -f1) / 1024))
if ((have_mb < need_mb)); then
  echo "test: a full run needs some $need_mb MB of disk here and has $have_mb MB" >&2
  exit 1
fi

jobs=${JOBS:-$(nproc)}
export NO_COLOR=1
summary=()
failed=0

# suite NAME COMMAND...: runs one suite and records how it went.
suite() {
  local name=$1 start=$SECONDS result
  shift
  echo
  echo "=== $name"
  if "$@"; then result=passed; else result=FAILED; failed=1; fi
  echo "=== $name: $result ($((SECONDS - start)) s)"
  summary+=("$(printf '%-14s %-7s %5d s' "$name" "$result" $((SECONDS - start)))")
  [ $result = passed ]
}

# skipped NAME REASON: a suite that could not run counts as failed.
skipped() {
  echo
  echo "=== $1: FAILED (not run: $2)"
  summary+=("$(printf '%-14s %-7s   (not run: %s)' "$1" FAILED "$2")")
  failed=1
}

format_check() {
  # The tree is kept formatted: any change clang-format would make is a failure.
  git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' '*.c' | xargs -0 clang-format --dry-run --Werror
}

build() {  # build PRESET [TARGET]
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs" ${2:+--target "$2"}
}

suite format format_check

if suite build-tsan build tsan tsan_tests; then
  suite tsan ctest --preset tsan -j "$jobs"
else
  skipped tsan "the ThreadSanitizer build failed"
fi

# The debug build's suites, each with its own test preset.
debug_suites=(unit e2e gui page wine)
if suite build-debug build debug; then
  # clang-tidy reads the compile database that configuring the debug build wrote.
  suite tidy env JOBS="$jobs" scripts/tidy.sh -p build/debug
  for s in "${debug_suites[@]}"; do suite "$s" ctest --preset "$s" -j "$jobs"; done
else
  for s in tidy "${debug_suites[@]}"; do skipped "$s" "the debug build failed"; done
fi

# The fuzz targets in their own clang configuration, each run briefly.
suite fuzz env JOBS="$jobs" tests/fuzz/run.sh --ci

echo
echo "=== summary ($((SECONDS / 60)) min $((SECONDS % 60)) s in all)"
printf '%s\n' "${summary[@]}"
exit $failed
