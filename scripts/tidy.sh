#!/usr/bin/env bash
# Checks that every body has braces (.clang-tidy), over our sources in a build's
# compile database, with run-clang-tidy. Any message from clang-tidy fails it.
#   scripts/tidy.sh [BUILD_DIR]     default build/plain, configured when missing
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}

if [ ! -f "$build/compile_commands.json" ]; then
  [ "$build" = build/plain ] || {
    echo "scripts/tidy.sh: no $build/compile_commands.json" >&2
    exit 2
  }
  cmake --preset plain >/dev/null
fi

# Debian names it run-clang-tidy (the default clang) or run-clang-tidy-14.
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14) || {
  echo "scripts/tidy.sh: run-clang-tidy not found (apt-get install clang-tidy)" >&2
  exit 2
}

# Our folders only, not the build tree or fetched code: a regex on absolute paths.
root=$(printf '%s' "$PWD" | sed 's/[][\.*^$+?(){}|]/\\&/g')
status=0
"$tidy" -p "$build" -quiet -j "$(nproc)" \
  "^$root/(common|backend|relay|extension|hostapi|host|tests|bench)/" >"$build/tidy-raw.log" 2>&1 ||
  status=$?

# It echoes each clang-tidy command line, in colour; the count of those is the
# count of files. Clang's "N warnings generated." lines are no finding.
sed 's/\x1b\[[0-9;]*m//g' "$build/tidy-raw.log" >"$build/tidy-plain.log"
echo "clang-tidy: $(grep -c '^[^ ]*clang-tidy[^ ]* --use-color ' "$build/tidy-plain.log" || true) files"
grep -v -e '^[^ ]*clang-tidy[^ ]* --use-color ' -e ' warnings\? generated\.$' \
  "$build/tidy-plain.log" >"$build/tidy.log" || true
if [ -s "$build/tidy.log" ] || [ "$status" -ne 0 ]; then
  cat "$build/tidy.log"
  echo "scripts/tidy.sh: run-clang-tidy exited $status; the messages above fail the check" >&2
  exit 1
fi
