#!/usr/bin/env bash
# `make test` announces each phase before it runs it, in the order they run: packages, configure,
# build, test, whole, clang; and the packages phase, run for real, says so before anything else it prints.
set -euo pipefail
top="$1"
cd "$top"
plan="$(make --no-print-directory -n test BUILD=/nonexistent/build JOBS=1)"
phases="$(grep -o '^echo "== [a-z]*:' <<<"$plan" | sed 's/^echo "== //; s/:$//' | tr '\n' ' ')"
if [ "$phases" != "packages configure build test whole clang " ]; then
  echo "make test announces its phases as: '$phases' (expected 'packages configure build test whole clang ')" >&2
  exit 1
fi
# Each announcement comes right before the command of its phase.
for pair in 'packages:./scripts/setup.sh' 'configure:cmake -S . -B' 'build:cmake --build' 'test:cd /nonexistent/build && ctest' \
            'whole:./scripts/run_test_programs.sh /nonexistent/build' 'clang:./scripts/clang_check.sh /nonexistent/build-clang-check'; do
  phase="${pair%%:*}"; command="${pair#*:}"
  next="$(grep -A1 "^echo \"== $phase:" <<<"$plan" | tail -n1)"
  if [[ "$next" != "$command"* ]]; then
    echo "the '$phase' announcement is followed by '$next', not by '$command…'" >&2
    exit 1
  fi
done
first="$(make --no-print-directory setup | head -n1)"
if [[ "$first" != "== packages: "* ]]; then
  echo "make setup first printed '$first'" >&2
  exit 1
fi
echo "make test names its phases: $phases"
