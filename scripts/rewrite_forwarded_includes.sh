#!/usr/bin/env bash
# Rewrites every `#include "<old>"` of the tree's C++ sources to the header that a forwarding header
# at <old> names. A forwarding header is a file whose first line starts with "// Forwarding header:"
# and whose only include is its new place; it stays for branches that still use the old path.
# Run from anywhere inside the checkout; it changes files in place and prints each one it changed.
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"

mapfile -t sources < <(git ls-files -- '*.h' '*.hpp' '*.cpp' '*.cc')
declare -a script=()
declare -A forwarders=()
for f in "${sources[@]}"; do
  [[ -f $f ]] || continue
  IFS= read -r first <"$f" || true
  [[ $first == "// Forwarding header:"* ]] || continue
  target=$(sed -n 's/^#include "\(.*\)".*/\1/p' "$f")
  [[ -n $target ]] || { echo "$f: a forwarding header without its include" >&2; exit 1; }
  forwarders[$f]=1
  script+=(-e "s|^\([[:space:]]*#[[:space:]]*include[[:space:]]*\)\"${f//./\\.}\"|\1\"${target}\"|")
done
((${#script[@]})) || exit 0

for f in "${sources[@]}"; do
  [[ -f $f && -z ${forwarders[$f]:-} ]] || continue
  if sed "${script[@]}" "$f" | cmp -s - "$f"; then continue; fi
  sed -i "${script[@]}" "$f"
  echo "$f"
done
