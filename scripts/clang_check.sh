#!/usr/bin/env bash
# Compiles every C++ source of the clang builds (all but the desktop) with clang for its
# diagnostics alone (-fsyntax-only: no code is made, nothing is linked), so that what would break
# the fuzz and ThreadSanitizer builds (clang's own errors, and the lock annotations it checks)
# shows up for a fraction of a second build's cost. Library sources are checked one by one, outside
# the unity batches the build compiles them in, so a source that leans on an include an earlier file
# of its batch made fails here. The folder holds the configuration and the generated sources only.
# Usage: clang_check.sh <folder> [jobs]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"
jobs="${2:-$(nproc)}"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_UNITY_LIBRARIES=OFF \
  -DTAVRIN_TSAN=ON -DTAVRIN_BENCH=ON >/dev/null || exit 2
# The generated sources, made by their generators alone (through ninja, each would wait for the
# libraries its target links first).
ninja -C "$dir" textgen embedgen >/dev/null || exit 2
mapfile -t generated < <(ninja -C "$dir" -t targets all | sed -n 's/^\(generated\/[^:]*\):.*/\1/p' | sort -u)
for output in "${generated[@]}"; do
  [ -e "$dir/$output" ] || bash -c "$(ninja -C "$dir" -t commands "$output" | tail -n 1)" >/dev/null || exit 2
done
commands="$dir/clang-check-commands.txt"
python3 - "$dir/compile_commands.json" >"$commands" <<'PY' || exit 2
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    args = shlex.split(entry["command"])
    if args[0].endswith("ccache"):
        args = args[1:]
    out, skip = [args[0], "-fsyntax-only"], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in ("-o", "-MT", "-MF"):
            skip = True
        elif arg not in ("-c", "-MD") and not arg.startswith("-fsanitize"):
            out.append(arg)
    print("cd " + shlex.quote(entry["directory"]) + " && " + " ".join(shlex.quote(a) for a in out))
PY
echo "== clang check: $(wc -l <"$commands") sources, $jobs at a time"
log="$dir/clang-check.log"
if ! xargs -P "$jobs" -d '\n' -I{} bash -c '{}' <"$commands" >"$log" 2>&1; then
  grep -E 'error:' "$log" | sort -u | head -n 40
  echo "== clang check failed (whole output: $log)"
  exit 1
fi
echo "== clang check passed"
