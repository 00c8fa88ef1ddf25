#!/usr/bin/env bash
# Runs the threaded parts' test programs of a ThreadSanitizer build, each split into shards that run
# side by side (GoogleTest's sharding: every test of a program runs once, in one of its shards).
# A data race, a lock-order inversion or a failed test fails the run; each shard's output goes to
# <build>/tsan-logs/<program>-<shard>.log. The sanitizer's reports, of the test programs and of the
# programs they start (tavcli, the test hosts), go to <build>/tsan-logs/report.<pid> and are printed.
# Usage: run_tsan_tests.sh <build folder> <jobs> <program>[:<gtest filter>]... (paths in the build
# folder; a filter holds no spaces)
set -uo pipefail
build="$(cd "$1" && pwd)"
jobs="$2"
shift 2
logs="$build/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"
# The suppressions name the library faults the sanitizer cannot see through, each with its reason.
export TSAN_OPTIONS="log_path=$logs/report halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$(cd "$(dirname "$0")" && pwd)/tsan.supp ${TSAN_EXTRA_OPTIONS:-}"

run_shard() {
  local program="$1" filter="$2" shards="$3" index="$4" logs="$5"
  local name log status
  name="$(basename "$program")"
  log="$logs/$name-$index.log"
  (cd "$(dirname "$program")" &&
    GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$index" \
      timeout --kill-after=30 3000 "$program" --gtest_color=no --gtest_filter="$filter") >"$log" 2>&1
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "ok $name shard $index of $shards"
    return 0
  fi
  echo "FAILED $name shard $index of $shards (exit $status, see $log):"
  grep -E '^\[  FAILED  \] [A-Za-z0-9_/.]+$' "$log" | sort -u | sed 's/^/  /'
  return 1
}
export -f run_shard

for spec in "$@"; do
  if [ ! -x "$build/${spec%%:*}" ]; then
    echo "FAILED ${spec%%:*}: the program was not built" >&2
    exit 1
  fi
done
start=$SECONDS
for spec in "$@"; do
  program="${spec%%:*}"
  filter="*"
  [ "$spec" != "$program" ] && filter="${spec#*:}"
  for ((i = 0; i < jobs; i++)); do echo "$build/$program" "$filter" "$jobs" "$i" "$logs"; done
done | xargs -n 5 -P "$jobs" bash -c 'run_shard "$@"' _
status=$?
for report in "$logs"/report.*; do
  [ -e "$report" ] || continue
  echo "ThreadSanitizer report $report:"
  head -n 120 "$report"
  status=1
done
if [ $status -eq 0 ]; then
  echo "no race found ($((SECONDS - start)) s)"
else
  echo "ThreadSanitizer or a test failed (logs in $logs, $((SECONDS - start)) s)" >&2
  exit 1
fi
