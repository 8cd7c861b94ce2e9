#!/usr/bin/env bash
# Attack table (not in CI): each attack of tests/host/attack.py against
# isapi-host with the module and against nginx as a reverse proxy to the same
# back end, in a network namespace of its own, the front on 2 CPUs, while a
# legitimate client sends 20 requests a second on new connections. Prints the
# legitimate client's success and p99 for each front and the host's peak RSS.
# The HTTP/2 rows (rapid reset, CONTINUATION flood, zero window, stream flood)
# go over TLS, to nginx's "listen ... ssl http2", with curl --http2 the
# legitimate client.
#   scripts/attack.sh [seconds per attack, default 60] [rows, e.g. slow64,idle]
# ATTACK_BIN=DIR runs the isapi-host and libcorvane.so found there instead of
# building them.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
rows=${2:-}
build=build/attack
work=$PWD/$build/work

if [ -z "${ATTACK_INNER:-}" ]; then
  # openssl makes the HTTP/2 rows' certificate; Python's h2 stack (hpack) writes their frames.
  bash scripts/install-deps.sh nginx-light util-linux iproute2 procps openssl python3-h2
  if [ -z "${ATTACK_BIN:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_LOG_DIR="$work/logs" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target isapi-host corvane >/dev/null
  fi
  rm -rf "$work"
  mkdir -p "$work/logs"
  exec unshare --net env ATTACK_INNER=1 bash "$0" "$@"
fi

ip link set lo up
# 15,000 held connections and their churn need the ports and descriptors.
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
# The fixed ports (nginx's two, the back end) never go to a client: a client that
# keeps connecting while nothing listens there could get the port itself,
# connect to itself, and keep the next front from binding it.
sysctl -qw net.ipv4.ip_local_reserved_ports=8000,8080,8443
sysctl -qw net.ipv4.tcp_tw_reuse=1
ulimit -n "$(ulimit -Hn)"

bin=${ATTACK_BIN:-$build/bin}
# Front on CPUs 0-1; the back end and the clients elsewhere, so they do not
# take the front's time.
ncpu=$(nproc)
if [ "$ncpu" -lt 6 ]; then
  echo "attack: needs 6 CPUs or more (has $ncpu)" >&2
  exit 1
fi
last=$((ncpu - 1))
mid=$((2 + (ncpu - 2) / 2))
# Both logs of the module grow with every request; keep them from filling the disk.
(while sleep 10; do : >"$work/logs/log.txt"; : >"$work/logs/log2.txt"; done) 2>/dev/null &
trap 'kill $! 2>/dev/null || true' EXIT

python3 tests/host/attack.py table --host "$bin/isapi-host" --module "$bin/libcorvane.so" \
  --work "$work" --seconds "$seconds" ${rows:+--rows "$rows"} \
  --front-cpus 0,1 --backend-cpus "2-$((mid - 1))" --client-cpus "$mid-$last"
