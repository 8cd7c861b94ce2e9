#!/usr/bin/env bash
# Installs a build into a staging folder (DESTDIR, as a package build does),
# checks the layout, and starts the installed isapi-host without --extension:
# it must load the installed module, and the last-error library through its
# run path.
#   check-install.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
stage=$2/stage
rm -rf "$stage"
mkdir -p "$stage"

DESTDIR=$stage cmake --install "$build" >"$2/install.log"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$stage$prefix
status=0
for f in sbin/isapi-host lib/corvane/libcorvane.so lib/corvane/libcorvane_lasterror.so \
  include/corvane/HttpExtension.h lib/systemd/system/isapi-host.service \
  lib/systemd/system/isapi-host.socket \
  share/man/man8/isapi-host.8.gz; do
  if [ ! -f "$root/$f" ]; then
    echo "not installed: $prefix/$f"
    status=1
  fi
done
[ $status -eq 0 ] || exit 1

out=$2/host.out
"$root/sbin/isapi-host" --listen 127.0.0.1:0 --access-log '' >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "listening on" "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
cat "$out"
grep -q "extension $root/lib/corvane/libcorvane.so, version 4.0" "$out" || {
  echo "the installed host did not load $root/lib/corvane/libcorvane.so by default"
  exit 1
}
kill -TERM "$pid"
wait "$pid"
echo "installed under $prefix, the host loads its module"
