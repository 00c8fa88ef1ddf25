#!/usr/bin/env bash
# Formats every C++ source the repository tracks with clang-format and the tree's .clang-format.
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; names each file that differs and exits 1
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
# The include-layer check's small tree is a fixture whose include order is what it tests.
mapfile -t sources < <(git ls-files -- '*.h' '*.hpp' '*.cpp' '*.cc' ':!:scripts/tests/include_layers/*' |
  while read -r f; do [[ -f $f ]] && echo "$f"; done)
if [[ ${1:-} == --check ]]; then
  printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run -Werror
  echo "format: ${#sources[@]} files formatted as .clang-format says"
else
  printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -n 40 clang-format -i
fi
