#!/usr/bin/env bash
# Soak test (not in CI): isapi-host with the module in front of nginx on
# 127.0.0.1:8080, under wrk load for the given minutes (default 10). Reports
# the host's resident memory, open descriptors and threads at the start and
# end (and each minute), and the requests, errors and wrong bodies.
#   scripts/soak.sh [minutes] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh nginx-light wrk

minutes=${1:-10}
connections=${2:-64}
build=build/soak
work=$PWD/$build/work
mkdir -p "$work/site" "$work/logs"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_LOG_DIR="$work/logs" >/dev/null
cmake --build "$build" -j "$(nproc)" --target isapi-host corvane >/dev/null

if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "soak: 127.0.0.1:8080 is taken; the soak needs it for its back end" >&2
  exit 1
fi

# A page of 4 KiB whose every byte the load script checks.
python3 -c "import sys; sys.stdout.write(''.join(chr(97 + i % 26) for i in range(4096)))" \
  >"$work/site/page.html"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    server { listen 127.0.0.1:8080; root $work/site; }
}
CONF
cat >"$work/check.lua" <<'LUA'
-- Counts answers that are not 200 with the whole page.
local page = io.open(os.getenv("SOAK_PAGE"), "rb")
local expected = page:read("*a")
page:close()
bad = 0  -- global: done() reads it from each thread
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() bad = 0 end
request = function()
  return wrk.format("GET", "/page.html", { ["Connection"] = "Keep-Alive" })
end
function response(status, headers, body)
  if status ~= 200 or body ~= expected then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("wrong answers: %d\n", total))
end
LUA

cleanup() {
  [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
}
trap cleanup EXIT

nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
"$build/bin/isapi-host" --listen 127.0.0.1:0 --extension "$build/bin/libcorvane.so" \
  --access-log /dev/null >"$work/host.out" 2>&1 &
host_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/host.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/host.out"; exit 1; }

sample() {
  local rss threads fds
  rss=$(awk '/VmRSS/ {print $2 " " $3}' "/proc/$host_pid/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$host_pid/status")
  fds=$(ls "/proc/$host_pid/fd" | wc -l)
  echo "soak: $1: rss $rss, fds $fds, threads $threads"
}

# Warm up so the pools and buffers exist, then measure the start.
SOAK_PAGE="$work/site/page.html" wrk -t4 -c"$connections" -d10s -s "$work/check.lua" \
  "http://127.0.0.1:$port/" >/dev/null
sleep 2
sample start

SOAK_PAGE="$work/site/page.html" wrk -t4 -c"$connections" -d"${minutes}m" --timeout 10s \
  -s "$work/check.lua" "http://127.0.0.1:$port/" >"$work/wrk.out" &
wrk_pid=$!
for minute in $(seq "$minutes"); do
  sleep 60
  kill -0 "$wrk_pid" 2>/dev/null || break
  sample "minute $minute"
  # Both logs get entries per request; keep the disk use flat.
  : >"$work/logs/log.txt"
  : >"$work/logs/log2.txt"
done
wait "$wrk_pid"
sleep 2
sample end
grep -E 'requests in|Socket errors|Non-2xx|Requests/sec|wrong answers' "$work/wrk.out" | sed 's/^/soak: /'
grep -q 'Socket errors' "$work/wrk.out" || echo "soak: socket errors: none"
