#!/usr/bin/env bash
# Cross-builds the extension DLL and the Windows test host with mingw-w64,
# checks the DLL's export and import tables, and runs the host under wine in a
# fresh prefix against a scripted back end on 127.0.0.1:8080.
#
#   run-wine-test.sh SOURCE_DIR WORK_DIR
#
# Exit 77 (skipped) only when the cross compiler or wine is not installed.
set -euo pipefail

src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}

command -v x86_64-w64-mingw32-g++ >/dev/null ||
  skip "no mingw-w64 cross compiler (apt package g++-mingw-w64-x86-64)"
# Debian's wine package adds a wine launcher; wine64 alone has it under /usr/lib/wine.
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
[ -x "$wine" ] && [ -x "$wineserver" ] || skip "no wine (apt package wine64)"
objdump=x86_64-w64-mingw32-objdump

cross=$work/cross
prefix=$work/prefix

echo "== cross build in $cross"
if ! cmake -S "$src" -B "$cross" --toolchain "$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  exit 1
fi
cmake --build "$cross" -j "$(nproc)" --target corvane corvane_nostartup corvane_winhost

echo "== export and import tables"
python3 "$here/check_pe.py" --self-test
python3 "$here/check_pe.py" "$objdump" "$cross/bin/corvane.dll"

echo "== under wine ($("$wine" --version 2>/dev/null || echo unknown version))"
if [ -e "$prefix" ]; then
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
fi
trap 'WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true' EXIT
python3 "$here/wine_test.py" --wine "$wine" --prefix "$prefix" --bin "$cross/bin" --work "$work"

# The prefix and the scenarios (with their uploads) are large; keep only the
# logs and results of a passing run.
cp "$prefix/drive_c/log.txt" "$prefix/drive_c/log2.txt" "$work/"
WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
trap - EXIT
rm -rf "$prefix" "$work"/scenario-*.txt
echo "PASS"
