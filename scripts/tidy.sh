#!/usr/bin/env bash
# Checks that every body has braces (.clang-tidy), over the sources a build's
# compile database holds.
#   scripts/tidy.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/tidy.sh BUILD_DIR}

python3 - "$build/compile_commands.json" >"$build/tidy-files.txt" <<'PY'
import json, os, re, sys
root = os.getcwd()
for entry in sorted({e["file"] for e in json.load(open(sys.argv[1]))}):
    rel = os.path.relpath(entry, root)
    if re.match(r"(common|backend|relay|extension|hostapi|host|tests|bench)/", rel):
        print(rel)
PY
echo "clang-tidy: $(wc -l <"$build/tidy-files.txt") files"
# Each batch writes a file of its own, so that parallel output never interleaves.
rm -rf "$build/tidy-out"
mkdir -p "$build/tidy-out"
xargs -P "$(nproc)" -n 4 sh -c 'clang-tidy -p "$0" --quiet "$@" >"$0/tidy-out/$$.log" 2>&1 || true' \
  "$build" <"$build/tidy-files.txt"
cat "$build"/tidy-out/*.log | { grep -v ' warnings\? generated\.$' || true; } >"$build/tidy.log"
if [ -s "$build/tidy.log" ]; then
  cat "$build/tidy.log"
  exit 1
fi
