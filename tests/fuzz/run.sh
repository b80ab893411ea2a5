#!/usr/bin/env bash
# Builds the fuzz targets in their own clang configuration (the "fuzz" preset, build/fuzz) and
# runs each for a while.
#
#   tests/fuzz/run.sh                        every target for 60 s (a run by hand)
#   tests/fuzz/run.sh --ci                   every target for 8 s (the short run of the test command)
#   tests/fuzz/run.sh -t 600 journal frame   chosen targets, 600 s each
#
# Environment: JOBS (build jobs, and targets run at once; default 3, 4 with --ci). New inputs go
# to build/fuzz/fuzz-work/<target> and are kept for the next run by hand (the short run uses a
# fresh build/fuzz/fuzz-work-ci); crashes go to its artifacts/ folder.
# The seed folders under tests/fuzz/corpus are only read: once a crash is fixed, copy its input
# there as a regression seed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/fuzz
seconds=60
jobs=${JOBS:-3}
ci=0
targets=()
while (($#)); do
  case $1 in
    --ci) seconds=8 jobs=${JOBS:-4} ci=1 ;;
    -t) seconds=$2; shift ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
all=(claimed_job session sign_in_reply pairing heartbeat journal accounts config frame asset_path utf8)
((${#targets[@]})) || targets=("${all[@]}")

(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

work=$build/fuzz-work
# The short run starts from the seeds alone, so that its figures do not depend on earlier runs.
if ((ci)); then
  work=$build/fuzz-work-ci
  rm -rf "$work"
fi
mkdir -p "$work/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# fuzz_one NAME: runs one target and writes its exit status beside its log.
fuzz_one() {
  local status=0
  mkdir -p "$work/$1"
  # The first folder takes what the run finds; the seed folder only gives. Standard output is
  # closed: the readers' warnings (a bad journal set aside) would only slow the run.
  "$build/fuzz/fuzz_$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 \
    -max_len=65536 -dict="$here/json.dict" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$1-" \
    "$work/$1" "$here/corpus/$1" >"$work/$1.log" 2>&1 || status=$?
  echo "$status" >"$work/$1.status"
}

# Each target is one process on one processor: as many run at once as there are build jobs, so
# that the run takes its time once per round of them rather than once per target.
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  fuzz_one "$name" &
done
wait

failed=0
printf '%-12s %10s %8s  %s\n' target executions corpus result
for name in "${targets[@]}"; do
  log=$work/$name.log
  if [[ $(cat "$work/$name.status" 2>/dev/null) == 0 ]]; then
    result=ok
  else
    result="FAILED (see $log)"
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(find "$work/$name" -type f | wc -l)
  printf '%-12s %10s %8s  %s\n' "$name" "${execs:-?}" "$units" "$result"
  if [[ $result != ok ]]; then grep -m 20 -E 'ERROR|rule broken|SUMMARY|runtime error' "$log" || true; fi
done
exit $failed
