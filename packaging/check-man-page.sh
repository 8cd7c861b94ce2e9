#!/usr/bin/env bash
# Fails when the man page and isapi-host --help name different flags.
#   check-man-page.sh ISAPI_HOST MAN_PAGE
set -euo pipefail
flags() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }
help=$("$1" --help | flags)
# Only the OPTIONS section: examples may show other programs' flags.
page=$(awk '/^\.SH /{on = ($2 == "OPTIONS")} on' "$2" | sed 's/\\-/-/g' | flags)
if [ "$help" != "$page" ]; then
  echo "flags in --help (<) and in $2 (>) differ:"
  diff <(echo "$help") <(echo "$page") || true
  exit 1
fi
echo "man page names all $(echo "$help" | wc -l) flags"
