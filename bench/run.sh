#!/usr/bin/env bash
# Side-by-side benchmark of isapi-host with the relay module against nginx and
# HAProxy doing the same job, all on loopback, interleaved so machine drift hits
# every front alike. Cells: GETs of five answers; the same GETs from clients as
# they come (wrk with no Connection header or "Connection: keep-alive", ab with
# and without -k); uploads of 1 and 10 MiB, counted and chunked; the host alone
# with a fixed answer; GETs and the host alone over HTTPS, beside nginx with the
# same certificate and ciphers. Prints the tables and a summary (bench/README.md
# says what each column means); exits non-zero when a cell saw a wrong status,
# length or body, a failed connect or a time-out, or when the script breaks.
#
#   bench/run.sh [--quick] [--only get,client,fixed,pipelined,upload,idle,tls,tls-fixed,h2]
#                [--status-page]
#                                 --quick: the summary's cells only (< 2 min);
#                                 --only: those kinds of cell only (tls-fixed: the
#                                 host alone over HTTPS, without the relay's cells;
#                                 h2: HTTP/2 over TLS with h2load, beside nginx);
#                                 --status-page: isapi-host with its status page
#                                 on, scraped every second (its cost)
#   bench/run.sh --profile BODY CONNS
#                                 where isapi-host's CPU goes for one cell (perf);
#                                 BODY fixed or fixed-tls: the host alone
# Environment: CORVANE_BENCH_CPUS=LIST runs every process (fronts, back ends,
# clients) on those CPUs (taskset -c LIST); CORVANE_BENCH_BUILD=DIR takes the
# binaries of a Release tree already built there (another checkout, for a
# before and after) and builds nothing; CORVANE_BENCH_KEEP=FILE keeps the
# records; CORVANE_BENCH_JOBS=N limits the build's jobs; CORVANE_BENCH_BODIES="b1m"
# narrows the GET cells to those answers.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

quick=0
status_page=0
only=""
profile=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --quick) quick=1 ;;
    --status-page) status_page=1 ;;
    --only)
      only=${args[i + 1]:-}
      i=$((i + 1))
      if ! [[ $only =~ ^(get|client|fixed|pipelined|upload|idle|tls|tls-fixed|h2)(,(get|client|fixed|pipelined|upload|idle|tls|tls-fixed|h2))*$ ]]; then
        echo "bench/run.sh: --only needs kinds of cell: get client fixed pipelined upload idle tls tls-fixed h2, joined by commas" >&2
        exit 2
      fi
      ;;
    --profile)
      profile=("${args[i + 1]:-}" "${args[i + 2]:-}")
      i=$((i + 2))
      if ! [[ ${profile[0]} =~ ^(b120|b16k|b1m|chunked|redirect|fixed|fixed-tls)$ && ${profile[1]} =~ ^[0-9]+$ ]]; then
        echo "bench/run.sh: --profile needs a body (b120 b16k b1m chunked redirect, or fixed and fixed-tls for the host alone) and a connection count" >&2
        exit 2
      fi
      ;;
    -h | --help) sed -n '2,28p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument ${args[i]}" >&2; exit 2 ;;
  esac
done

build=${CORVANE_BENCH_BUILD:-$repo/build/bench-release}
build=$(realpath -m "$build")
# The module writes its logs where its build was configured to (CORVANE_LOG_DIR).
logdir=$build/bench-logs

# --- Stage 1: packages and a Release build, with the machine's network. ---
if [ -z "${CORVANE_BENCH_STAGE:-}" ]; then
  bash scripts/install-deps.sh nginx-light haproxy wrk apache2-utils zlib1g-dev procps \
    iproute2 util-linux openssl
  [ ${#profile[@]} -gt 0 ] && bash scripts/install-deps.sh linux-perf
  bash scripts/install-deps.sh nghttp2-client  # h2load, for the HTTP/2 cells
  if [ -n "${CORVANE_BENCH_BUILD:-}" ]; then
    echo "== the binaries in $build, as built there"
  else
    echo "== Release build in $build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON \
      -DCORVANE_LOG_DIR="$logdir" >/dev/null
    cmake --build "$build" -j "${CORVANE_BENCH_JOBS:-$(nproc)}" \
      --target isapi-host corvane corvane_fixed corvane_upload_backend >/dev/null
  fi
  for bin in isapi-host libcorvane.so libcorvane_fixed.so corvane_upload_backend; do
    if [ ! -e "$build/bin/$bin" ]; then
      echo "bench/run.sh: $build/bin/$bin is missing" >&2
      exit 1
    fi
  done
  # Every process of the run on these CPUs: the fronts see the smaller machine
  # as they would see it in a container (isapi-host sizes its polling by it).
  pin=()
  [ -n "${CORVANE_BENCH_CPUS:-}" ] && pin=(taskset -c "$CORVANE_BENCH_CPUS")

  # A network namespace of its own: port 8080 and the front ports cannot collide
  # with tests or servers running beside us, and nothing leaves loopback.
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec "${pin[@]}" env CORVANE_BENCH_STAGE=netns unshare -n bash "$0" "$@"
  fi
  exec "${pin[@]}" env CORVANE_BENCH_STAGE=shared bash "$0" "$@"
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
# The same fronts over HTTPS, one port each beside the plain one.
port_host_tls=8011
port_nginx_tls=8012
port_fixed_tls=8014
port_return_tls=8015
# Status pages of the two isapi-host processes, with --status-page.
port_host_status=8021
port_fixed_status=8024

# Seconds per cell; the host-alone cells, where the host's target is judged, run longer.
# --quick measures the cells of the summary (64 connections) only, and the
# back end alone not at all.
if [ "$quick" = 1 ]; then
  fronts=(isapi-host nginx haproxy)
  duration=2
  fixed_duration=2
  bodies=(b120 b1m)
  conns=(64)
  fixed_conns=(64)
  pipe_conns=(64)
  client_bodies=(b120)
  client_conns=(64)
  uploads=(up1m)
  upload_conns=(64)
  tls_cells=(b1m fixed)
  tls_conns=(64)
else
  fronts=(direct isapi-host nginx haproxy)
  duration=2
  fixed_duration=3
  bodies=(b120 b16k b1m chunked redirect)
  conns=(1 16 64 256)
  fixed_conns=(1 16 64 256)
  pipe_conns=(16 64)
  client_bodies=(b120 b16k b1m)
  client_conns=(16 64)
  uploads=(up1m up10m)
  upload_conns=(1 16 64)
  tls_cells=(b120 b1m fixed)
  tls_conns=(16 64)
fi
# CORVANE_BENCH_BODIES="b1m ..." narrows the GET cells to those answers.
if [ -n "${CORVANE_BENCH_BODIES:-}" ]; then
  read -ra bodies <<<"$CORVANE_BENCH_BODIES"
fi
# Requests a pipelined client sends at once on each connection (the host alone).
pipe_depth=16
# The Connection header each wrk client sends; ab sends its own.
declare -A client_header=([wrk-ka]="Connection: Keep-Alive" [wrk-none]="" [wrk-lower]="Connection: keep-alive"
  [wrk-pipe]="Connection: Keep-Alive")
clients=(wrk-none wrk-lower ab-k ab)

work=$(mktemp -d /tmp/corvane-bench.XXXXXX)
pids=()
stop_pid() {
  local p=$1
  kill -TERM "$p" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
}
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do stop_pid "$p"; done
  [ -n "${CORVANE_BENCH_KEEP:-}" ] && cp "$work/results.txt" "$CORVANE_BENCH_KEEP" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for port in $port_backend $port_host $port_nginx $port_haproxy $port_fixed $port_return \
  $port_host_tls $port_nginx_tls $port_fixed_tls $port_return_tls $port_host_status $port_fixed_status; do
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
# Upload payloads: random bytes, so a lost or moved block changes the CRC.
head -c 1048576 /dev/urandom >"$work/up1m"
head -c 10485760 /dev/urandom >"$work/up10m"
declare -A upload_bytes=([up1m]=1048576 [up10m]=10485760)

# Bodies up to 64 MiB on every front: isapi-host's default --max-body.
max_body=67108864

# One certificate for every HTTPS front: RSA 2048, as most sites have.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls.key" -out "$work/tls.crt" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
chmod 644 "$work/tls.key"
# nginx with isapi-host's TLS settings: TLS 1.2 and 1.3, nginx's default cipher
# list (isapi-host's too), the server's order first, as isapi-host sets it.
nginx_tls="ssl_certificate $work/tls.crt; ssl_certificate_key $work/tls.key;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_ciphers HIGH:!aNULL:!MD5; ssl_prefer_server_ciphers on;"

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
  client_max_body_size $max_body;
  client_body_temp_path $work/nginx-temp/$1-body;
  proxy_temp_path $work/nginx-temp/$1-proxy;
  fastcgi_temp_path $work/nginx-temp/$1-fcgi;
  uwsgi_temp_path $work/nginx-temp/$1-uwsgi;
  scgi_temp_path $work/nginx-temp/$1-scgi;
  default_type text/plain;
EOF
}

# /accepts: the connections the back end accepted, to tell clients' from the fronts'.
{
  nginx_common backend
  cat <<EOF
  server {
    listen 127.0.0.1:$port_backend reuseport backlog=4096;
    root $work/www;
    location = /chunked { ssi on; ssi_types text/plain; }
    location = /redirect { return 302 http://127.0.0.1:$port_backend/b120; }
    location = /accepts { stub_status; }
  }
}
EOF
} >"$work/nginx-backend.conf"

# No upstream keepalive: a new back-end connection per request, like the module.
# Uploads keep nginx's defaults: a body past 16 KiB is buffered whole in a
# temporary file before it goes to the back end.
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
  server {
    listen 127.0.0.1:$port_nginx_tls ssl reuseport backlog=4096;
    $nginx_tls
    location / { proxy_pass http://127.0.0.1:$port_backend; }
  }
  server {
    listen 127.0.0.1:$port_return_tls ssl reuseport backlog=4096;
    $nginx_tls
    location / { return 200 "Hello, world\n"; }
  }
}
EOF
} >"$work/nginx-front.conf"

# HAProxy streams bodies and has no body limit of its own: counted bodies get
# the same limit from their Content-Length; a chunked one has none.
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
  http-request deny deny_status 413 if { req.hdr_val(content-length) gt $max_body }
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
host_status=()
fixed_status=()
if [ "$status_page" = 1 ]; then
  host_status=(--status-listen $port_host_status)
  fixed_status=(--status-listen $port_fixed_status)
fi
host_tls=(--tls-cert "$work/tls.crt" --tls-key "$work/tls.key")
start host "$build/bin/isapi-host" --listen 127.0.0.1:$port_host \
  --listen-tls 127.0.0.1:$port_host_tls "${host_tls[@]}" "${host_status[@]}" \
  --extension "$build/bin/libcorvane.so" --access-log '' --max-body $max_body
wait_port $port_host host
start fixed "$build/bin/isapi-host" --listen 127.0.0.1:$port_fixed \
  --listen-tls 127.0.0.1:$port_fixed_tls "${host_tls[@]}" "${fixed_status[@]}" \
  --extension "$build/bin/libcorvane_fixed.so" --access-log '' --max-connections 12000
wait_port $port_fixed fixed
wait_port $port_return nginx
wait_port $port_return_tls nginx
if [ "$status_page" = 1 ]; then
  # A scraper such as Prometheus: once a second, the whole page.
  (
    while sleep 1; do
      curl -s -o /dev/null "http://127.0.0.1:$port_host_status/metrics"
      curl -s -o /dev/null "http://127.0.0.1:$port_fixed_status/metrics"
    done
  ) &
  pids+=("$!")
fi
# Both sides of the HTTPS cells negotiate the same protocol and cipher.
tls_of() {
  openssl s_client -connect "127.0.0.1:$1" -servername localhost </dev/null 2>/dev/null |
    awk '/^New, / {print $2, $NF}'
}
if [ "$(tls_of $port_host_tls)" != "$(tls_of $port_nginx_tls)" ]; then
  echo "bench/run.sh: isapi-host and nginx negotiate differently: $(tls_of $port_host_tls) against $(tls_of $port_nginx_tls)" >&2
  exit 1
fi
echo "== HTTPS: $(tls_of $port_host_tls) on both, RSA 2048 certificate"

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

# Connections accepted in this namespace so far (every listener).
passive_opens() {
  awk '/^Tcp:/ && n++ {print $6}' /proc/net/snmp
}

# Connections the back end accepted so far, this query's own included; nginx's
# stub_status and the upload back end both answer /accepts.
backend_accepts() {
  curl -s "http://127.0.0.1:$port_backend/accepts" |
    awk '/^ *[0-9]+ [0-9]+ [0-9]+ *$/ {print $1; exit} /^[0-9]+$/ {print; exit}'
}

# The expected answer of each body, as the back end gives it directly.
declare -A want_status want_length want_answer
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
for up in up1m up10m; do
  want_answer[$up]=$(python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read(); print(len(d), "%08x" % zlib.crc32(d))' "$work/$up")
done

# One cell under perf: samples with call graphs, sorted into the breakdown's rows.
# The host alone (fixed, fixed-tls) gets the host's rows: parsing, the hand-off,
# the write and its wake, allocations and the kernel's part of each.
if [ ${#profile[@]} -gt 0 ]; then
  body=${profile[0]}
  c=${profile[1]}
  rows=()
  case $body in
    fixed) url=http://127.0.0.1:$port_fixed/ pid=$pid_fixed check=(200 13) rows=(--host) ;;
    fixed-tls) url=https://127.0.0.1:$port_fixed_tls/ pid=$pid_fixed check=(200 13) rows=(--host) ;;
    *) url=http://127.0.0.1:$port_host/$body pid=$pid_host check=("${want_status[$body]}" "${want_length[$body]}") ;;
  esac
  threads=$((c < 4 ? c : 4))
  wrk -t"$threads" -c"$c" -d2s -H "Connection: Keep-Alive" "$url" >/dev/null
  hz=999
  perf record -q -F $hz --call-graph dwarf,16384 -p "$pid" -o "$work/perf.data" 2>"$work/perf.err" &
  perf_pid=$!
  sleep 0.5
  t0=$(cpu_ticks "$pid")
  out=$(wrk -t"$threads" -c"$c" -d4s -H "Connection: Keep-Alive" -s "$repo/bench/check.lua" "$url" \
    -- "${check[@]}")
  t1=$(cpu_ticks "$pid")
  kill -INT $perf_pid
  wait $perf_pid || true
  result=$(grep '^RESULT' <<<"$out" | tr ' ' '\n')
  requests=$(sed -n 's/^requests=//p' <<<"$result")
  cpu_us=$(awk -v t=$((t1 - t0)) -v k="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN {printf "%.1f", (n > 0 ? t / k * 1e6 / n : 0)}')
  echo "== isapi-host, $body at $c connections: $requests requests in 4 s, $cpu_us CPU µs each under perf"
  if grep -Eq '^(bad_status|bad_length|err_[a-z]+)=[1-9]' <<<"$result"; then
    echo "bench/run.sh: some answers were wrong or failed:" $(grep -E '^(bad|err)_' <<<"$result") >&2
  fi
  perf script -i "$work/perf.data" 2>/dev/null >"$work/perf.txt"
  # CORVANE_BENCH_PERF=FILE keeps the samples (perf script's text) for a closer look.
  [ -n "${CORVANE_BENCH_PERF:-}" ] && cp "$work/perf.txt" "$CORVANE_BENCH_PERF"
  python3 "$repo/bench/breakdown.py" "${rows[@]}" --requests "$requests" --hz $hz <"$work/perf.txt"
  exit 0
fi

clk=$(getconf CLK_TCK)
failed=0
results=$work/results.txt
: >"$results"

# One wrk run; fills r[] from check.lua's RESULT line. Read and write errors are
# connections the front closed under the client: "closes".
run_wrk() {  # client conns seconds url timeout check-args...
  local client=$1 c=$2 seconds=$3 url=$4 limit=$5
  shift 5
  local threads=$((c < 4 ? c : 4))
  local header=()
  [ -n "${client_header[$client]}" ] && header=(-H "${client_header[$client]}")
  local depth=1
  [ "$client" = wrk-pipe ] && depth=$pipe_depth
  out=$(CORVANE_PIPELINE=$depth timeout -k 5 $((seconds + 40)) wrk -t"$threads" -c"$c" \
    -d"${seconds}s" --timeout "$limit" "${header[@]}" -s "$repo/bench/check.lua" "$url" -- "$@" 2>&1) ||
    true
  local line kv
  line=$(grep '^RESULT' <<<"$out" || true)
  [ -n "$line" ] || return 1
  for kv in ${line#RESULT }; do r[${kv%%=*}]=${kv#*=}; done
  r[rps]=$(awk -v n="${r[requests]}" -v d="${r[duration_us]}" 'BEGIN {printf "%.0f", n / (d / 1e6)}')
  r[closes]=$((r[err_read] + r[err_write]))
  r[wrong]=$((r[bad_status] + r[bad_length] + r[bad_body]))
  r[lost]=$((r[err_connect] + r[err_timeout]))
}

# One ab run (HTTP/1.0); fills r[] the same way. ab gives whole milliseconds.
run_ab() {  # client conns seconds url status length
  local client=$1 c=$2 seconds=$3 url=$4 status=$5 length=$6
  local keep=()
  [ "$client" = ab-k ] && keep=(-k)
  # -n after -t: the time limit ends the run, not ab's default of 50,000 requests.
  out=$(timeout -k 5 $((seconds + 40)) ab "${keep[@]}" -r -q -s 10 -t "$seconds" -n 100000000 \
    -c "$c" "$url" 2>&1) || true
  grep -q '^Complete requests:' <<<"$out" || return 1
  # A line "Name: number ..." of ab's report; 0 when ab left it out.
  field() {
    local v
    v=$(sed -n "s/^ *$1: *\([0-9.]*\).*/\1/p" <<<"$out" | head -1)
    echo "${v:-0}"
  }
  # "Failed requests" breaks down as "(Connect: 0, Receive: 0, Length: 0, Exceptions: 0)".
  failure() {
    local v
    v=$(sed -n "s/.*[(,] *$1: \([0-9]*\).*/\1/p" <<<"$out" | head -1)
    echo "${v:-0}"
  }
  # The percentile lines: "  99%     12".
  percentile() {
    local v
    v=$(awk -v p="$1%" '$1 == p {print $2; exit}' <<<"$out")
    echo "${v:-0}"
  }
  local length_seen
  r[requests]=$(field 'Complete requests')
  r[rps]=$(awk -v r="$(field 'Requests per second')" 'BEGIN {printf "%.0f", r}')
  r[p50_us]=$(($(percentile 50) * 1000))
  r[p99_us]=$(($(percentile 99) * 1000))
  length_seen=$(field 'Document Length')
  r[closes]=$(failure Receive)
  r[lost]=$(failure Connect)
  r[wrong]=$(($(field 'Non-2xx responses') + $(failure Length) + $(failure Exceptions)))
  # Document Length is the first answer's; the others are checked against it.
  if [ "$status" != 200 ] || [ "$length_seen" != "$length" ]; then
    r[wrong]=$((r[wrong] + r[requests]))
  fi
  r[ok]=$((r[requests] - r[wrong]))
}

# One load run against one front; appends one record (key=value ...) to the results.
#   measure SECTION CELL CONNS FRONT CLIENT
# SECTION get|client|upload|fixed|pipelined|tls; CELL a body (b120 ...), an upload (up1m-chunked) or fixed.
measure() {
  local section=$1 cell=$2 c=$3 front=$4 client=$5
  local port master
  case $front in
    direct) port=$port_backend master=$pid_backend ;;
    isapi-host) port=$port_host master=$pid_host ;;
    nginx) port=$port_nginx master=$pid_nginx ;;
    haproxy) port=$port_haproxy master=$pid_haproxy ;;
    host-fixed) port=$port_fixed master=$pid_fixed ;;
    nginx-return200) port=$port_return master=$pid_nginx ;;
    isapi-host-tls) port=$port_host_tls master=$pid_host ;;
    nginx-tls) port=$port_nginx_tls master=$pid_nginx ;;
    host-fixed-tls) port=$port_fixed_tls master=$pid_fixed ;;
    nginx-return200-tls) port=$port_return_tls master=$pid_nginx ;;
  esac
  local scheme=http
  [[ $front == *-tls ]] && scheme=https
  local path status length seconds=$duration limit=5s bytes=0 check_args
  case $section in
    upload)
      local size=${cell%-*} framing=${cell#*-}
      path=/upload status=200 length=$((${#want_answer[$size]} + 1)) limit=30s
      bytes=${upload_bytes[$size]}
      check_args=("$status" "$length" "${want_answer[$size]}" "$work/$size" "$framing")
      ;;
    fixed | pipelined) path=/ status=200 length=13 check_args=(200 13) seconds=$fixed_duration ;;
    tls)
      if [ "$cell" = fixed ]; then
        path=/ status=200 length=13 check_args=(200 13) seconds=$fixed_duration
      else
        path=/$cell status=${want_status[$cell]} length=${want_length[$cell]}
        check_args=("$status" "$length")
      fi
      ;;
    *)
      path=/$cell status=${want_status[$cell]} length=${want_length[$cell]}
      check_args=("$status" "$length")
      ;;
  esac
  local fp
  mapfile -t fp < <(front_pids "$master")
  rm -f "$logdir"/*.txt
  reset_peak "${fp[@]}"
  local t0 t1 opens0 opens1 accepts0 accepts1 peak
  opens0=$(passive_opens)
  accepts0=$(backend_accepts)
  t0=$(cpu_ticks "${fp[@]}")
  local -A r=()
  local out="" ran=0
  case $client in
    ab | ab-k) run_ab "$client" "$c" "$seconds" "http://127.0.0.1:$port$path" "$status" "$length" && ran=1 ;;
    *) run_wrk "$client" "$c" "$seconds" "$scheme://127.0.0.1:$port$path" "$limit" "${check_args[@]}" && ran=1 ;;
  esac
  t1=$(cpu_ticks "${fp[@]}")
  opens1=$(passive_opens)
  accepts1=$(backend_accepts)
  peak=$(peak_kib "${fp[@]}")
  local record="section=$section cell=$cell conns=$c front=$front client=$client bytes=$bytes"
  if [ "$ran" = 0 ]; then
    echo "bench/run.sh: $client gave no result for $front $cell c=$c:" >&2
    echo "$out" | tail -5 >&2
    echo "$record requests=0 check=BROKEN" >>"$results"
    failed=1
    return
  fi
  # Each query of /accepts is one more accepted connection; through a front the
  # back end's count is the fronts' own connections, directly it is the clients'.
  local opened
  if [ "$front" = direct ]; then
    opened=$((opens1 - opens0 - 1))
  else
    opened=$((opens1 - opens0 - (accepts1 - accepts0)))
  fi
  local check=ok
  if ((r[wrong] > 0 || r[lost] > 0 || r[ok] == 0)); then
    check="FAIL(wrong=${r[wrong]},connect/timeout=${r[lost]})"
    failed=1
  elif [ "$section" != client ] && ((r[closes] > 0)); then
    # Only the client cells are about connections the front closes; elsewhere
    # every client asks for keep-alive in the form the relay keeps.
    check="FAIL(closes=${r[closes]})"
    failed=1
  fi
  local cpu_us
  cpu_us=$(awk -v t=$((t1 - t0)) -v k="$clk" -v n="${r[requests]}" \
    'BEGIN {printf "%.1f", (n > 0 ? t / k * 1e6 / n : 0)}')
  echo "$record requests=${r[requests]} rps=${r[rps]} p50_us=${r[p50_us]} p99_us=${r[p99_us]}" \
    "cpu_us=$cpu_us peak_kib=$peak opened=$opened closes=${r[closes]} check=$check" >>"$results"
}

# Every front once per cell, the order rotated per cell so no front always runs
# first after a pause.
cell_no=0
round() {  # section cell conns client fronts...
  local section=$1 cell=$2 c=$3 client=$4
  shift 4
  local order=("$@")
  local n=${#order[@]} shift_by=$((cell_no % ${#order[@]}))
  order=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
  cell_no=$((cell_no + 1))
  local f
  for f in "${order[@]}"; do measure "$section" "$cell" "$c" "$f" "$client"; done
  echo "   $section $cell c=$c${client:+ $client} done ($n fronts)"
}

# Whether this run measures a kind of cell (--only).
wants() {
  [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]
}

machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(. /etc/os-release && echo "$PRETTY_NAME")"
cell_length="$duration s per cell"
[ "$fixed_duration" != "$duration" ] && cell_length+=", $fixed_duration s per host-alone cell"
echo "== $machine; $cell_length"
start_time=$(date +%s)
wants get || bodies=()
wants client || client_bodies=()
wants fixed || fixed_conns=()
wants pipelined || pipe_conns=()
wants upload || uploads=()
if ! wants tls; then
  tls_cells=()
  wants tls-fixed && tls_cells=(fixed)
fi
for body in "${bodies[@]}"; do
  for c in "${conns[@]}"; do
    round get "$body" "$c" wrk-ka "${fronts[@]}"
  done
done
for body in "${client_bodies[@]}"; do
  for c in "${client_conns[@]}"; do
    for client in "${clients[@]}"; do
      round client "$body" "$c" "$client" isapi-host nginx haproxy
    done
  done
done
for c in "${fixed_conns[@]}"; do
  round fixed fixed "$c" wrk-ka host-fixed nginx-return200
done
for c in "${pipe_conns[@]}"; do
  round pipelined fixed "$c" wrk-pipe host-fixed nginx-return200
done
for cell in "${tls_cells[@]}"; do
  for c in "${tls_conns[@]}"; do
    if [ "$cell" = fixed ]; then
      round tls fixed "$c" wrk-ka host-fixed-tls nginx-return200-tls
    else
      round tls "$cell" "$c" wrk-ka isapi-host-tls nginx-tls
    fi
  done
done

# ---- HTTP/2 cells ------------------------------------------------------------
# h2load over TLS (ALPN h2): the relay before the nginx back end, and the host
# alone with the fixed extension, each beside nginx with "listen ... ssl http2",
# the same certificate and ciphers, and as many streams a connection (100).
# Connections × streams on each; records of their own, in h2_report.py's table.
h2_results=$work/h2-results.txt
: >"$h2_results"
if [ "$quick" = 1 ]; then
  h2_bodies=(b120 b1m)
  h2_conns=(64)
else
  h2_bodies=(b120 b16k b1m)
  h2_conns=(16 64)
fi
h2_streams=(1 10)
h2_seconds=$fixed_duration
# Above the ephemeral range: started after the cells before, whose connections
# may hold any port in it.
port_nginx_h2=65032
port_return_h2=65035
if wants h2; then
  {
    nginx_common h2
    cat <<EOF
  http2_max_concurrent_streams 100;
  server {
    listen 127.0.0.1:$port_nginx_h2 ssl http2 reuseport backlog=4096;
    $nginx_tls
    location / { proxy_pass http://127.0.0.1:$port_backend; }
  }
  server {
    listen 127.0.0.1:$port_return_h2 ssl http2 reuseport backlog=4096;
    $nginx_tls
    location / { return 200 "Hello, world\n"; }
  }
}
EOF
  } >"$work/nginx-h2.conf"
  start nginx_h2 nginx -c "$work/nginx-h2.conf" -p "$work"
  wait_port $port_nginx_h2 nginx_h2
  wait_port $port_return_h2 nginx_h2
  h2_alpn() {
    openssl s_client -connect "127.0.0.1:$1" -servername localhost -alpn h2 </dev/null 2>/dev/null |
      awk '/^ALPN protocol:/ {print $3} /^New, / {print $2, $NF}' | tr '\n' ' '
  }
  if [ "$(h2_alpn $port_host_tls)" != "$(h2_alpn $port_nginx_h2)" ]; then
    echo "bench/run.sh: isapi-host and nginx negotiate HTTP/2 differently: $(h2_alpn $port_host_tls) against $(h2_alpn $port_nginx_h2)" >&2
    exit 1
  fi
  echo "== HTTP/2: $(h2_alpn $port_host_tls)on both"
fi

# One h2load run; appends one record. The answer's bytes are checked as h2load
# counts them: every request that ended got the body's length, those cut at
# the run's end at most that much.
h2_measure() {  # cell conns streams front
  local cell=$1 c=$2 m=$3 front=$4 port master length
  case $front in
    isapi-host) port=$port_host_tls master=$pid_host ;;
    nginx) port=$port_nginx_h2 master=$pid_nginx_h2 ;;
    host-fixed) port=$port_fixed_tls master=$pid_fixed ;;
    nginx-return200) port=$port_return_h2 master=$pid_nginx_h2 ;;
  esac
  local path=/$cell
  length=${want_length[$cell]:-13}
  [ "$cell" = fixed ] && path=/
  local fp
  mapfile -t fp < <(front_pids "$master")
  reset_peak "${fp[@]}"
  local t0 t1 out
  t0=$(cpu_ticks "${fp[@]}")
  rm -f "$work/h2load.log"  # h2load appends to it
  out=$(timeout -k 5 $((h2_seconds + 60)) h2load -c "$c" -m "$m" -t $((c < 4 ? c : 4)) \
    -D "$h2_seconds" --log-file "$work/h2load.log" "https://127.0.0.1:$port$path" 2>&1) || true
  t1=$(cpu_ticks "${fp[@]}")
  local peak
  peak=$(peak_kib "${fp[@]}")
  local requests="" started succeeded bad errored timeouts ok2xx other data seconds
  read -r requests started succeeded bad errored timeouts < <(sed -n \
    's/^requests: \([0-9]*\) total, \([0-9]*\) started, [0-9]* done, \([0-9]*\) succeeded, \([0-9]*\) failed, \([0-9]*\) errored, \([0-9]*\) timeout.*/\1 \2 \3 \4 \5 \6/p' <<<"$out")
  # Heads of requests cut at the run's end count here too.
  read -r ok2xx other < <(sed -n \
    's/^status codes: \([0-9]*\) 2xx, \([0-9]*\) 3xx, \([0-9]*\) 4xx, \([0-9]*\) 5xx.*/\1 \2+\3+\4/p' <<<"$out")
  data=$(sed -n 's/^traffic: .* (\([0-9]*\)) data.*/\1/p' <<<"$out")
  seconds=$(sed -n 's/^finished in \([0-9.]*\)\(m*\)s.*/\1 \2/p' <<<"$out" |
    awk '{print ($2 == "m" ? $1 / 1000 : $1)}')
  local record="section=h2 cell=$cell conns=$c streams=$m front=$front"
  if [ -z "$requests" ] || [ -z "$seconds" ] || [ -z "$data" ]; then
    echo "bench/run.sh: h2load gave no result for $front $cell c=$c m=$m:" >&2
    echo "$out" | tail -5 >&2
    echo "$record requests=0 check=BROKEN" >>"$h2_results"
    failed=1
    return
  fi
  local p50 p99
  read -r p50 p99 < <(cut -f3 "$work/h2load.log" | sort -n |
    awk '{v[NR] = $1} END {print v[int(NR * 0.5) + (NR > 0)], v[int(NR * 0.99) + (NR > 0)]}')
  local check=ok
  if ((bad + errored + timeouts + other > 0 || ok2xx < succeeded || succeeded == 0 ||
    data < succeeded * length || data > started * length)); then
    check="FAIL(failed=$bad,errored=$errored,timeout=$timeouts,2xx=$ok2xx/$succeeded,data=$data)"
    failed=1
  fi
  local rps cpu_us
  rps=$(awk -v n="$succeeded" -v s="$seconds" 'BEGIN {printf "%.0f", n / s}')
  cpu_us=$(awk -v t=$((t1 - t0)) -v k="$clk" -v n="$succeeded" \
    'BEGIN {printf "%.1f", (n > 0 ? t / k * 1e6 / n : 0)}')
  echo "$record requests=$succeeded rps=$rps p50_us=${p50:-0} p99_us=${p99:-0} cpu_us=$cpu_us" \
    "peak_kib=$peak check=$check" >>"$h2_results"
}
if wants h2; then
  for body in "${h2_bodies[@]}" fixed; do
    for c in "${h2_conns[@]}"; do
      for m in "${h2_streams[@]}"; do
        order=(isapi-host nginx)
        [ "$body" = fixed ] && order=(host-fixed nginx-return200)
        # The order turns with each cell, as round() does.
        ((cell_no % 2)) && order=("${order[1]}" "${order[0]}")
        cell_no=$((cell_no + 1))
        for f in "${order[@]}"; do h2_measure "$body" "$c" "$m" "$f"; done
        echo "   h2 $body c=$c m=$m done"
      done
    done
  done
fi
# ---- end of the HTTP/2 cells -------------------------------------------------

# Uploads: our own back end on 8080 in nginx's place.
if [ ${#uploads[@]} -gt 0 ]; then
  stop_pid "$pid_backend"
  start backend "$build/bin/corvane_upload_backend" $port_backend
  wait_port $port_backend upload-backend
fi
for up in "${uploads[@]}"; do
  for framing in counted chunked; do
    te=()
    [ "$framing" = chunked ] && te=(-H "Transfer-Encoding: chunked")
    answer=$(curl -s --data-binary "@$work/$up" "${te[@]}" "http://127.0.0.1:$port_backend/upload")
    if [ "$answer" != "${want_answer[$up]}" ]; then
      echo "bench/run.sh: the upload back end does not answer $up $framing with ${want_answer[$up]}" >&2
      exit 1
    fi
    for c in "${upload_conns[@]}"; do
      round upload "$up-$framing" "$c" wrk-ka "${fronts[@]}"
    done
  done
done

idle=""
if wants idle; then
  echo
  echo "== idle kept-alive connections on isapi-host"
  idle=$(python3 "$repo/bench/idle_connections.py" --port $port_fixed --pid "$pid_fixed" \
    --count "$([ "$quick" = 1 ] && echo 2000 || echo 10000)") || failed=1
  echo "$idle"
fi

elapsed=$(($(date +%s) - start_time))
mode=$([ "$quick" = 1 ] && echo quick || echo full)${only:+-only-${only//,/-}}
[ "$status_page" = 1 ] && mode+=-status-page
about="$mode run, $(date -u +%Y-%m-%d), $elapsed s; $machine; $cell_length"
[ "$status_page" = 1 ] && about+="; isapi-host's status page on, scraped every second"
summary=$build/bench-summary-$mode.md
python3 "$repo/bench/report.py" "$results" --summary "$summary" \
  --about "$about" \
  --idle "$idle" --pipeline "$pipe_depth" | tee "$build/bench-report-$mode.md"
python3 "$repo/bench/h2_report.py" "$h2_results" | tee -a "$build/bench-report-$mode.md"
# A whole full run refreshes the summary that docs/performance.md shows.
[ "$mode" = full ] && cp "$summary" "$repo/bench/summary.md"

echo
echo "== finished in $elapsed s; tables in $build/bench-report-$mode.md, summary in $summary"
if [ "$failed" != 0 ]; then
  echo "bench/run.sh: some cells failed their checks (see the check column)" >&2
  exit 1
fi
