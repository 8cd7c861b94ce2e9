#!/usr/bin/env python3
"""End-to-end fault and hostile-input tests: the real isapi-host with the
module (built with a short back-end time-out) in front of a back end on
127.0.0.1:8080 that misbehaves on purpose. Run one group:
  faults_e2e.py --host BIN --module SO --logs DIR --backend-timeout-ms N GROUP
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from backend import MisbehavingBackend  # noqa: E402
from hostproc import Host, Reader, port_is_free  # noqa: E402

ARGS = None


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fetch(port, path, timeout=15):
    """GET on a kept-alive connection; all bytes until the host closes or goes quiet."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n")
    start = time.monotonic()
    data = b""
    closed = False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            data += chunk
            if data.endswith(b"\r\n\r\nok"):
                break  # a whole /ok answer; the connection stays
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        pass
    s.close()
    return data, time.monotonic() - start, closed


def settled_fds(pid):
    """The descriptor count once closing connections are gone."""
    counts = [open_fds(pid)]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        time.sleep(0.1)
        counts.append(open_fds(pid))
        if len(counts) >= 5 and len(set(counts[-5:])) == 1:
            break
    return counts[-1]


def relay_log_ends(logs):
    try:
        with open(os.path.join(logs, "log.txt"), "rb") as f:
            return f.read().count(b"Request Over !!!")
    except FileNotFoundError:
        return 0


def settled_relay_log_ends(logs):
    """The count once no request has ended for a moment: one that ended just
    before may still be writing its last entry."""
    count = relay_log_ends(logs)
    while True:
        time.sleep(0.3)
        now = relay_log_ends(logs)
        if now == count:
            return count
        count = now


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Another suite's back end may still be going away.
        deadline = time.monotonic() + 30
        while not port_is_free(8080):
            if time.monotonic() > deadline:
                raise RuntimeError("port 127.0.0.1:8080 is taken; these tests need it for their back end")
            time.sleep(0.2)
        os.makedirs(ARGS.logs, exist_ok=True)
        cls.backend = MisbehavingBackend()
        try:
            cls.h = Host(ARGS.host, ARGS.module, "--threads", "2", "--write-timeout", "1")
        except Exception:
            cls.backend.close()
            raise
        try:
            # The host's own descriptors once it serves: listener, epoll, logs.
            data, _, _ = fetch(cls.h.port, "/ok")
            if not data.endswith(b"ok"):
                raise RuntimeError("the host does not serve through the back end: %r" % data)
            cls.fds = settled_fds(cls.h.proc.pid)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()
        cls.backend.close()

    def assert_recovered(self, path):
        """The back-end socket, the worker and every descriptor are given back."""
        limit = ARGS.backend_timeout_ms / 1000 + 5
        c = self.backend.last(path)
        self.assertIsNotNone(c, "the request never reached the back end")
        self.assertTrue(c.closed.wait(limit), "the relay kept the back-end connection")
        # A closed client connection may linger a little (kLingerReadTimeout).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and open_fds(self.h.proc.pid) > self.fds:
            time.sleep(0.05)
        fd_dir = "/proc/%d/fd" % self.h.proc.pid
        self.assertLessEqual(open_fds(self.h.proc.pid), self.fds, "descriptors left open: %s" % [
            os.readlink(os.path.join(fd_dir, n)) for n in os.listdir(fd_dir)])
        # Both workers free at once: /hold answers only when two requests meet.
        results = []
        threads = [threading.Thread(target=lambda: results.append(fetch(self.h.port, "/hold")))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        self.assertEqual([r[0][-2:] for r in results], [b"ok", b"ok"], results)


class Faults(Base):
    """Each fault ends its request within the time-out as an error (502, or a
    closed connection the client asked to keep), and the host serves on."""

    def run_fault(self, path):
        ends = settled_relay_log_ends(ARGS.logs)
        box = {}
        t = threading.Thread(target=lambda: box.update(r=fetch(self.h.port, path)))
        t.start()
        time.sleep(0.2)
        # Served while the fault is in progress.
        data, _, _ = fetch(self.h.port, "/ok")
        self.assertTrue(data.endswith(b"\r\n\r\nok"), data)
        t.join(30)
        data, elapsed, closed = box["r"]
        self.assertTrue(closed, "connection kept after a failed request: %r" % data[:200])
        self.assertLess(elapsed, ARGS.backend_timeout_ms / 1000 + 3)
        # Only the /ok above ended as a success in the relay log.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and relay_log_ends(ARGS.logs) < ends + 1:
            time.sleep(0.05)
        self.assertEqual(relay_log_ends(ARGS.logs), ends + 1, "a fault was logged as a success")
        self.assert_recovered(path)
        return data

    def test_backend_that_never_answers(self):
        data = self.run_fault("/never")
        self.assertTrue(data.startswith(b"HTTP/1.1 502 "), data)

    def test_half_a_header_block_then_a_stall(self):
        data = self.run_fault("/half")
        # What arrived, finished off, and nothing more.
        self.assertEqual(data, b"HTTP/1.1 200 OK\r\nContent-Type: text/pl\r\n"
                               b"Connection: Keep-Alive\r\n\r\n")

    def test_reset_in_the_middle_of_the_body(self):
        data = self.run_fault("/reset")
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 100000", head)
        self.assertEqual(body, b"r" * 10000)

    def test_endless_header_line(self):
        # Past the line bound the relay gives up before any of the block left.
        data = self.run_fault("/endless")
        self.assertTrue(data.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), data[:80])
        self.assertNotIn(b"200 OK", data)

    def test_client_that_disconnects_mid_response(self):
        s = socket.create_connection(("127.0.0.1", self.h.port), timeout=10)
        s.sendall(b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n")
        got = 0
        while got < 200000:
            got += len(s.recv(65536))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.assert_recovered("/big")

    def test_client_that_never_reads(self):
        s = socket.create_connection(("127.0.0.1", self.h.port), timeout=10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n")
        # The host's write time-out (1 s) must give the worker back.
        self.assertTrue(self.wait_big_closed(10), "worker still writing to a client that never reads")
        s.close()
        self.assert_recovered("/big")

    def wait_big_closed(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            c = self.backend.last("/big")
            if c is not None and c.closed.wait(0.1):
                return True
        return False


class Hostile(Base):
    """Smuggling and parsing attacks through the host and the module. A refused
    request gets its 4xx or 501 and a closed connection and never reaches the back end;
    an accepted one reaches it as exactly one well-framed request."""

    ROWS = [
        # name, bytes, status, what the back end must get (None: nothing)
        ("Content-Length and Transfer-Encoding",
         b"POST /hostile HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n", 400, None),
        ("two Content-Length values",
         b"POST /hostile HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 40\r\n\r\nabc", 400, None),
        ("Content-Length list", b"POST /hostile HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc", 400, None),
        ("Transfer-Encoding list", b"POST /hostile HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         b"0\r\n\r\n", 400, None),
        ("chunked twice", b"POST /hostile HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, None),
        ("obs-fold", b"GET /hostile HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", 400, None),
        ("bare LF line ends", b"GET /hostile HTTP/1.1\nHost: a\n\n", 400, None),
        ("bare CR in a header", b"GET /hostile HTTP/1.1\r\nHost: a\r\nX-A: one\rX-B: two\r\n\r\n", 400, None),
        ("NUL byte in a header", b"GET /hostile HTTP/1.1\r\nHost: a\r\nX-A: a\x00b\r\n\r\n", 400, None),
        ("white space before the colon",
         b"POST /hostile HTTP/1.1\r\nHost: a\r\nContent-Length : 3\r\n\r\nabc", 400, None),
        ("tab before the colon", b"GET /hostile HTTP/1.1\r\nHost: a\r\nX-A\t: 1\r\n\r\n", 400, None),
        ("raw CR LF in the request-target",
         b"GET /hostile\r\nX-Injected: 1 HTTP/1.1\r\nHost: a\r\n\r\n", 400, None),
        ("invalid chunk size", b"POST /hostile HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"zz\r\nab\r\n0\r\n\r\n", 400, None),
        ("over-long method", b"M" * 2000 + b" /hostile HTTP/1.1\r\nHost: a\r\n\r\n", 501, None),
        # A Host the target does not name, or one that is not a host, never reaches it.
        ("absolute-form naming another host",
         b"GET http://internal.test/hostile HTTP/1.1\r\nHost: a\r\n\r\n", 400, None),
        ("absolute-form with userinfo",
         b"GET http://u:p@a/hostile HTTP/1.1\r\nHost: a\r\n\r\n", 400, None),
        ("Host list", b"GET /hostile HTTP/1.1\r\nHost: a, internal.test\r\n\r\n", 400, None),
        ("Host with a path", b"GET /hostile HTTP/1.1\r\nHost: a/internal\r\n\r\n", 400, None),
        ("CONNECT", b"CONNECT internal.test:22 HTTP/1.1\r\nHost: internal.test:22\r\n\r\n", 501, None),
        ("overflowing chunk size", b"POST /hostile HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"10000000000000000001\r\nab\r\n0\r\n\r\n", 400, None),
        ("chunk-size line that never ends", b"POST /hostile HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"1;x" + b"y" * 65536, 400, None),
        ("chunk extension with an unclosed quote",
         b"POST /hostile HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         b'1;a="q\r\nb\r\n' + b"c" * 65536, 400, None),
        # Accepted: percent-encoded CR LF stays encoded, so it is one request line.
        ("percent-encoded CR LF in the request-target",
         b"GET /hostile%0D%0AX-Injected:%201 HTTP/1.1\r\nHost: a\r\n\r\n", 200,
         (b"GET /hostile%0D%0AX-Injected:%201? HTTP/1.1", b"")),
        ("absolute-form naming the Host, handed on as its path",
         b"GET http://a/hostile-absolute?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200,
         (b"GET /hostile-absolute?q=1 HTTP/1.1", b"")),
        ("chunked body, de-chunked for the back end",
         b"POST /hostile-chunked HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"3\r\nabc\r\n0\r\n\r\n", 200,
         (b"POST /hostile-chunked? HTTP/1.1", b"abc")),
    ]

    def test_each_hostile_request(self):
        for name, data, status, expected in self.ROWS:
            with self.subTest(name):
                before = self.backend.count()
                s = socket.create_connection(("127.0.0.1", self.h.port), timeout=10)
                s.sendall(data)
                rd = Reader(s)
                r = rd.response()
                self.assertEqual(r.status, status, r.raw_head)
                if expected is None:
                    self.assertEqual(r.header("connection"), "close")
                    self.assertTrue(rd.closed(), "connection left open")
                    self.assertEqual(self.backend.count(), before, "a refused request reached the back end")
                else:
                    # The client's connection may stay; only one request went on.
                    deadline = time.monotonic() + 3
                    while time.monotonic() < deadline and self.backend.count() == before:
                        time.sleep(0.02)
                    with self.backend.lock:
                        got = self.backend.connections[before:]
                    self.assertEqual(len(got), 1, "the back end got %d connections" % len(got))
                    c = got[0]
                    self.assertTrue(c.closed.wait(5))
                    line, _, headers = c.head.partition(b"\r\n")
                    self.assertEqual(line, expected[0])
                    self.assertEqual(c.body, expected[1])
                    self.assertEqual(c.extra, b"", "bytes after the request")
                    self.assertNotIn(b"X-Injected", headers)
                    self.assertNotIn(b"transfer-encoding", headers.lower())
                s.close()
        self.assert_recovered("/ok")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("host", "module", "logs"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--backend-timeout-ms", type=int, required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
