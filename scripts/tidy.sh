#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the sources of core/ and agent/, in parallel,
# with the compile database of a configured build, and then the g++ 12 coroutine rule's check
# (scripts/coroutine_rule.sh) over the same database; any finding of either fails.
#
#   scripts/tidy.sh                 over build/debug (configure it first: cmake --preset debug)
#   scripts/tidy.sh -p build/tsan   over another build's database
#   scripts/tidy.sh FILE...         only those sources
#
# Environment: JOBS (parallel clang-tidy processes, default: the number of processors).
# tests/ is left out: its files are gtest bodies and fakes, four fifths of the time for findings
# the programs never run into.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/debug
if [ "${1:-}" = -p ]; then
  build=$(cd "$2" && pwd)
  shift 2
fi
[ -f "$build/compile_commands.json" ] || {
  echo "tidy: no $build/compile_commands.json (configure that build first)" >&2
  exit 1
}
files=()
for f in "$@"; do files+=("$(realpath "$f")"); done
given=("${files[@]}")
# By default every source under core/ and agent/ that the database names; the generated ones
# (build/) and the Windows ones (not in a Linux build's database) are not among them.
if ((${#files[@]} == 0)); then
  files=("^$(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$root")/(core|agent)/.*\\.cpp\$")
fi

# The database is the g++ build's: clang does not know some of its warning options (they are
# let pass); clang's own warnings of the same flags stay on and fail the suite too.
# run-clang-tidy (14) prints each command it runs and colours its findings; the findings alone
# are kept, in plain text.
set +e
run-clang-tidy -quiet -p "$build" -j "${JOBS:-$(nproc)}" \
  -extra-arg=-Wno-unknown-warning-option "${files[@]}" 2>&1 |
  sed -u 's/\x1b\[[0-9;]*m//g' |
  grep --line-buffered -vE '^(clang-tidy(-[0-9]+)? |[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings)'
status=${PIPESTATUS[0]}
((status == 0)) && echo "tidy: no finding"
"$root/scripts/coroutine_rule.sh" -p "$build" "${given[@]}" || status=1
exit "$status"
