#!/usr/bin/env bash
# Side-by-side benchmark of isapi-host with the relay module against nginx and
# HAProxy doing the same job, all on loopback, interleaved so machine drift hits
# every front alike. Prints one table; exits non-zero when a cell saw a wrong
# status, a wrong length or a socket error, or when the script itself breaks.
#
#   bench/run.sh [--quick]        --quick: fewer cells, shorter runs (< 2 min)
#   bench/run.sh --profile BODY CONNS
#                                 where isapi-host's CPU goes for one cell (perf)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

quick=0
profile=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --quick) quick=1 ;;
    --profile)
      profile=("${args[i + 1]:-}" "${args[i + 2]:-}")
      i=$((i + 2))
      if ! [[ ${profile[0]} =~ ^(b120|b16k|b1m|chunked|redirect)$ && ${profile[1]} =~ ^[0-9]+$ ]]; then
        echo "bench/run.sh: --profile needs a body (b120 b16k b1m chunked redirect) and a connection count" >&2
        exit 2
      fi
      ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument ${args[i]}" >&2; exit 2 ;;
  esac
done

build=$repo/build/bench-release
logdir=$build/bench-logs

# --- Stage 1: packages and a Release build, with the machine's network. ---
if [ -z "${CORVANE_BENCH_STAGE:-}" ]; then
  bash scripts/install-deps.sh nginx-light haproxy wrk procps iproute2 util-linux
  [ ${#profile[@]} -gt 0 ] && bash scripts/install-deps.sh linux-perf
  echo "== Release build in $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON \
    -DCORVANE_LOG_DIR="$logdir" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target isapi-host corvane corvane_fixed >/dev/null

  # A network namespace of its own: port 8080 and the front ports cannot collide
  # with tests or servers running beside us, and nothing leaves loopback.
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec env CORVANE_BENCH_STAGE=netns unshare -n bash "$0" "$@"
  fi
  exec env CORVANE_BENCH_STAGE=shared bash "$0" "$@"
fi

# --- Stage 2: the measurements. ---
if [ "$CORVANE_BENCH_STAGE" = netns ]; then
  ip link set lo up
  # New back-end connection per request: widen the port range TIME_WAIT eats into.
  sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
  sysctl -qw net.ipv4.tcp_tw_reuse=1
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

port_backend=8080   # fixed in the module
port_host=8001
port_nginx=8002
port_haproxy=8003
port_fixed=8004
port_return=8005

if [ "$quick" = 1 ]; then
  duration=2
  bodies=(b120 b1m)
  conns=(16 64)
  fixed_conns=(64)
else
  duration=4
  bodies=(b120 b16k b1m chunked redirect)
  conns=(1 16 64 256)
  fixed_conns=(1 16 64 256)
fi

work=$(mktemp -d /tmp/corvane-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  [ -n "${CORVANE_BENCH_KEEP:-}" ] && cp "$work/results.txt" "$CORVANE_BENCH_KEEP" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for port in $port_backend $port_host $port_nginx $port_haproxy $port_fixed $port_return; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench/run.sh: port $port is already taken; stop what listens there" >&2
    exit 1
  fi
done

mkdir -p "$logdir" "$work/www" "$work/nginx-temp"
# nginx workers drop to an unprivileged user; they must read the files.
chmod 755 "$work" "$work/www"
head -c 120 /dev/zero | tr '\0' 'a' >"$work/www/b120"
head -c 16384 /dev/zero | tr '\0' 'b' >"$work/www/b16k"
head -c 1048576 /dev/zero | tr '\0' 'c' >"$work/www/b1m"
# SSI drops the length, so nginx answers this one chunked.
head -c 4000 /dev/zero | tr '\0' 'd' >"$work/www/chunked"

nginx_common() {
  cat <<EOF
worker_processes 4;
pid $work/nginx-$1.pid;
error_log $work/nginx-$1.err warn;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx-temp/$1-body;
  proxy_temp_path $work/nginx-temp/$1-proxy;
  fastcgi_temp_path $work/nginx-temp/$1-fcgi;
  uwsgi_temp_path $work/nginx-temp/$1-uwsgi;
  scgi_temp_path $work/nginx-temp/$1-scgi;
  default_type text/plain;
EOF
}

{
  nginx_common backend
  cat <<EOF
  server {
    listen 127.0.0.1:$port_backend reuseport backlog=4096;
    root $work/www;
    location = /chunked { ssi on; ssi_types text/plain; }
    location = /redirect { return 302 http://127.0.0.1:$port_backend/b120; }
  }
}
EOF
} >"$work/nginx-backend.conf"

# No upstream keepalive: a new back-end connection per request, like the module.
{
  nginx_common front
  cat <<EOF
  server {
    listen 127.0.0.1:$port_nginx reuseport backlog=4096;
    location / { proxy_pass http://127.0.0.1:$port_backend; }
  }
  server {
    listen 127.0.0.1:$port_return reuseport backlog=4096;
    location / { return 200 "Hello, world\n"; }
  }
}
EOF
} >"$work/nginx-front.conf"

cat >"$work/haproxy.cfg" <<EOF
global
  nbthread 4
  maxconn 9000
  pidfile $work/haproxy.pid
defaults
  mode http
  option http-server-close
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 60s
frontend front
  bind 127.0.0.1:$port_haproxy
  default_backend app
backend app
  server app 127.0.0.1:$port_backend
EOF

start() {  # name, command...
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  pids+=("$!")
  eval "pid_$name=$!"
}

wait_port() {
  local port=$1 name=$2
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench/run.sh: $name did not start; its output:" >&2
  cat "$work/$name.out" >&2 || true
  exit 1
}

start backend nginx -c "$work/nginx-backend.conf" -p "$work"
wait_port $port_backend backend
start nginx nginx -c "$work/nginx-front.conf" -p "$work"
wait_port $port_nginx nginx
start haproxy haproxy -f "$work/haproxy.cfg" -db
wait_port $port_haproxy haproxy
start host "$build/bin/isapi-host" --listen 127.0.0.1:$port_host \
  --extension "$build/bin/libcorvane.so" --access-log ''
wait_port $port_host host
start fixed "$build/bin/isapi-host" --listen 127.0.0.1:$port_fixed \
  --extension "$build/bin/libcorvane_fixed.so" --access-log '' --max-connections 12000
wait_port $port_fixed fixed
wait_port $port_return nginx

# Every process of a front: nginx's master and its workers; the others are one process.
front_pids() {
  local master=$1
  echo "$master"
  pgrep -P "$master" || true
}

cpu_ticks() {
  local total=0 p t
  for p in "$@"; do
    t=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}') || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

reset_peak() {
  local p
  for p in "$@"; do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done
}

peak_kib() {
  local total=0 p k
  for p in "$@"; do
    k=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null) || k=0
    total=$((total + ${k:-0}))
  done
  echo "$total"
}

# The expected answer of each body, as the back end gives it directly.
declare -A want_status want_length
for body in b120 b16k b1m chunked redirect; do
  read -r s l < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' \
    "http://127.0.0.1:$port_backend/$body")
  want_status[$body]=$s
  want_length[$body]=$l
  want=200
  [ "$body" = redirect ] && want=302
  if [ "$s" != "$want" ]; then
    echo "bench/run.sh: the back end answers /$body with $s, not $want" >&2
    exit 1
  fi
done
if ! curl -sD - -o /dev/null "http://127.0.0.1:$port_backend/chunked" | grep -qi 'transfer-encoding: chunked'; then
  echo "bench/run.sh: the back end does not answer /chunked chunked" >&2
  exit 1
fi
echo "== expected answers:$(for b in b120 b16k b1m chunked redirect; do printf ' %s %s/%s B' "$b" "${want_status[$b]}" "${want_length[$b]}"; done)"
want_status[fixed]=200
want_length[fixed]=13

# One cell under perf: samples with call graphs, sorted into the breakdown's rows.
if [ ${#profile[@]} -gt 0 ]; then
  body=${profile[0]}
  c=${profile[1]}
  url=http://127.0.0.1:$port_host/$body
  threads=$((c < 4 ? c : 4))
  wrk -t"$threads" -c"$c" -d2s -H "Connection: Keep-Alive" "$url" >/dev/null
  hz=999
  perf record -q -F $hz --call-graph dwarf,16384 -p "$pid_host" -o "$work/perf.data" 2>"$work/perf.err" &
  perf_pid=$!
  sleep 0.5
  out=$(wrk -t"$threads" -c"$c" -d4s -H "Connection: Keep-Alive" -s "$repo/bench/check.lua" "$url" \
    -- "${want_status[$body]}" "${want_length[$body]}")
  kill -INT $perf_pid
  wait $perf_pid || true
  result=$(grep '^RESULT' <<<"$out" | tr ' ' '\n')
  requests=$(sed -n 's/^requests=//p' <<<"$result")
  echo "== isapi-host, $body at $c connections: $requests requests in 4 s"
  if grep -Eq '^(bad_status|bad_length|err_[a-z]+)=[1-9]' <<<"$result"; then
    echo "bench/run.sh: some answers were wrong or failed:" $(grep -E '^(bad|err)_' <<<"$result") >&2
  fi
  perf script -i "$work/perf.data" 2>/dev/null |
    python3 "$repo/bench/breakdown.py" --requests "$requests" --hz $hz
  exit 0
fi

clk=$(getconf CLK_TCK)
failed=0
results=$work/results.txt
: >"$results"

# One wrk run against one front; appends a line to the results.
measure() {  # label, body, conns, port, front master pid, status, length, path
  local label=$1 body=$2 c=$3 port=$4 master=$5 status=$6 length=$7 path=$8
  local threads=$((c < 4 ? c : 4))
  local fp
  mapfile -t fp < <(front_pids "$master")
  rm -f "$logdir"/*.txt
  reset_peak "${fp[@]}"
  local t0 t1 out
  t0=$(cpu_ticks "${fp[@]}")
  out=$(wrk -t"$threads" -c"$c" -d"${duration}s" --timeout 5s -H "Connection: Keep-Alive" \
    -s "$repo/bench/check.lua" "http://127.0.0.1:$port$path" -- "$status" "$length" 2>&1) || true
  t1=$(cpu_ticks "${fp[@]}")
  local peak
  peak=$(peak_kib "${fp[@]}")
  local line
  line=$(grep '^RESULT' <<<"$out" || true)
  if [ -z "$line" ]; then
    echo "bench/run.sh: wrk gave no result for $label $body c=$c:" >&2
    echo "$out" >&2
    echo "$body $c $label 0 0 0 0 0 BROKEN" >>"$results"
    failed=1
    return
  fi
  local -A r
  local kv
  for kv in ${line#RESULT }; do r[${kv%%=*}]=${kv#*=}; done
  local errors=$((r[bad_status] + r[bad_length] + r[err_connect] + r[err_read] + r[err_write] + r[err_timeout]))
  local check=ok
  if ((errors > 0 || r[ok] == 0)); then
    check="FAIL(status=${r[bad_status]},len=${r[bad_length]},conn=${r[err_connect]},read=${r[err_read]},write=${r[err_write]},timeout=${r[err_timeout]})"
    failed=1
  fi
  local rps cpu_us
  rps=$(awk -v n="${r[requests]}" -v d="${r[duration_us]}" 'BEGIN {printf "%.0f", n / (d / 1e6)}')
  cpu_us=$(awk -v t=$((t1 - t0)) -v k="$clk" -v n="${r[requests]}" \
    'BEGIN {printf "%.1f", (n > 0 ? t / k * 1e6 / n : 0)}')
  echo "$body $c $label $rps ${r[p50_us]} ${r[p99_us]} $cpu_us $peak $check" >>"$results"
}

echo "== $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); ${duration}s per cell"
start_time=$(date +%s)
cell=0
for body in "${bodies[@]}"; do
  for c in "${conns[@]}"; do
    # Rotate the order per cell so no front always runs first after a pause.
    fronts=(direct host nginx haproxy)
    shift_by=$((cell % 4))
    fronts=("${fronts[@]:shift_by}" "${fronts[@]:0:shift_by}")
    cell=$((cell + 1))
    for f in "${fronts[@]}"; do
      args=("$body" "$c")
      case $f in
        direct) args+=($port_backend "$pid_backend") ;;
        host) args+=($port_host "$pid_host") ;;
        nginx) args+=($port_nginx "$pid_nginx") ;;
        haproxy) args+=($port_haproxy "$pid_haproxy") ;;
      esac
      label=$f
      [ "$f" = host ] && label=isapi-host
      measure "$label" "${args[@]}" "${want_status[$body]}" "${want_length[$body]}" "/$body"
    done
    echo "   $body c=$c done"
  done
done
for c in "${fixed_conns[@]}"; do
  if ((c % 2)); then order=(fixed return); else order=(return fixed); fi
  for f in "${order[@]}"; do
    case $f in
      fixed) measure host-fixed fixed "$c" $port_fixed "$pid_fixed" 200 13 / ;;
      return) measure nginx-return200 fixed "$c" $port_return "$pid_nginx" 200 13 / ;;
    esac
  done
  echo "   fixed c=$c done"
done

# The table; the ratio is to nginx in the same cell (nginx return 200 for the fixed rows).
echo
echo "| body | conns | front | req/s | p50 ms | p99 ms | × nginx | CPU µs/req | peak RSS MiB | check |"
echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---|"
awk '
  { key = $1 " " $2; if ($3 == "nginx" || $3 == "nginx-return200") ref[key] = $4
    rows[NR] = $0 }
  END {
    for (i = 1; i <= NR; i++) {
      split(rows[i], f, " "); key = f[1] " " f[2]
      ratio = (ref[key] > 0) ? sprintf("%.2f", f[4] / ref[key]) : "-"
      printf "| %s | %s | %s | %s | %.2f | %.2f | %s | %s | %.1f | %s |\n",
        f[1], f[2], f[3], f[4], f[5] / 1000, f[6] / 1000, ratio, f[7], f[8] / 1024, f[9]
    }
  }' "$results"

echo
echo "== idle kept-alive connections on isapi-host"
python3 "$repo/bench/idle_connections.py" --port $port_fixed --pid "$pid_fixed" \
  --count "$([ "$quick" = 1 ] && echo 2000 || echo 10000)" || failed=1

echo
echo "== finished in $(($(date +%s) - start_time)) s"
if [ "$failed" != 0 ]; then
  echo "bench/run.sh: some cells failed their checks (see the check column)" >&2
  exit 1
fi
