#!/usr/bin/env bash
# Fails unless the module exports exactly the three entry points.
set -euo pipefail
module=$1
expected=$'GetExtensionVersion\nHttpExtensionProc\nTerminateExtension'
actual=$(nm -D --defined-only "$module" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "$module exports other symbols than the three entry points:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$module exports exactly: $(echo $actual)"
