#!/usr/bin/env bash
# Installs what is needed, builds a Release, and starts isapi-host with the module
# on 127.0.0.1:8000. When nothing answers on 127.0.0.1:8080 it first starts a
# small demo back end there, so a page comes through the relay at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# A build and a log folder of its own in the work tree: /var/log/corvane is the
# installed package's, whose service user must own it and the files in it.
build=build/run
log_dir=$PWD/$build/logs
mkdir -p "$log_dir"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
  -DCORVANE_LOG_DIR="$log_dir"
cmake --build "$build" -j "$(nproc)" --target isapi-host corvane

backend_up() { (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; }

demo_pid=""
if ! backend_up; then
  demo_root=$(mktemp -d)
  cat >"$demo_root/index.html" <<'HTML'
<!doctype html>
<html><head><title>Corvane demo</title></head>
<body><h1>It works</h1>
<p>This page comes from a demo back end (python3 -m http.server on 127.0.0.1:8080),
relayed by the corvane module inside isapi-host on 127.0.0.1:8000.</p></body></html>
HTML
  echo "== nothing answers on 127.0.0.1:8080: starting a DEMO back end there (python3 -m http.server, $demo_root)"
  python3 -m http.server 8080 --bind 127.0.0.1 --directory "$demo_root" >/dev/null 2>&1 &
  demo_pid=$!
  trap 'kill "$demo_pid" 2>/dev/null || true; rm -rf "$demo_root"' EXIT
  for _ in $(seq 50); do backend_up && break; sleep 0.1; done
fi

echo "== starting isapi-host: open http://127.0.0.1:8000/ (Ctrl-C stops it)"
echo "== logs: $log_dir/log.txt (relay) and $log_dir/log2.txt (entry); access log on standard output"
"$build/bin/isapi-host" --listen 127.0.0.1:8000 --extension "$build/bin/libcorvane.so" "$@"
