#!/usr/bin/env python3
"""Attacks on a front server, isapi-host with the module or nginx as a reverse
proxy, in front of one back end on 127.0.0.1:8080, while a legitimate client
sends GET requests at a steady rate on new connections and counts the answers
that come whole within its time-out.

  attack.py table --host BIN --module SO --work DIR [--seconds 60]
      every attack against both fronts; prints the table (scripts/attack.sh)
  attack.py run ROW FRONT ...      one attack against one front; prints its JSON
  attack.py smoke ROW --host BIN --module SO --work DIR [--rss-limit MIB]
      a short attack on isapi-host alone; fails on a crash, a sanitizer report,
      an unclean stop, a peak RSS over the limit or no legitimate answer (for
      the HTTP/2 rows, any legitimate request not answered) (CI)
  attack.py floods FRONT --host BIN --module SO --work DIR [--count 7]
      idle floods one after another; the RSS idle and after each flood

The HTTP/2 rows (h2...) attack over TLS with ALPN h2, isapi-host on its
--listen-tls port and nginx on "listen ... ssl http2", and the legitimate
client is curl --http2 on the same port.

The attacker, the legitimate client and the back end are processes of their
own; the front may be pinned to CPUs with --front-cpus.
"""
import argparse
import http.server
import json
import multiprocessing
import os
import re
import resource
import select
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2frames  # noqa: E402
from hostproc import make_certificate, read_to_close, wait_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BACKEND_PORT = 8080
SMALL_BODY = b"".join(b"%02d legitimate page " % i for i in range(6))[:120]
BIG_SIZE = 5 * 1024 * 1024
# /trickle: BIG_SIZE at TRICKLE_RATE bytes a second, in steps of TRICKLE_STEP seconds.
TRICKLE_RATE = 10 * 1024
TRICKLE_STEP = 0.25
UPLOAD_BLOCK = bytes((i * 7 + 3) & 0xFF for i in range(65536))
# A slow POST: a counted body of SLOW_POST_SIZE, UPLOAD_BLOCK of it at once,
# then a byte every SLOW_POST_STEP seconds.
SLOW_POST_SIZE = 10 * 1024 * 1024
SLOW_POST_STEP = 2.0
LEGIT_TIMEOUT = 10.0
NGINX_PORT = 8000
NGINX_TLS_PORT = 8443
# nginx as a reverse proxy with Debian's defaults (4 workers, 768 connections
# each, no upstream keep-alive); the body limit is the host's.
NGINX_CONF = """
worker_processes 4;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 768; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    client_max_body_size 64m;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    server {{
        listen 127.0.0.1:{port};
        {tls}
        location / {{ proxy_pass http://127.0.0.1:{backend}; }}
    }}
}}
"""
# The HTTP/2 rows' listener, with the host's protocols and ciphers.
NGINX_TLS = """listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ciphers HIGH:!aNULL:!MD5;"""

# Each row: what the table calls it, the attacker's arguments, back-end options.
ROWS = {
    "slow200": ("200 clients fetch a 5 MiB file and never read",
                ["slow", "--clients", "200"], {}),
    "slow64": ("64 such clients", ["slow", "--clients", "64"], {}),
    "hang": ("the back end never answers every 4th request", None, {"hang_every": 4}),
    "hangload": ("the back end never answers every 4th request, 120 requests/s of other load",
                 ["load", "--rate", "120"], {"hang_every": 4}),
    "trickle": ("the back end trickles a 5 MiB answer at 10 KiB/s to each of 1,500 clients",
                ["trickle", "--clients", "1500"], {}),
    "idle": ("15,000 connections opened and held idle", ["idle", "--clients", "15000"], {}),
    "chunked": ("32 clients post 60 MiB chunked bodies",
                ["chunked", "--clients", "32", "--mib", "60"], {}),
    "h2reset": ("HTTP/2 rapid reset: 3,000 streams opened and reset at once, 8 connections at a time",
                ["h2reset", "--clients", "8"], {}),
    "h2cont": ("HTTP/2 CONTINUATION flood: 2,000 frames of 1 KB that never end the header block, "
               "8 connections at a time", ["h2cont", "--clients", "8"], {}),
    "h2window": ("HTTP/2 zero window: 100 streams of the 5 MiB file a connection, window 0 and "
                 "no WINDOW_UPDATE for 35 s, 4 connections at a time",
                 ["h2window", "--clients", "4", "--hold", "35"], {}),
    "h2streams": ("HTTP/2 stream flood: 2,000 POST streams a connection whose bodies never come, "
                  "8 connections at a time", ["h2streams", "--clients", "8"], {}),
    "slowpost": ("1,500 clients send 64 KiB of a 10 MiB body, then a byte every 2 s",
                 ["slowpost", "--clients", "1500"], {}),
}
# The HTTP/2 attackers, and the path each asks for.
H2_ATTACKS = {
    "h2reset": (h2frames.rapid_reset, "/small"),
    "h2cont": (h2frames.continuation_flood, "/small"),
    "h2window": (h2frames.zero_window, "/big"),
    "h2streams": (h2frames.stream_flood, "/upload"),
}
# Short runs of the same attacks for CI, on isapi-host alone.
SMOKE = {
    "slow200": (["slow", "--clients", "200"], {}, []),
    "hang": (None, {"hang_every": 4}, []),
    # At a small connection limit, so the flood reaches it (see cmd_smoke).
    "idle": (["idle", "--clients", "3000"], {}, ["--max-connections", "1000"]),
    "chunked": (["chunked", "--clients", "8", "--mib", "60"], {}, []),
    "h2reset": (["h2reset", "--clients", "4"], {}, []),
    "h2cont": (["h2cont", "--clients", "4"], {}, []),
    # A small spill: the answers the client holds up wait in the calls, not in
    # files of 5 MiB each.
    "h2window": (["h2window", "--clients", "2", "--hold", "3"], {},
                 ["--max-response-spill", "1048576"]),
    "h2streams": (["h2streams", "--clients", "4"], {}, []),
}


# ---- the back end -----------------------------------------------------------

class BackendHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counter = None  # shared by the processes: every Nth request hangs
    hang_every = 0
    big = b""

    def log_message(self, *args):
        pass

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def hang(self):
        # Never answer; wait for the front to give up, at most ten minutes.
        with self.counter.get_lock():
            self.counter.value += 1
            n = self.counter.value
        if not self.hang_every or n % self.hang_every:
            return False
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.connection], [], [], 1)
            if r and not self.connection.recv(65536):
                break
        self.close_connection = True
        return True

    def trickle(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(BIG_SIZE))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = int(TRICKLE_RATE * TRICKLE_STEP)
        sent = 0
        try:
            while sent < BIG_SIZE:
                n = min(piece, BIG_SIZE - sent)
                self.wfile.write(self.big[sent:sent + n])
                self.wfile.flush()
                sent += n
                time.sleep(TRICKLE_STEP)
        except OSError:
            pass

    def do_GET(self):
        if self.hang():
            return
        if self.path.startswith("/trickle"):
            self.trickle()
            return
        self.answer(self.big if self.path.startswith("/big") else SMALL_BODY)

    def do_POST(self):
        if self.hang():
            return
        left = int(self.headers.get("Content-Length", "0"))
        total, crc = 0, 0
        while left > 0:
            block = self.rfile.read(min(left, 1 << 20))
            if not block:
                break
            total += len(block)
            left -= len(block)
            crc = zlib.crc32(block, crc)
        self.answer(b"%d %08x\n" % (total, crc))


class ReusePortServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()


def backend_process(counter, hang_every):
    # Dies with the parent, however that ends.
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    BackendHandler.counter = counter
    BackendHandler.hang_every = hang_every
    BackendHandler.big = bytes(i & 0xFF for i in range(256)) * (BIG_SIZE // 256)
    ReusePortServer(("127.0.0.1", BACKEND_PORT), BackendHandler).serve_forever()


def cmd_backend(a):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    counter = multiprocessing.Value("q", 0)
    procs = [multiprocessing.Process(target=backend_process, args=(counter, a.hang_every),
                                     daemon=True) for _ in range(a.processes)]
    for p in procs:
        p.start()
    print("ready", flush=True)
    signal.sigwait([signal.SIGTERM, signal.SIGINT])
    for p in procs:
        p.kill()


# ---- attackers --------------------------------------------------------------

def stop_flag():
    flag = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: flag.set())
    signal.signal(signal.SIGINT, lambda *_: flag.set())
    return flag


def connect_nonblocking(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s


def hold_connections(port, count, flag, request=None, rcvbuf=0, hold_max=None, drain=False):
    """Keeps count connections open; each sends request once connected (if any)
    and never reads, or with drain reads and drops what comes. A connection the
    server ends, or one held past hold_max seconds, is replaced at once."""
    poller = select.poll()
    socks = {}  # fd -> [socket, opened at, request sent]
    stats = {"opened": 0, "ended": 0}
    ended_mask = select.POLLHUP | select.POLLERR | select.POLLRDHUP
    read_mask = select.POLLIN if drain else 0

    def open_one():
        s = connect_nonblocking(port, rcvbuf)
        if s is None:
            return False
        socks[s.fileno()] = [s, time.monotonic(), request is None]
        poller.register(s, ended_mask | (select.POLLOUT if request else 0))
        stats["opened"] += 1
        return True

    last_report = time.monotonic()
    while not flag.is_set():
        # Fill up gradually, so a full accept queue does not stall the loop.
        for _ in range(min(500, count - len(socks))):
            if not open_one():
                break
        for fd, ev in poller.poll(100):
            entry = socks.get(fd)
            if entry is None:
                continue
            s = entry[0]
            if drain and ev & select.POLLIN:
                try:
                    if s.recv(65536):
                        ev &= ~ended_mask
                    else:
                        ev |= select.POLLHUP
                except OSError:
                    ev |= select.POLLERR
            if ev & ended_mask:
                poller.unregister(fd)
                del socks[fd]
                s.close()
                stats["ended"] += 1
            elif ev & select.POLLOUT and not entry[2]:
                try:
                    s.send(request)
                except OSError:
                    pass
                entry[2] = True
                poller.modify(fd, ended_mask | read_mask)
        if hold_max is not None:
            now = time.monotonic()
            for fd, entry in list(socks.items()):
                if now - entry[1] > hold_max:
                    poller.unregister(fd)
                    del socks[fd]
                    # A reset: no orphaned socket is left to drain.
                    entry[0].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    entry[0].close()
                    stats["ended"] += 1
        if time.monotonic() - last_report > 5:
            last_report = time.monotonic()
            print("attacker: %d open, %d opened, %d ended" %
                  (len(socks), stats["opened"], stats["ended"]), file=sys.stderr, flush=True)
    stats["open_at_end"] = len(socks)
    return stats


def slow_posts(port, count, flag):
    """Keeps count connections each posting a counted body slowly (see
    SLOW_POST_SIZE); one the server answers or ends is replaced at once."""
    first = (b"POST /upload HTTP/1.1\r\nHost: attack\r\nContent-Length: %d\r\n\r\n" %
             SLOW_POST_SIZE) + UPLOAD_BLOCK
    poller = select.poll()
    socks = {}  # fd -> [socket, bytes still to send at once, next drip]
    stats = {"opened": 0, "ended": 0, "answered": 0}
    ended_mask = select.POLLHUP | select.POLLERR | select.POLLRDHUP

    def open_one():
        s = connect_nonblocking(port)
        if s is None:
            return False
        socks[s.fileno()] = [s, first, 0.0]
        poller.register(s, ended_mask | select.POLLIN | select.POLLOUT)
        stats["opened"] += 1
        return True

    def end(fd, s):
        poller.unregister(fd)
        del socks[fd]
        s.close()
        stats["ended"] += 1

    last_report = time.monotonic()
    while not flag.is_set():
        for _ in range(min(500, count - len(socks))):
            if not open_one():
                break
        for fd, ev in poller.poll(100):
            entry = socks.get(fd)
            if entry is None:
                continue
            s = entry[0]
            if ev & select.POLLIN:
                try:
                    if s.recv(65536):
                        stats["answered"] += 1  # a 408 or 413: it ends
                except OSError:
                    pass
                end(fd, s)
            elif ev & ended_mask:
                end(fd, s)
            elif ev & select.POLLOUT and entry[1]:
                try:
                    entry[1] = entry[1][s.send(entry[1]):]
                except BlockingIOError:
                    pass
                except OSError:
                    end(fd, s)
                    continue
                if not entry[1]:
                    entry[2] = time.monotonic() + SLOW_POST_STEP
                    poller.modify(fd, ended_mask | select.POLLIN)
        now = time.monotonic()
        for fd, entry in list(socks.items()):
            if not entry[1] and now >= entry[2]:
                entry[2] = now + SLOW_POST_STEP
                try:
                    entry[0].send(b"x")
                except BlockingIOError:
                    pass
                except OSError:
                    end(fd, entry[0])
        if now - last_report > 5:
            last_report = now
            print("attacker: %d open, %d opened, %d ended, %d answered" %
                  (len(socks), stats["opened"], stats["ended"], stats["answered"]),
                  file=sys.stderr, flush=True)
    stats["open_at_end"] = len(socks)
    return stats


def chunked_uploads(port, clients, mib, flag):
    stats = {"uploads": 0, "intact": 0, "failed": 0}
    lock = threading.Lock()
    blocks = mib * 1024 * 1024 // len(UPLOAD_BLOCK)
    crc = 0
    for _ in range(blocks):
        crc = zlib.crc32(UPLOAD_BLOCK, crc)
    expected = b"%d %08x" % (blocks * len(UPLOAD_BLOCK), crc)
    chunk = b"%x\r\n" % len(UPLOAD_BLOCK) + UPLOAD_BLOCK + b"\r\n"

    def one():
        while not flag.is_set():
            ok = False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                    s.sendall(b"POST /upload HTTP/1.1\r\nHost: attack\r\n"
                              b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
                    for _ in range(blocks):
                        if flag.is_set():
                            break
                        s.sendall(chunk)
                    else:
                        s.sendall(b"0\r\n\r\n")
                        data = read_to_close(s)
                        ok = data.startswith(b"HTTP/1.1 200") and data.rstrip().endswith(expected)
            except OSError:
                pass
            with lock:
                stats["uploads"] += 1
                stats["intact" if ok else "failed"] += 1
            if not ok:
                time.sleep(0.2)

    threads = [threading.Thread(target=one, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    flag.wait()
    for t in threads:
        t.join(5)
    return stats


def steady_load(port, rate, flag):
    """GET requests at rate a second on new connections, each given
    LEGIT_TIMEOUT, until the flag is set."""
    stats = {"requests": 0, "ok": 0}
    lock = threading.Lock()

    def one():
        good, _, _ = legit_request(port)
        with lock:
            stats["requests"] += 1
            stats["ok"] += 1 if good else 0

    start = time.monotonic()
    with ThreadPoolExecutor(max_workers=int(rate * LEGIT_TIMEOUT) + 50) as pool:
        i = 0
        while not flag.is_set():
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                flag.wait(delay)
                continue
            pool.submit(one)
            i += 1
    return stats


def h2_attacks(port, kind, clients, hold, flag):
    """clients threads, each attacking on one connection after another; counts
    what the front made of each connection."""
    attack, path = H2_ATTACKS[kind]
    tls = h2frames.attack_tls()
    # The zero window and the stream flood hold their connection a while.
    kw = {"hold": hold} if hold and kind in ("h2window", "h2streams") else {}
    codes = {h2frames.NO_ERROR: "NO_ERROR", h2frames.PROTOCOL_ERROR: "PROTOCOL_ERROR",
             h2frames.ENHANCE_YOUR_CALM: "ENHANCE_YOUR_CALM"}
    outcomes = {}
    lock = threading.Lock()

    def one():
        while not flag.is_set():
            try:
                got = attack(port, path, tls, **kw)
                what = got[0] if len(got) == 1 else "%s %s" % (got[0], codes.get(got[1], got[1]))
            except (OSError, TimeoutError) as e:
                what = "failed " + type(e).__name__
                flag.wait(0.1)
            with lock:
                outcomes[what] = outcomes.get(what, 0) + 1

    threads = [threading.Thread(target=one, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    flag.wait()
    for t in threads:
        t.join(hold + 5 if hold else 15)
    return {"connections": sum(outcomes.values()), "outcomes": outcomes}


def cmd_attacker(a):
    flag = stop_flag()
    if a.kind in H2_ATTACKS:
        stats = h2_attacks(a.port, a.kind, a.clients, a.hold, flag)
    elif a.kind == "slow":
        # A small receive buffer: the response stays in the front's hands.
        request = b"GET /big HTTP/1.1\r\nHost: attack\r\n\r\n"
        stats = hold_connections(a.port, a.clients, flag, request, rcvbuf=4096, hold_max=35)
    elif a.kind == "trickle":
        # Read as it comes: the back end's pace holds the call, not the client.
        request = b"GET /trickle HTTP/1.1\r\nHost: attack\r\n\r\n"
        stats = hold_connections(a.port, a.clients, flag, request, drain=True)
    elif a.kind == "load":
        stats = steady_load(a.port, a.rate, flag)
    elif a.kind == "idle":
        stats = hold_connections(a.port, a.clients, flag)
    elif a.kind == "slowpost":
        stats = slow_posts(a.port, a.clients, flag)
    else:
        stats = chunked_uploads(a.port, a.clients, a.mib, flag)
    print(json.dumps(stats), flush=True)


# ---- the legitimate client --------------------------------------------------

def legit_request(port):
    start = time.monotonic()
    deadline = start + LEGIT_TIMEOUT
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=LEGIT_TIMEOUT) as s:
            s.sendall(b"GET /small HTTP/1.1\r\nHost: legit\r\nUser-Agent: legit\r\n\r\n")
            data = b""
            while True:
                s.settimeout(max(0.001, deadline - time.monotonic()))
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
                head, sep, body = data.partition(b"\r\n\r\n")
                if sep:
                    m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                    if m and len(body) >= int(m.group(1)):
                        break
            status = data[9:12].decode("latin-1") if data.startswith(b"HTTP/1.") else "none"
            if status == "200" and data.partition(b"\r\n\r\n")[2] == SMALL_BODY:
                return True, time.monotonic() - start, "200"
            return False, time.monotonic() - start, status
    except socket.timeout:
        return False, time.monotonic() - start, "timeout"
    except OSError as e:
        return False, time.monotonic() - start, type(e).__name__


def legit_request_h2(port, cafile):
    """The same request with curl over HTTP/2 (ALPN h2), on a new connection."""
    start = time.monotonic()
    try:
        r = subprocess.run(["curl", "-sS", "--http2", "--cacert", cafile, "--max-time",
                            str(LEGIT_TIMEOUT), "-H", "User-Agent: legit", "-w",
                            "\n%{http_version} %{http_code}", "https://127.0.0.1:%d/small" % port],
                           capture_output=True, timeout=LEGIT_TIMEOUT + 5)
    except subprocess.TimeoutExpired:
        return False, time.monotonic() - start, "timeout"
    elapsed = time.monotonic() - start
    body, _, tail = r.stdout.rpartition(b"\n")
    if r.returncode == 28:
        return False, elapsed, "timeout"
    if r.returncode != 0:
        return False, elapsed, "curl %d" % r.returncode
    if tail == b"2 200" and body == SMALL_BODY:
        return True, elapsed, "200"
    return False, elapsed, tail.decode("latin-1")


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


def cmd_legit(a):
    total = int(a.rate * a.seconds)
    start = time.monotonic()
    futures = []
    with ThreadPoolExecutor(max_workers=int(a.rate * LEGIT_TIMEOUT) + 50) as pool:
        for i in range(total):
            delay = start + i / a.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if a.cafile:
                futures.append(pool.submit(legit_request_h2, a.port, a.cafile))
            else:
                futures.append(pool.submit(legit_request, a.port))
    results = [f.result() for f in futures]
    ok = [lat for good, lat, _ in results if good]
    outcomes = {}
    for _, _, what in results:
        outcomes[what] = outcomes.get(what, 0) + 1
    print(json.dumps({"requests": total, "ok": len(ok),
                      "success": 100.0 * len(ok) / total if total else 0.0,
                      "p50": percentile(ok, 50), "p99": percentile(ok, 99),
                      "outcomes": outcomes}), flush=True)


# ---- running one attack ------------------------------------------------------

def pinned(cmd, cpus):
    return (["taskset", "-c", cpus] if cpus else []) + cmd


def process_tree(pid):
    pids = [pid]
    for p in list(pids):
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return pids


def status_of(pid, *fields):
    out = dict.fromkeys(fields, 0)
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in out:
                    out[name] = int(value.split()[0])
    except OSError:
        pass
    return out


class Front:
    """isapi-host or nginx, started pinned, with its memory sampled. With tls
    (a certificate and its key) it listens for HTTPS too, on tls_port."""

    def __init__(self, kind, a, work, extra_flags=(), tls=None):
        self.kind = kind
        self.err_path = os.path.join(work, "%s.err" % kind)
        self.tls_port = None
        err = open(self.err_path, "w")
        if kind == "host":
            cmd = [a.host, "--listen", "127.0.0.1:0", "--extension", a.module,
                   "--access-log", "", *a.host_args.split(), *extra_flags]
            if tls:
                cmd += ["--listen-tls", "127.0.0.1:0", "--tls-cert", tls[0], "--tls-key", tls[1]]
            self.proc = subprocess.Popen(pinned(cmd, a.front_cpus), stdout=subprocess.PIPE,
                                         stderr=err, text=True)
            self.port = None
            # Both listening lines come before the extension's.
            for line in self.proc.stdout:
                m = re.search(r"listening on (https?)://127\.0\.0\.1:(\d+)/", line)
                if m and m.group(1) == "http":
                    self.port = int(m.group(2))
                elif m:
                    self.tls_port = int(m.group(2))
                if self.port is not None and (self.tls_port is not None or not tls):
                    break
            threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()
            if self.port is None or (tls and self.tls_port is None):
                raise RuntimeError("isapi-host did not start: " + open(self.err_path).read())
        else:
            self.port = NGINX_PORT
            conf = os.path.join(work, "nginx.conf")
            tls_conf = ""
            if tls:
                self.tls_port = NGINX_TLS_PORT
                tls_conf = NGINX_TLS.format(port=NGINX_TLS_PORT, cert=tls[0], key=tls[1])
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(work=work, port=NGINX_PORT, backend=BACKEND_PORT,
                                          tls=tls_conf))
            cmd = ["nginx", "-c", conf, "-p", work]
            self.proc = subprocess.Popen(pinned(cmd, a.front_cpus), stdout=subprocess.DEVNULL,
                                         stderr=err)
            if not wait_port(self.port, 15) or (tls and not wait_port(self.tls_port, 15)):
                raise RuntimeError("nginx did not start: " + open(self.err_path).read())
        self.peak_rss = 0
        self.peak_threads = 0
        self._sampling = True
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def rss_kib(self):
        total, threads = 0, 0
        for pid in process_tree(self.proc.pid):
            st = status_of(pid, "VmRSS", "Threads")
            total += st["VmRSS"]
            threads += st["Threads"]
        return total, threads

    def _sample(self):
        while self._sampling:
            rss, threads = self.rss_kib()
            self.peak_rss = max(self.peak_rss, rss)
            self.peak_threads = max(self.peak_threads, threads)
            time.sleep(0.2)

    def peak_mib(self):
        # The kernel's own peak of each process catches what sampling misses.
        hwm = sum(status_of(p, "VmHWM")["VmHWM"] for p in process_tree(self.proc.pid))
        return max(self.peak_rss, hwm) / 1024.0

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=30):
        self._sampling = False
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = "hung"
        return rc

    def sanitizer_reports(self):
        with open(self.err_path) as f:
            return [l for l in f if "Sanitizer" in l or "runtime error:" in l]


def start_backend(a, hang_every):
    cmd = [sys.executable, os.path.abspath(__file__), "backend", "--hang-every", str(hang_every)]
    proc = subprocess.Popen(pinned(cmd, a.backend_cpus), stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready" or not wait_port(BACKEND_PORT, 15):
        raise RuntimeError("the back end did not start on 127.0.0.1:%d" % BACKEND_PORT)
    return proc


def helper(a, args, port):
    cmd = [sys.executable, os.path.abspath(__file__), *args, "--port", str(port)]
    return subprocess.Popen(pinned(cmd, a.client_cpus), stdout=subprocess.PIPE, text=True)


def last_json(text):
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return {}


def run_attack(a, front_kind, attacker, backend_opts, host_flags=()):
    work = os.path.join(a.work, front_kind)
    os.makedirs(work, exist_ok=True)
    # An HTTP/2 attack and the legitimate client go to the HTTPS port.
    h2 = bool(attacker) and attacker[0] in H2_ATTACKS
    tls = make_certificate(work, "front") if h2 else None
    backend = start_backend(a, backend_opts.get("hang_every", 0))
    front = None
    try:
        front = Front(front_kind, a, work, host_flags, tls)
        port = front.tls_port if h2 else front.port
        attack = helper(a, ["attacker", *attacker], port) if attacker else None
        time.sleep(a.ramp)
        legit = helper(a, ["legit", "--rate", str(a.rate), "--seconds", str(a.seconds),
                           *(["--cafile", tls[0]] if h2 else [])], port)
        legit_out, _ = legit.communicate(timeout=a.seconds + LEGIT_TIMEOUT + 60)
        alive_during = front.alive()
        attack_stats = {}
        if attack:
            attack.send_signal(signal.SIGTERM)
            attack_out, _ = attack.communicate(timeout=60)
            attack_stats = last_json(attack_out)
        time.sleep(a.settle)
        rss_after = front.rss_kib()[0] / 1024.0
        result = {"front": front_kind, "legit": last_json(legit_out), "attack": attack_stats,
                  "alive": alive_during and front.alive(), "rss_peak_mib": front.peak_mib(),
                  "rss_after_mib": rss_after, "threads_peak": front.peak_threads}
        result["exit"] = front.stop()
        front_reports = front.sanitizer_reports()
        result["sanitizer_reports"] = len(front_reports)
        front = None
        return result
    finally:
        if front is not None:
            front.stop()
        backend.send_signal(signal.SIGTERM)
        try:
            backend.wait(10)
        except subprocess.TimeoutExpired:
            backend.kill()


def fmt_ms(seconds):
    if seconds is None:
        return "—"
    return "%.0f ms" % (seconds * 1000) if seconds < 1 else "%.1f s" % seconds


def cmd_run(a):
    label, attacker, backend_opts = ROWS[a.row]
    print(json.dumps(run_attack(a, a.front, attacker, backend_opts)), flush=True)


def cmd_table(a):
    rows = a.rows.split(",") if a.rows else list(ROWS)
    results = []
    for row in rows:
        label, attacker, backend_opts = ROWS[row]
        pair = {}
        for front in ("host", "nginx"):
            print("attack: %s against %s" % (row, front), file=sys.stderr, flush=True)
            pair[front] = run_attack(a, front, attacker, backend_opts)
            print("attack: " + json.dumps(pair[front]), file=sys.stderr, flush=True)
        results.append((label, pair))
    print("| attack | legitimate client: host | nginx | host RSS peak MiB | host RSS after "
          "| host threads peak | nginx RSS peak MiB |")
    print("|---|---|---|---:|---:|---:|---:|")
    for label, pair in results:
        cells = []
        for front in ("host", "nginx"):
            lg = pair[front]["legit"]
            cell = "%.1f %%, p99 %s" % (lg.get("success", 0.0), fmt_ms(lg.get("p99")))
            if not pair[front]["alive"]:
                cell += " (died)"
            cells.append(cell)
        h = pair["host"]
        print("| %s | %s | %s | %.1f | %.1f | %d | %.1f |" %
              (label, cells[0], cells[1], h["rss_peak_mib"], h["rss_after_mib"],
               h["threads_peak"], pair["nginx"]["rss_peak_mib"]))


def cmd_smoke(a):
    attacker, backend_opts, host_flags = SMOKE[a.row]
    if a.row == "idle":
        # A third of the flood fits under the limit; both within the descriptors allowed.
        clients = min(3000, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 200)
        attacker = ["idle", "--clients", str(clients)]
        host_flags = ["--max-connections", str(clients // 3)]
    r = run_attack(a, "host", attacker, backend_opts, host_flags)
    print(json.dumps(r), flush=True)
    problems = []
    if not r["alive"]:
        problems.append("isapi-host died during the attack")
    if r["exit"] != 0:
        problems.append("isapi-host did not stop cleanly: %s" % r["exit"])
    if r["sanitizer_reports"]:
        problems.append("the sanitizer reported")
    if a.rss_limit and r["rss_peak_mib"] > a.rss_limit:
        problems.append("peak RSS %.1f MiB over %d MiB" % (r["rss_peak_mib"], a.rss_limit))
    if r["legit"].get("ok", 0) == 0:
        problems.append("no legitimate request got through")
    elif a.row in H2_ATTACKS and r["legit"]["ok"] < r["legit"]["requests"]:
        # One connection's streams are its own: every other client is served throughout.
        problems.append("legitimate requests failed: %s" % r["legit"]["outcomes"])
    for p in problems:
        print("attack smoke: " + p, file=sys.stderr)
    if problems:
        with open(os.path.join(a.work, "host", "host.err")) as f:
            sys.stderr.write(f.read()[-4000:])
    sys.exit(1 if problems else 0)


def cmd_floods(a):
    """Idle floods one after another against one front; the RSS before, and
    after each flood once its connections closed."""
    work = os.path.join(a.work, a.front + "-floods")
    os.makedirs(work, exist_ok=True)
    backend = start_backend(a, 0)
    front = None
    try:
        front = Front(a.front, a, work)
        for _ in range(20):
            legit_request(front.port)
        time.sleep(a.settle)
        rss = [front.rss_kib()[0] / 1024.0]
        for _ in range(a.count):
            attack = helper(a, ["attacker", "idle", "--clients", str(a.clients)], front.port)
            time.sleep(a.hold)
            attack.send_signal(signal.SIGTERM)
            attack.communicate(timeout=60)
            time.sleep(a.settle)
            rss.append(front.rss_kib()[0] / 1024.0)
        ok = sum(1 for _ in range(20) if legit_request(front.port)[0])
        result = {"front": a.front, "rss_mib": [round(r, 1) for r in rss], "legit_after": ok,
                  "alive": front.alive()}
        result["exit"] = front.stop()
        front = None
        print(json.dumps(result), flush=True)
    finally:
        if front is not None:
            front.stop()
        backend.send_signal(signal.SIGTERM)
        try:
            backend.wait(10)
        except subprocess.TimeoutExpired:
            backend.kill()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)

    b = sub.add_parser("backend")
    b.add_argument("--hang-every", type=int, default=0)
    b.add_argument("--processes", type=int, default=4)

    at = sub.add_parser("attacker")
    at.add_argument("kind", choices=("slow", "idle", "chunked", "trickle", "load", "slowpost",
                                     *H2_ATTACKS))
    at.add_argument("--rate", type=float, default=100)
    at.add_argument("--clients", type=int, default=0)
    at.add_argument("--mib", type=int, default=60)
    at.add_argument("--hold", type=float, default=0,
                    help="seconds an HTTP/2 attack holds its connection (0: the attack's own)")
    at.add_argument("--port", type=int, required=True)

    lg = sub.add_parser("legit")
    lg.add_argument("--rate", type=float, default=20)
    lg.add_argument("--seconds", type=float, default=60)
    lg.add_argument("--cafile", default="", help="HTTP/2 over TLS with curl, trusting this")
    lg.add_argument("--port", type=int, required=True)

    def common(q, seconds, ramp, settle):
        q.add_argument("--host", required=True)
        q.add_argument("--module", required=True)
        q.add_argument("--work", required=True)
        q.add_argument("--seconds", type=float, default=seconds)
        q.add_argument("--ramp", type=float, default=ramp,
                       help="seconds of attack before the legitimate client starts")
        q.add_argument("--settle", type=float, default=settle,
                       help="seconds after the attack before the RSS is read again")
        q.add_argument("--rate", type=float, default=20)
        q.add_argument("--front-cpus", default="")
        q.add_argument("--backend-cpus", default="")
        q.add_argument("--client-cpus", default="")
        q.add_argument("--host-args", default="",
                       help="more isapi-host flags, separated by spaces")

    r = sub.add_parser("run")
    r.add_argument("row", choices=list(ROWS))
    r.add_argument("front", choices=("host", "nginx"))
    common(r, 60, 10, 5)
    t = sub.add_parser("table")
    t.add_argument("--rows", default="")
    common(t, 60, 10, 5)
    s = sub.add_parser("smoke")
    s.add_argument("row", choices=list(SMOKE))
    s.add_argument("--rss-limit", type=int, default=0, help="MiB; 0 checks none")
    common(s, 6, 3, 1)

    f = sub.add_parser("floods")
    f.add_argument("front", choices=("host", "nginx"))
    f.add_argument("--count", type=int, default=7)
    f.add_argument("--clients", type=int, default=15000)
    f.add_argument("--hold", type=float, default=10, help="seconds each flood is held")
    common(f, 0, 0, 5)

    a = p.parse_args()
    # Thousands of connections: as many descriptors as allowed, for every process here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    {"backend": cmd_backend, "attacker": cmd_attacker, "legit": cmd_legit, "run": cmd_run,
     "table": cmd_table, "smoke": cmd_smoke, "floods": cmd_floods}[a.cmd](a)


if __name__ == "__main__":
    main()
