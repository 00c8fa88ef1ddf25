#!/usr/bin/env bash
# The include-layer check finds, in a small tree (include_layers/), an include that points up, one
# that points sideways, one of a forwarding header and a forwarding header holding more than its
# include; it passes includes of the library's own headers (by path or beside the file), of those
# below it directly or through others, and whatever a tests folder includes.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$here/include_layers"
output="$(python3 "$here/include_layers.py" "$tree" "$tree/layers.txt")"
status=$?
if [ $status -ne 1 ] || [ "$output" != "$(cat "$tree/expected.txt")" ]; then
  echo "the check exited $status and printed:" >&2
  echo "$output" >&2
  echo "expected exit 1 and:" >&2
  cat "$tree/expected.txt" >&2
  exit 1
fi
echo "the check names each fault of the small tree"
