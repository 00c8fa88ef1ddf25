#!/usr/bin/env bash
# The desktop library is compiled in unity batches, and the clang check (which compiles each library
# source on its own) leaves the desktop out: so here each source of a batch is compiled on its own,
# with its batch's own command and precompiled header, for its diagnostics alone (-fsyntax-only). A
# source that builds only for an include, or a file-local helper, an earlier file of its batch
# brought fails here. Usage: sources_alone_test.sh <build folder> <target folder> [jobs], where the
# target folder is the target's object folder below the build (e.g. UI/CMakeFiles/tavrin_ui.dir).
set -uo pipefail
build="$(cd "$1" && pwd)"
target="$2"
jobs="${3:-4}"
commands="$(mktemp)"
log="$(mktemp)"
trap 'rm -f "$commands" "$log"' EXIT
python3 - "$build/compile_commands.json" "$build/$target/Unity/" >"$commands" <<'PY' || exit 2
import json, re, shlex, sys
database, unity = sys.argv[1], sys.argv[2]
batches = 0
for entry in json.load(open(database)):
    if not entry["file"].startswith(unity):
        continue
    batches += 1
    args = shlex.split(entry["command"])
    if args[0].endswith("ccache"):
        args = args[1:]
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MT", "-MF"):
            skip = True
        elif arg not in ("-c", "-MD", entry["file"]):
            out.append(arg)
    for source in re.findall(r'^#include "([^"]+)"', open(entry["file"]).read(), re.M):
        command = out + ["-fsyntax-only", source]
        print("cd " + shlex.quote(entry["directory"]) + " && " + " ".join(shlex.quote(a) for a in command))
if batches == 0:
    sys.exit("no unity batches of " + unity + " in " + database)
PY
echo "== $(wc -l <"$commands") sources of $target, each on its own, $jobs at a time"
if ! xargs -P "$jobs" -d '\n' -I{} bash -c '{}' <"$commands" >"$log" 2>&1; then
  grep -E 'error' "$log" | sort -u | head -n 40
  echo "== a source of $target does not build on its own"
  exit 1
fi
echo "== each source of $target builds on its own"
