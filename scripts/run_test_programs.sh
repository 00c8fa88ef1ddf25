#!/usr/bin/env bash
# Runs each GoogleTest program of a build once as a whole (every test in one process, in the
# program's own order), JOBS programs at a time, so that a test that leans on state an earlier test
# left behind, or leaves some for a later one, fails here even when it passes alone as ctest runs
# it. Each program's output goes to <build>/test-programs/<program>.log; a failing program's failed
# tests are listed. Each program has a temporary folder of its own (TMPDIR), and what a program
# leaves in it is named: every fixture removes what it made. Usage: run_test_programs.sh <build
# folder> [jobs] [seconds per program]
set -uo pipefail
build="$(cd "$1" && pwd)"
jobs="${2:-$(nproc)}"
limit="${3:-3000}"
list="$build/test-programs.txt"
if [ ! -s "$list" ]; then
  echo "no list of test programs in $list (configure and build first)" >&2
  exit 1
fi
logs="$build/test-programs"
rm -rf "$logs"
mkdir -p "$logs"

run_one() {
  local program="$1" logs="$2" limit="$3"
  local name start status seconds
  name="$(basename "$program")"
  start=$SECONDS
  if [ ! -x "$program" ]; then
    echo "FAILED $name: the program was not built"
    return 1
  fi
  local tmp="$logs/$name.tmp" left
  mkdir -p "$tmp"
  # In its own folder, as ctest runs it.
  (cd "$(dirname "$program")" && TMPDIR="$tmp" timeout --kill-after=30 "$limit" "$program" --gtest_color=no) \
    >"$logs/$name.log" 2>&1
  status=$?
  seconds=$((SECONDS - start))
  left="$(ls -A "$tmp")"
  if [ -n "$left" ]; then
    echo "LEFT by $name in its temporary folder $tmp:"
    printf '%s\n' "$left" | sed 's/^/  /'
  else
    rmdir "$tmp"
  fi
  if [ "$status" -eq 0 ]; then
    echo "ok $name (${seconds}s)"
    return 0
  fi
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "FAILED $name: still running after ${limit}s (see $logs/$name.log)"
  else
    echo "FAILED $name (exit $status after ${seconds}s, see $logs/$name.log):"
    grep -E '^\[  FAILED  \] [A-Za-z0-9_/.]+$' "$logs/$name.log" | sort -u | sed 's/^/  /'
  fi
  return 1
}
export -f run_one

if xargs -a "$list" -d '\n' -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$logs" "$limit"; then
  echo "every test program passed run whole"
else
  echo "a test program failed when run whole (its log is in $logs)" >&2
  exit 1
fi
