#!/usr/bin/env python3
"""End-to-end tests of isapi-host speaking HTTP/2: curl over TLS (ALPN h2) and
with prior knowledge on a plain port, against the echo extension and with the
real module before a Python back end; a table of frame-level cases written with
Python's h2 stack (hyperframe frames, hpack header blocks, h2's client) and
what RFC 9113 requires of each; the stop, time-outs, limits and the status
page; attacks (rapid reset, CONTINUATION flood, zero window, stream flood)
under which the host stays up, bounded, and serves a legitimate client; and
headless Chromium loading a page of images over one connection.
  http2_e2e.py --host BIN --echo SO --fixed SO [--module SO --work DIR] GROUP
The groups Relay and Browser need --module and --work and the back end's port
127.0.0.1:8080.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import h2.connection  # noqa: F401
except ImportError:
    # Debian's python3-h2, under a Python of another origin (pyenv, a venv).
    sys.path.append("/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from hostproc import Host, make_certificate, parse_echo, port_is_free, wait_port  # noqa: E402
import h2frames  # noqa: E402
from h2frames import (ACK, CANCEL, CLIENT_TIMEOUT, CONTINUATION, DATA, END_HEADERS,  # noqa: E402
                      END_STREAM, ENABLE_PUSH, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR,
                      FRAME_SIZE_ERROR, GOAWAY, HEADERS, INITIAL_WINDOW_SIZE, INTERNAL_ERROR,
                      MAX_FRAME_SIZE, NO_ERROR, PADDED, PING, PREFACE, PRIORITY,
                      PROTOCOL_ERROR, PUSH_PROMISE, REFUSED_STREAM, RST_STREAM, SETTINGS,
                      STREAM_CLOSED, WINDOW_UPDATE, RawClient, frame, request_fields, setting)

ARGS = None
BACKEND = os.path.join(HERE, "..", "support", "backend.py")


class H2Client:
    """A well-behaved client: h2's own connection on a plain or TLS socket."""

    def __init__(self, port, tls=None, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT)
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.responses = {}  # stream id -> {"status", "headers", "body", "ended", "reset"}
        self.terminated = None  # the GOAWAY's event
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, method="GET", body=None, headers=()):
        sid = self.conn.get_next_available_stream_id()
        fields = request_fields(path, method, extra=headers)
        if body is not None and not any(k == "content-length" for k, _ in headers):
            fields.append(("content-length", str(len(body))))
        self.conn.send_headers(sid, fields, end_stream=body is None)
        if body is not None:
            self.conn.send_data(sid, body, end_stream=True)
        self.responses[sid] = {"status": None, "headers": {}, "body": b"", "ended": False,
                               "reset": None}
        self.flush()
        return sid

    def pump(self, until, timeout=CLIENT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not until():
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the server did not answer within %s s" % timeout)
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                self.closed = True
                return
            for event in self.conn.receive_data(data):
                self.handle(event)
            self.flush()

    def handle(self, event):
        r = self.responses.get(getattr(event, "stream_id", 0))
        if isinstance(event, h2.events.ResponseReceived):
            r["headers"] = {k.decode(): v.decode() for k, v in event.headers}
            r["status"] = int(r["headers"][":status"])
        elif isinstance(event, h2.events.DataReceived):
            r["body"] += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            r["ended"] = True
        elif isinstance(event, h2.events.StreamReset):
            if r is not None:
                r["reset"] = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.terminated = event

    def done(self, *sids):
        return lambda: self.closed or all(self.responses[s]["ended"] or self.responses[s]["reset"]
                                          is not None for s in sids)

    def get(self, path, **kw):
        sid = self.request(path, **kw)
        self.pump(self.done(sid))
        return self.responses[sid]

    def close(self):
        self.sock.close()


def curl(*args, timeout=60, data=None):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], input=data,
                          capture_output=True, timeout=timeout + 10)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tls_context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(["h2"])
    return ctx


class HostCase(unittest.TestCase):
    """A host with the echo extension on a plain port with prior knowledge and a TLS port."""
    flags = ()
    extension = "echo"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.tmp.name, "server")
        extension = ARGS.echo if cls.extension == "echo" else ARGS.fixed
        cls.h = Host(ARGS.host, extension, "--http2-prior-knowledge", "--listen-tls", "127.0.0.1:0",
                     "--tls-cert", cls.cert, "--tls-key", cls.key, "--status-listen", "0",
                     *cls.flags)
        cls.tls = tls_context(cls.cert)
        cls.url = "http://127.0.0.1:%d" % cls.h.port
        cls.tls_url = "https://localhost:%d" % cls.h.tls_port

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()
        cls.tmp.cleanup()

    def curl2(self, url, *args, **kw):
        """curl over HTTP/2: ALPN on https, prior knowledge on http."""
        mode = "--http2" if url.startswith("https") else "--http2-prior-knowledge"
        return curl(mode, "--cacert", self.cert, *args, url, **kw)

    def assertServes(self, port=None):
        """A legitimate client gets its answer on a new connection."""
        c = H2Client(port or self.h.port)
        try:
            r = c.get("/alive")
            self.assertEqual(r["status"], 200)
        finally:
            c.close()


class Curl(HostCase):
    def test_get_over_tls_and_prior_knowledge(self):
        for url in (self.tls_url, self.url):
            with self.subTest(url):
                r = self.curl2(url + "/vars?q=1", "-H", "X-Test: yes", "-H", "Cookie: a=1",
                               "-w", "\n%{http_version} %{http_code}")
                self.assertEqual(r.returncode, 0, r.stderr)
                body, _, tail = r.stdout.rpartition(b"\n")
                self.assertEqual(tail, b"2 200")
                echo = parse_echo(body)
                self.assertEqual(echo["SERVER_PROTOCOL"], "HTTP/2")
                self.assertEqual(echo["PATH_INFO"], "/vars")
                self.assertEqual(echo["QUERY_STRING"], "q=1")
                self.assertEqual(echo["HTTP_X_TEST"], "yes")
                self.assertEqual(echo["HTTPS"], "on" if url.startswith("https") else "off")
                raw = bytes.fromhex(echo["ALL_RAW_HEX"]).decode()
                # Host first, as an HTTP/1.1 client sends it; the others in lower case.
                self.assertTrue(raw.startswith("Host: "), raw)
                self.assertIn("\r\nx-test: yes\r\n", raw)

    def test_http_1_1_stays_for_clients_that_offer_only_it(self):
        for args in (("--http1.1", "--cacert", self.cert, self.tls_url + "/one"),
                     ("--http1.1", self.url + "/one")):
            with self.subTest(args[-1]):
                r = curl(*args, "-o", "/dev/null", "-w", "%{http_version} %{http_code}")
                self.assertEqual(r.stdout, b"1.1 200", r.stderr)

    def test_uploads_counted_and_of_unknown_length(self):
        data = os.urandom(300 * 1024 + 7)
        for url in (self.tls_url, self.url):
            for name, args in (("counted", ("--data-binary", "@-")),
                               ("unknown length", ("-T", "-", "-X", "POST"))):
                with self.subTest(url=url, upload=name):
                    r = self.curl2(url + "/up", *args, data=data)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    echo = parse_echo(r.stdout)
                    self.assertEqual(echo["body_ok"], "1")
                    self.assertEqual(bytes.fromhex(echo["body_hex"]), data)
                    # No read-ahead: every byte through ReadClient.
                    self.assertEqual(echo["available"], "0")
                    # The raw presentation counts a body of unknown length once gathered.
                    self.assertEqual(echo["total"], str(len(data)))
                    self.assertEqual(echo["CONTENT_LENGTH"], str(len(data)))

    def test_many_streams_on_one_connection(self):
        urls = ["%s/n%d?%d" % (self.tls_url, i, i) for i in range(40)]
        r = curl("--http2", "--cacert", self.cert, "--parallel", "--parallel-max", "40",
                 "-w", "%{http_version} %{http_code} %{num_connects}\n", *[
                     a for u in urls for a in ("-o", "/dev/null", u)])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().split()
        self.assertEqual(lines[0::3], ["2"] * 40)
        self.assertEqual(lines[1::3], ["200"] * 40)
        # One connection made, the other transfers multiplexed on it.
        self.assertEqual(sum(int(n) for n in lines[2::3]), 1)

    def test_a_large_answer_arrives_whole(self):
        for url in (self.tls_url, self.url):
            with self.subTest(url):
                r = self.curl2(url + "/flood?6")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout), 6 << 20)
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(
                    b"".join(bytes([97 + i]) * (1 << 20) for i in range(6))).hexdigest())

    def test_host_answers_and_head(self):
        rows = [("/error-empty", "GET", 502), ("/error-status?404", "GET", 404),
                ("/error-partial", "GET", None), ("/vars", "HEAD", 200)]
        c = H2Client(self.h.port)
        for path, method, status in rows:
            with self.subTest(path):
                r = c.get(path, method=method)
                if status is None:
                    # Cut short after its head: the stream is reset, the connection stays.
                    self.assertEqual(r["reset"], INTERNAL_ERROR)
                    continue
                self.assertEqual(r["status"], status)
                if method == "HEAD":
                    self.assertEqual(r["body"], b"")
                    self.assertNotEqual(r["headers"].get("content-length"), None)
        c.close()

    def test_access_log_has_a_line_per_stream(self):
        c = H2Client(self.h.port)
        sids = [c.request("/logged-%d" % i) for i in range(3)]
        c.pump(c.done(*sids))
        c.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            lines = [l for l in self.h.access_lines() if "/logged-" in l]
            if len(lines) == 3:
                break
            time.sleep(0.05)
        self.assertEqual(len(lines), 3, lines)
        for line in lines:
            self.assertRegex(line, r'"GET /logged-\d HTTP/2" 200 \d+ ')

    def test_status_page_counts_connections_streams_resets_and_goaways(self):
        before = self.h.metrics()
        c = RawClient(self.h.port)
        c.send(c.headers(3, request_fields("/sleep?2000")), c.get(5, "/counted"))
        # Once the second is answered the first one's call runs: its reset counts.
        self.assertEqual(c.outcome(5)[:2], ("response", 200))
        c.send(frame(RST_STREAM, 0, 3, CANCEL.to_bytes(4, "big")))
        c.send(frame(GOAWAY, 0, 0, (0).to_bytes(4, "big") + NO_ERROR.to_bytes(4, "big")))
        self.assertTrue(c.closes())
        c.close()
        time.sleep(0.2)
        after = self.h.metrics()

        def delta(key):
            return after.get(key, 0) - before.get(key, 0)
        self.assertEqual(delta("isapi_host_http2_connections_total"), 1)
        self.assertEqual(delta("isapi_host_http2_streams_total"), 2)
        self.assertEqual(delta('isapi_host_http2_resets_total{by="client"}'), 1)
        self.assertEqual(delta('isapi_host_http2_goaways_total{by="client"}'), 1)


class Limits(HostCase):
    flags = ("--max-body", "1000", "--presentation", "windows", "--http2-max-streams", "4")

    def test_a_body_over_max_body_gets_413_counted_or_not(self):
        # Raw frames: the answer comes before the body ends, with RST_STREAM
        # NO_ERROR after it (RFC 9113 §8.1), which curl 7.88 takes for a failure.
        for name, extra in (("counted", [("content-length", "5000")]), ("unknown length", [])):
            with self.subTest(name):
                c = RawClient(self.h.port)
                c.send(c.headers(1, request_fields("/up", "POST", extra=extra), False),
                       frame(DATA, END_STREAM, 1, b"x" * 5000))
                self.assertEqual(c.outcome(1)[:2], ("response", 413))
                c.send(c.get(3))
                self.assertEqual(c.outcome(3)[:2], ("response", 200))
                c.close()

    def test_windows_presentation(self):
        r = self.curl2(self.url + "/a%41b?x=%41")
        echo = parse_echo(r.stdout)
        self.assertEqual(echo["PATH_INFO"], "/aAb")
        self.assertEqual(echo["QUERY_STRING"], "x=%41")
        self.assertEqual(echo["UNENCODED_URL"], "/a%41b?x=%41")
        r = self.curl2(self.url + "/up", "-T", "-", "-X", "POST", data=b"abc")
        echo = parse_echo(r.stdout)
        self.assertEqual(echo["total"], str(0xFFFFFFFF))
        self.assertEqual(echo["CONTENT_LENGTH"], "<error 1413>")  # none, as over HTTP/1.1
        self.assertEqual(bytes.fromhex(echo["body_hex"]), b"abc")
        self.assertEqual(self.curl2(self.url + "/%00", "-o", "/dev/null", "-w", "%{http_code}").stdout,
                         b"400")

    def test_streams_past_the_setting_are_refused(self):
        c = RawClient(self.h.port)
        c.send(*[c.headers(2 * i + 1, request_fields("/sleep?500")) for i in range(5)])
        self.assertEqual(c.outcome(9), ("reset", REFUSED_STREAM))
        for sid in (1, 3, 5, 7):
            self.assertEqual(c.outcome(sid)[:2], ("response", 200))
        c.close()


# The frame-level table: each row's frames, the stream it watches and the
# outcome RFC 9113 asks for. A stream error leaves the connection serving the
# next request on it; a connection error is a GOAWAY with its code, then the close.
def stream_error(code):
    """A stream error, which an endpoint may treat as a connection error
    (RFC 9113 §5.4.1): nghttp2 does for some frames it cannot tie to a stream."""
    return {("reset", code), ("goaway", code)}


def row_bytes(c, build):
    return build(c) if callable(build) else build


FRAME_ROWS = [
    # The preface and SETTINGS (§3.4, §6.5).
    ("a wrong preface", "3.4", False,
     lambda c: b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + frame(SETTINGS, 0, 0), 1, {("closed",), ("goaway", PROTOCOL_ERROR)}),
    ("a PING before the first SETTINGS", "3.4", False,
     lambda c: PREFACE + frame(PING, 0, 0, b"12345678"), 1, ("goaway", PROTOCOL_ERROR)),
    ("SETTINGS of 5 bytes", "6.5", True, lambda c: frame(SETTINGS, 0, 0, b"\0" * 5), 1,
     ("goaway", FRAME_SIZE_ERROR)),
    ("a SETTINGS ACK with a payload", "6.5", True,
     lambda c: frame(SETTINGS, ACK, 0, setting(ENABLE_PUSH, 0)), 1, ("goaway", FRAME_SIZE_ERROR)),
    ("SETTINGS on a stream", "6.5", True, lambda c: frame(SETTINGS, 0, 1), 1,
     ("goaway", PROTOCOL_ERROR)),
    ("SETTINGS_ENABLE_PUSH 2", "6.5.2", True,
     lambda c: frame(SETTINGS, 0, 0, setting(ENABLE_PUSH, 2)), 1, ("goaway", PROTOCOL_ERROR)),
    ("SETTINGS_INITIAL_WINDOW_SIZE 2^31", "6.5.2", True,
     lambda c: frame(SETTINGS, 0, 0, setting(INITIAL_WINDOW_SIZE, 1 << 31)), 1,
     ("goaway", FLOW_CONTROL_ERROR)),
    ("SETTINGS_MAX_FRAME_SIZE below 16384", "6.5.2", True,
     lambda c: frame(SETTINGS, 0, 0, setting(MAX_FRAME_SIZE, 16383)), 1, ("goaway", PROTOCOL_ERROR)),
    ("an unknown setting is ignored", "6.5.2", True,
     lambda c: frame(SETTINGS, 0, 0, setting(0x7777, 1)) + c.get(1), 1, ("response", 200)),
    # Frame sizes (§4.2) and each type's own length.
    ("DATA past SETTINGS_MAX_FRAME_SIZE", "4.2", True,
     lambda c: c.headers(1, request_fields("/up", "POST"), False) + frame(DATA, 0, 1, b"x" * 16385),
     1, ("goaway", FRAME_SIZE_ERROR)),
    ("HEADERS past SETTINGS_MAX_FRAME_SIZE", "4.2", True,
     lambda c: frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     c.block(request_fields(extra=[("x-big", "y" * 17000)]))), 1,
     ("goaway", FRAME_SIZE_ERROR)),
    ("PING of 7 bytes", "6.7", True, lambda c: frame(PING, 0, 0, b"1234567"), 1,
     ("goaway", FRAME_SIZE_ERROR)),
    ("WINDOW_UPDATE of 3 bytes", "6.9", True, lambda c: frame(WINDOW_UPDATE, 0, 0, b"\0\0\1"), 1,
     ("goaway", FRAME_SIZE_ERROR)),
    ("RST_STREAM of 3 bytes", "6.4", True,
     lambda c: c.headers(1, request_fields("/sleep?300")) + frame(RST_STREAM, 0, 1, b"\0\0\0"), 1,
     ("goaway", FRAME_SIZE_ERROR)),
    ("PRIORITY of 4 bytes", "6.3", True, lambda c: frame(PRIORITY, 0, 1, b"\0\0\0\0"), 1,
     stream_error(FRAME_SIZE_ERROR)),
    ("GOAWAY of 7 bytes", "6.8", True, lambda c: frame(GOAWAY, 0, 0, b"\0" * 7), 1,
     ("goaway", FRAME_SIZE_ERROR)),
    ("padding as long as the frame", "6.1", True,
     lambda c: c.headers(1, request_fields("/up", "POST"), False) + frame(DATA, PADDED, 1, b"\x05abcd"),
     1, ("goaway", PROTOCOL_ERROR)),
    # Stream identifiers and states (§5.1).
    ("DATA on stream 0", "6.1", True, lambda c: frame(DATA, 0, 0, b"x"), 1, ("goaway", PROTOCOL_ERROR)),
    ("HEADERS on stream 0", "6.2", True,
     lambda c: frame(HEADERS, END_HEADERS, 0, c.block(request_fields())), 1, ("goaway", PROTOCOL_ERROR)),
    ("a stream of an even number", "5.1.1", True, lambda c: c.get(2), 2, ("goaway", PROTOCOL_ERROR)),
    ("a stream below the last one", "5.1.1", True, lambda c: c.get(5) + c.get(3), 3,
     ("goaway", PROTOCOL_ERROR)),
    ("DATA on an idle stream", "5.1", True, lambda c: frame(DATA, END_STREAM, 1, b"x"), 1,
     ("goaway", PROTOCOL_ERROR)),
    ("RST_STREAM on an idle stream", "5.1", True,
     lambda c: frame(RST_STREAM, 0, 1, CANCEL.to_bytes(4, "big")), 1, ("goaway", PROTOCOL_ERROR)),
    ("WINDOW_UPDATE on an idle stream", "5.1", True,
     lambda c: frame(WINDOW_UPDATE, 0, 1, (1).to_bytes(4, "big")), 1, ("goaway", PROTOCOL_ERROR)),
    ("DATA after END_STREAM", "5.1", True,
     lambda c: c.headers(1, request_fields("/sleep?300")) + frame(DATA, 0, 1, b"x"), 1,
     stream_error(STREAM_CLOSED)),
    ("CONTINUATION without HEADERS", "6.10", True,
     lambda c: frame(CONTINUATION, END_HEADERS, 1, c.block(request_fields())), 1,
     ("goaway", PROTOCOL_ERROR)),
    ("another frame between HEADERS and CONTINUATION", "6.10", True,
     lambda c: frame(HEADERS, END_STREAM, 1, c.block(request_fields())) + frame(PING, 0, 0, b"1" * 8),
     1, ("goaway", PROTOCOL_ERROR)),
    ("PUSH_PROMISE from a client", "8.4", True,
     lambda c: c.headers(1, request_fields("/sleep?300")) +
     frame(PUSH_PROMISE, END_HEADERS, 1, (2).to_bytes(4, "big") + c.block(request_fields())), 1,
     ("goaway", PROTOCOL_ERROR)),
    ("a stream that depends on itself", "5.3.1", True,
     lambda c: frame(PRIORITY, 0, 1, (1).to_bytes(4, "big") + b"\x10"), 1,
     stream_error(PROTOCOL_ERROR)),
    # Flow control (§6.9).
    ("WINDOW_UPDATE of 0 on a stream", "6.9", True,
     lambda c: c.headers(1, request_fields("/sleep?300")) + frame(WINDOW_UPDATE, 0, 1, b"\0\0\0\0"),
     1, stream_error(PROTOCOL_ERROR)),
    ("WINDOW_UPDATE of 0 on the connection", "6.9", True,
     lambda c: frame(WINDOW_UPDATE, 0, 0, b"\0\0\0\0"), 1, ("goaway", PROTOCOL_ERROR)),
    ("a connection window past 2^31-1", "6.9.1", True,
     lambda c: frame(WINDOW_UPDATE, 0, 0, (0x7FFFFFFF).to_bytes(4, "big")), 1,
     ("goaway", FLOW_CONTROL_ERROR)),
    # A body is gathered before its call, and the window given back as each
    # DATA is kept: a client that sends past the window it was given before
    # it sees the WINDOW_UPDATEs is within the one it has by then.
    ("DATA past the initial window, while the body is gathered", "6.9.1", True,
     lambda c: c.headers(1, request_fields("/ignore-body", "POST",
                                           extra=[("content-length", str(12 * 16384))]), False) +
     b"".join(frame(DATA, END_STREAM if i == 11 else 0, 1, b"x" * 16384) for i in range(12)), 1,
     ("response", 200)),
    # Frames a server takes in its stride.
    ("a PING is answered with its payload", "6.7", True, lambda c: frame(PING, 0, 0, b"pingpong"), 0,
     ("ping", b"pingpong")),
    ("PRIORITY on an idle stream is taken", "5.1", True,
     lambda c: frame(PRIORITY, 0, 3, (0).to_bytes(4, "big") + b"\x10") + c.get(1), 1,
     ("response", 200)),
    ("a frame of an unknown type is ignored", "5.5", True,
     lambda c: frame(0x20, 0, 1, b"whatever") + c.get(1), 1, ("response", 200)),
    ("DATA with padding", "6.1", True,
     lambda c: c.headers(1, request_fields("/up", "POST", extra=[("content-length", "3")]), False) +
     frame(DATA, PADDED | END_STREAM, 1, b"\x04abc\0\0\0\0"), 1, ("response", 200)),
    ("the client's GOAWAY ends the connection", "6.8", True,
     lambda c: frame(GOAWAY, 0, 0, b"\0\0\0\0" + NO_ERROR.to_bytes(4, "big")), 1, ("closed",)),
    ("the client resets a running call", "6.4", True,
     lambda c: c.headers(1, request_fields("/sleep?300")) + frame(RST_STREAM, 0, 1, b"\0\0\0\x08") +
     c.get(3), 3, ("response", 200)),
    # Header rules (§8.2, §8.3).
    ("an upper-case field name", "8.2.1", True,
     lambda c: c.headers(1, request_fields(extra=[("X-Upper", "1")])), 1, ("reset", PROTOCOL_ERROR)),
    ("a field value with a leading space", "8.2.1", True,
     lambda c: c.headers(1, request_fields(extra=[("x-a", " 1")])), 1, ("reset", PROTOCOL_ERROR)),
    ("a field name with a space", "8.2.1", True,
     lambda c: c.headers(1, request_fields(extra=[("x a", "1")])), 1, ("reset", PROTOCOL_ERROR)),
    *[("connection-specific field " + name, "8.2.2", True,
       (lambda n, v: lambda c: c.headers(1, request_fields(extra=[(n, v)])))(name, value), 1,
       ("reset", PROTOCOL_ERROR))
      for name, value in (("connection", "keep-alive"), ("keep-alive", "timeout=5"),
                          ("proxy-connection", "keep-alive"), ("transfer-encoding", "chunked"),
                          ("upgrade", "h2c"), ("te", "gzip"))],
    ("te: trailers is allowed", "8.2.2", True,
     lambda c: c.headers(1, request_fields(extra=[("te", "trailers")])), 1, ("response", 200)),
    ("a pseudo-header after a regular field", "8.3", True,
     lambda c: c.headers(1, [(":method", "GET"), (":scheme", "http"), ("x-a", "1"), (":path", "/"),
                             (":authority", "localhost")]), 1, ("reset", PROTOCOL_ERROR)),
    ("an unknown pseudo-header", "8.3", True,
     lambda c: c.headers(1, request_fields(extra=[(":foo", "1")])), 1, ("reset", PROTOCOL_ERROR)),
    ("a response pseudo-header in a request", "8.3", True,
     lambda c: c.headers(1, [(":status", "200"), *request_fields()]), 1, ("reset", PROTOCOL_ERROR)),
    *[("no " + name, "8.3.1", True,
       (lambda n: lambda c: c.headers(1, [f for f in request_fields() if f[0] != n]))(name), 1,
       ("reset", PROTOCOL_ERROR)) for name in (":method", ":scheme", ":path")],
    ("two :path fields", "8.3.1", True,
     lambda c: c.headers(1, request_fields(extra=[(":path", "/b")])), 1, ("reset", PROTOCOL_ERROR)),
    ("an empty :path", "8.3.1", True, lambda c: c.headers(1, request_fields("")), 1,
     ("reset", PROTOCOL_ERROR)),
    ("a Host unlike :authority", "8.3.1", True,
     lambda c: c.headers(1, request_fields(extra=[("host", "other.test")])), 1,
     ("reset", PROTOCOL_ERROR)),
    ("a content-length unlike the DATA", "8.1.1", True,
     lambda c: c.headers(1, request_fields("/up", "POST", extra=[("content-length", "5")]), False) +
     frame(DATA, END_STREAM, 1, b"abc"), 1, ("reset", PROTOCOL_ERROR)),
    ("a pseudo-header in trailers", "8.1", True,
     lambda c: c.headers(1, request_fields("/up", "POST"), False) + frame(DATA, 0, 1, b"abc") +
     c.headers(1, [(":path", "/x")]), 1, ("reset", PROTOCOL_ERROR)),
    ("a header list over the limit gets 431", "10.5.1", True,
     lambda c: frame(HEADERS, END_STREAM, 1, c.block(request_fields(extra=[("x-big", "y" * 15000)]))) +
     frame(CONTINUATION, END_HEADERS, 1, c.block([("x-big2", "z" * 15000)])), 1, ("response", 431)),
    ("CONNECT is not offered", "8.5", True,
     lambda c: c.headers(1, [(":method", "CONNECT"), (":authority", "localhost:443")]), 1,
     ("response", 501)),
    ("OPTIONS * asks about the server", "8.3.1", True,
     lambda c: c.headers(1, request_fields("*", "OPTIONS")), 1, ("response", 200)),
]


class Frames(HostCase):
    def run_row(self, name, preface, build, sid, expected, port=None, tls=None):
        c = RawClient(port or self.h.port, tls=tls, preface=preface)
        try:
            c.send(row_bytes(c, build))
            got = c.outcome(sid)
            if got[0] == "response":
                got = got[:2]
            allowed = expected if isinstance(expected, set) else {expected}
            self.assertIn(got, allowed)
            if got[0] == "reset":
                # A stream error: the connection serves on.
                c.send(c.get(101, "/after"))
                self.assertEqual(c.outcome(101)[:2], ("response", 200))
            elif got[0] == "goaway":
                self.assertTrue(c.closes(), "the connection stays after a GOAWAY %d" % got[1])
        finally:
            c.close()

    def test_frame_table(self):
        for name, section, preface, build, sid, expected in FRAME_ROWS:
            with self.subTest("%s (RFC 9113 §%s)" % (name, section)):
                self.run_row(name, preface, build, sid, expected)
        self.assertServes()

    def test_the_table_holds_over_tls(self):
        picked = [r for r in FRAME_ROWS if r[0] in (
            "a stream of an even number", "an upper-case field name", "a PING is answered with its payload",
            "a header list over the limit gets 431")]
        self.assertEqual(len(picked), 4)
        for name, section, preface, build, sid, expected in picked:
            with self.subTest(name):
                self.run_row(name, preface, build, sid, expected, self.h.tls_port, self.tls)

    def test_cookies_split_by_the_client_are_joined(self):
        c = RawClient(self.h.port)
        c.send(c.headers(1, request_fields("/vars", extra=[("cookie", "a=1"), ("x-test", "t"),
                                                           ("cookie", "b=2")])))
        got = c.outcome(1)
        c.close()
        raw = bytes.fromhex(parse_echo(got[3])["ALL_RAW_HEX"]).decode()
        self.assertEqual(raw.count("cookie: "), 1, raw)
        self.assertIn("cookie: a=1; b=2\r\n", raw)


class Lifecycle(unittest.TestCase):
    """The stop, the time-outs, the connection limit: each with a host of its own."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cert, self.key = make_certificate(self.tmp.name, "server")

    def tearDown(self):
        self.tmp.cleanup()

    def host(self, *flags):
        return Host(ARGS.host, ARGS.echo, "--http2-prior-knowledge", "--listen-tls", "127.0.0.1:0",
                    "--tls-cert", self.cert, "--tls-key", self.key, "--status-listen", "0", *flags)

    def test_the_stop_sends_goaway_and_lets_the_streams_finish(self):
        with self.host() as h:
            clients = [RawClient(h.port), RawClient(h.tls_port, tls=tls_context(self.cert))]
            for c in clients:
                c.send(*[c.headers(sid, request_fields("/sleep?800")) for sid in (1, 3, 5)])
            time.sleep(0.3)
            started = time.monotonic()
            h.proc.send_signal(signal.SIGTERM)
            for c in clients:
                for sid in (1, 3, 5):
                    got = c.outcome(sid, past_goaway=True)
                    self.assertEqual((got[0], got[1], got[3]), ("response", 200, b"slept\n"))
                self.assertEqual(c.goaway[1], NO_ERROR)
                self.assertGreaterEqual(c.goaway[0], 5)
                self.assertTrue(c.closes(5))
                c.close()
            self.assertEqual(h.proc.wait(10), 0)
            self.assertLess(time.monotonic() - started, 5)

    def test_an_idle_connection_gets_goaway_at_the_idle_timeout(self):
        with self.host("--idle-timeout", "1", "--header-timeout", "1") as h:
            for label, first in (("after a request", True), ("before any", False)):
                with self.subTest(label):
                    c = RawClient(h.port)
                    if first:
                        c.send(c.get(1))
                        self.assertEqual(c.outcome(1)[:2], ("response", 200))
                    started = time.monotonic()
                    self.assertEqual(c.outcome(99, timeout=5), ("goaway", NO_ERROR))
                    self.assertGreater(time.monotonic() - started, 0.5)
                    self.assertTrue(c.closes(5))
                    c.close()

    def test_a_running_call_holds_the_connection_past_the_idle_timeout(self):
        with self.host("--idle-timeout", "1") as h:
            c = H2Client(h.port)
            r = c.get("/sleep?2000")
            self.assertEqual(r["status"], 200)
            self.assertIsNone(c.terminated)
            c.close()

    def test_a_body_is_gathered_before_the_call_and_cut_when_it_stalls(self):
        # Sent in two parts 0.7 s apart, counted or not, it is whole before
        # the call, whose reads then wait for nothing; one that stalls past
        # the read time-out gets 408 with no call.
        data = os.urandom(32 * 1024)
        with self.host("--read-timeout", "1") as h:
            for name, extra in (("counted", [("content-length", str(len(data)))]),
                                ("unknown length", [])):
                with self.subTest(name):
                    c = H2Client(h.port)
                    sid = c.conn.get_next_available_stream_id()
                    c.conn.send_headers(sid, request_fields("/up", "POST", extra=extra))
                    c.responses[sid] = {"status": None, "headers": {}, "body": b"",
                                        "ended": False, "reset": None}
                    c.conn.send_data(sid, data[:16384])
                    c.flush()
                    time.sleep(0.7)
                    c.conn.send_data(sid, data[16384:], end_stream=True)
                    c.flush()
                    c.pump(c.done(sid))
                    r = c.responses[sid]
                    self.assertEqual(r["status"], 200)
                    echo = parse_echo(r["body"])
                    self.assertEqual(bytes.fromhex(echo["body_hex"]), data)
                    self.assertEqual(echo["total"], str(len(data)))
                    self.assertLess(int(echo["body_read_ms"]), 300)
                    c.close()
                with self.subTest(name + ", stalled"):
                    c = RawClient(h.port)
                    started = time.monotonic()
                    c.send(c.headers(1, request_fields("/up", "POST", extra=extra), False),
                           frame(DATA, 0, 1, data[:1000]))
                    self.assertEqual(c.outcome(1, timeout=5)[:2], ("response", 408))
                    self.assertGreater(time.monotonic() - started, 0.9)
                    c.close()

    def test_an_idle_http2_connection_gives_way_at_the_connection_limit(self):
        with self.host("--max-connections", "2") as h:
            before = h.metrics()
            a, b = RawClient(h.port), RawClient(h.port)
            for c in (a, b):
                c.send(c.get(1))
                self.assertEqual(c.outcome(1)[:2], ("response", 200))
            r = curl("-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d/third" % h.port)
            self.assertEqual(r.stdout, b"200")
            # The one that waited longest was told to go.
            self.assertEqual(a.outcome(99), ("goaway", NO_ERROR))
            self.assertTrue(a.closes())
            after = h.metrics()
            key = 'isapi_host_rejected_connections_total{cause="evicted_idle"}'
            self.assertEqual(after[key] - before.get(key, 0), 1)
            a.close()
            b.close()

    def test_a_client_that_takes_nothing_is_dropped_at_the_write_timeout(self):
        with self.host("--write-timeout", "1") as h:
            c = RawClient(h.port, settings=setting(INITIAL_WINDOW_SIZE, 0))
            c.send(c.get(1, "/flood?4"))
            # Its window stays shut: the call fails after the write time-out.
            self.assertEqual(c.outcome(1, timeout=10), ("reset", INTERNAL_ERROR))
            c.close()
            c2 = H2Client(h.port)
            self.assertEqual(c2.get("/after")["status"], 200)
            c2.close()


def attack_threads(n, fn, seconds):
    stop = time.monotonic() + seconds
    errors = []

    def run():
        while time.monotonic() < stop:
            try:
                fn()
            except (OSError, TimeoutError, ssl.SSLError):
                pass
            except Exception as e:  # a fault of the attack itself fails the test
                errors.append(e)
                return
    threads = [threading.Thread(target=run, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    return threads, errors


class Attacks(HostCase):
    """Each row runs from several threads for a few seconds while a legitimate
    client is timed; the host must stay up, its RSS within bounds, and the
    client served."""
    flags = ("--write-timeout", "2", "--read-timeout", "2", "--max-response-spill", "1048576")
    SECONDS = 4

    # The attacks of h2frames.py on the echo extension's paths: a call of 100 ms
    # for each reset stream, 16 blocks an answer for the closed window.
    def rapid_reset(self):
        self.outcomes.append(h2frames.rapid_reset(self.h.port, "/sleep?100"))

    def continuation_flood(self):
        self.outcomes.append(h2frames.continuation_flood(self.h.port, "/"))

    def zero_window(self):
        self.outcomes.append(h2frames.zero_window(self.h.port, "/blocks?16"))

    def stream_flood(self):
        self.outcomes.append(h2frames.stream_flood(self.h.port, "/up"))

    def check(self, attack, outcomes, clients=4):
        self.outcomes = []
        base = rss_kib(self.h.proc.pid)
        threads, errors = attack_threads(clients, attack, self.SECONDS)
        peak, waits = base, []
        deadline = time.monotonic() + self.SECONDS
        while time.monotonic() < deadline:
            started = time.monotonic()
            r = curl("--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                     self.url + "/legit", timeout=10)
            self.assertEqual(r.stdout, b"200", r.stderr)
            waits.append(time.monotonic() - started)
            peak = max(peak, rss_kib(self.h.proc.pid))
            time.sleep(0.2)
        for t in threads:
            t.join(15)
        self.assertEqual(errors, [])
        self.assertIsNone(self.h.proc.poll())
        self.assertServes()
        self.assertLess(max(waits), 3, waits)
        self.assertLess((peak - base) // 1024, ARGS.rss_limit, "RSS %d KiB -> %d KiB" % (base, peak))
        # Each attacking connection ended as the row says.
        self.assertTrue(self.outcomes)
        for got in self.outcomes:
            self.assertIn(got, outcomes, self.outcomes)

    def test_rapid_reset(self):
        # Calls of reset streams run on: past the bound, streams are refused,
        # then the client is told to calm down.
        self.check(self.rapid_reset, {("goaway", ENHANCE_YOUR_CALM), ("closed",)})

    def test_continuation_flood(self):
        self.check(self.continuation_flood, {("goaway", ENHANCE_YOUR_CALM), ("goaway", PROTOCOL_ERROR),
                                             ("closed",)})

    def test_zero_window(self):
        # 100 streams whose answers the client never lets in: each holds the
        # engine's queue and its call's share of memory, the rest goes to
        # files, and the calls fail at the write time-out.
        self.check(self.zero_window, {("goaway", NO_ERROR), ("closed",), ("timeout",)}, clients=2)

    def test_stream_flood(self):
        self.check(self.stream_flood, {("goaway", ENHANCE_YOUR_CALM), ("closed",), ("timeout",)})


class RelayCase(unittest.TestCase):
    """The real module before Python's http.server on 127.0.0.1:8080."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.module or not ARGS.work:
            raise unittest.SkipTest("needs --module and --work")
        if not port_is_free(8080):
            raise RuntimeError("port 127.0.0.1:8080 is taken; this group needs it for its back end")
        cls.work = os.path.abspath(os.path.join(ARGS.work, cls.__name__))
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.site = os.path.join(cls.work, "site")
        os.makedirs(cls.site)
        cls.files = cls.make_site(cls.site)
        cls.backend = subprocess.Popen([sys.executable, BACKEND, "echo", cls.site],
                                       stdout=subprocess.DEVNULL)
        if not wait_port(8080) or cls.backend.poll() is not None:
            raise RuntimeError("the back end did not start on 127.0.0.1:8080")
        cls.cert, key = make_certificate(cls.work, "server")
        cls.h = Host(ARGS.host, ARGS.module, "--http2-prior-knowledge", "--listen-tls", "127.0.0.1:0",
                     "--tls-cert", cls.cert, "--tls-key", key, "--status-listen", "0",
                     "--access-log", os.path.join(cls.work, "access.log"))
        cls.url = "http://127.0.0.1:%d" % cls.h.port
        cls.tls_url = "https://localhost:%d" % cls.h.tls_port

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()
        cls.backend.kill()
        cls.backend.wait(5)


class Relay(RelayCase):
    @classmethod
    def make_site(cls, root):
        files = {"index.html": b"<html><body>hello over HTTP/2</body></html>\n",
                 "big.bin": os.urandom(3 * 1024 * 1024 + 11)}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        return files

    def h2curl(self, url, *args, **kw):
        mode = "--http2" if url.startswith("https") else "--http2-prior-knowledge"
        return curl(mode, "--cacert", self.cert, "-w", "\n%{http_version} %{http_code}", *args, url,
                    **kw)

    def test_downloads(self):
        for base in (self.tls_url, self.url):
            for name, data in self.files.items():
                with self.subTest(url=base, file=name):
                    r = self.h2curl(base + "/" + name)
                    body, _, tail = r.stdout.rpartition(b"\n")
                    self.assertEqual(tail, b"2 200", r.stderr)
                    self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_uploads_counted_and_of_unknown_length(self):
        data = os.urandom(2 * 1024 * 1024 + 5)
        expected = ("%d %s\n" % (len(data), hashlib.sha256(data).hexdigest())).encode()
        for base in (self.tls_url, self.url):
            for name, args in (("counted", ("--data-binary", "@-")),
                               ("unknown length", ("-T", "-", "-X", "POST"))):
                with self.subTest(url=base, upload=name):
                    r = self.h2curl(base + "/up", "-D", "-", *args, data=data)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.endswith(b"\n" + expected + b"\n2 200"), r.stdout[-300:])
                    # Gathered first, a body of unknown length reaches the back end counted.
                    self.assertIn(b"x-body-framing: counted", r.stdout.lower())

    def test_many_streams_on_one_connection(self):
        urls = ["%s/index.html?%d" % (self.tls_url, i) for i in range(50)]
        r = curl("--http2", "--cacert", self.cert, "--parallel", "--parallel-max", "50",
                 "-w", "%{http_version} %{http_code} %{size_download} %{num_connects}\n",
                 *[a for u in urls for a in ("-o", "/dev/null", u)])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split() for line in r.stdout.decode().splitlines()]
        self.assertEqual(len(rows), 50)
        size = str(len(self.files["index.html"]))
        self.assertEqual({tuple(row[:3]) for row in rows}, {("2", "200", size)})
        self.assertEqual(sum(int(row[3]) for row in rows), 1)


# A 1x1 PNG, each image a file of its own name.
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201"
                      "5bbd7a8a0000000049454e44ae426082")
IMAGES = 50


class Browser(RelayCase):
    @classmethod
    def make_site(cls, root):
        os.makedirs(os.path.join(root, "img"))
        for i in range(IMAGES):
            with open(os.path.join(root, "img", "%d.png" % i), "wb") as f:
                f.write(PIXEL)
        imgs = "".join('<img src="img/%d.png" width="1" height="1">' % i for i in range(IMAGES))
        # Once every image is in, the page writes what the browser saw of each fetch.
        page = ("<!doctype html><html><head><link rel='icon' href='data:,'></head><body>%s"
                "<pre id='out'></pre><script>window.addEventListener('load', function () {"
                "var nav = performance.getEntriesByType('navigation')[0];"
                "var res = performance.getEntriesByType('resource').map(function (e) {"
                "return [e.name, e.nextHopProtocol]; });"
                "document.getElementById('out').textContent = 'RESULT' + JSON.stringify("
                "{nav: nav.nextHopProtocol, res: res}) + 'END'; });</script></body></html>") % imgs
        with open(os.path.join(root, "page.html"), "w") as f:
            f.write(page)
        return {}

    def test_a_page_of_images_over_one_http2_connection(self):
        before = self.h.metrics()
        profile = os.path.join(self.work, "chromium-profile")
        os.makedirs(profile, exist_ok=True)
        cmd = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--ignore-certificate-errors", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        env = dict(os.environ, HOME=self.work, XDG_CONFIG_HOME=self.work, XDG_CACHE_HOME=self.work)
        netlog = os.path.join(self.work, "netlog.json")
        cmd.append("--log-net-log=" + netlog)
        r = subprocess.run(cmd + ["--dump-dom", self.tls_url + "/page.html"], capture_output=True,
                           timeout=90, env=env)
        dom = r.stdout.decode("utf-8", "replace")
        m = re.search(r"RESULT(.*?)END", dom)
        err = [l for l in r.stderr.decode("utf-8", "replace").splitlines() if "dbus" not in l.lower()]
        self.assertIsNotNone(m, dom[-2000:] + "\n".join(err[-30:]))
        seen = json.loads(m.group(1).replace("&quot;", '"').replace("&amp;", "&"))
        self.assertEqual(seen["nav"], "h2")
        images = [p for name, p in seen["res"] if "/img/" in name]
        self.assertEqual(images, ["h2"] * IMAGES)
        # Chromium's own record: one HTTP/2 session carried the page and every image.
        with open(netlog) as f:
            log = json.load(f)
        kinds = {v: k for k, v in log["constants"]["logEventTypes"].items()}
        sent = {}
        for event in log["events"]:
            if kinds.get(event["type"]) == "HTTP2_SESSION_SEND_HEADERS":
                sent[event["source"]["id"]] = sent.get(event["source"]["id"], 0) + 1
        self.assertEqual(list(sent.values()), [IMAGES + 1])
        time.sleep(0.2)
        after = self.h.metrics()
        self.assertEqual(after["isapi_host_http2_streams_total"] -
                         before.get("isapi_host_http2_streams_total", 0), IMAGES + 1)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("host", "echo", "fixed"):
        p.add_argument("--" + name, required=True)
    # The other test extensions, which the host tests share their arguments with.
    p.add_argument("--refuse")
    p.add_argument("--noterm")
    p.add_argument("--module")
    p.add_argument("--work")
    # MiB an attack may add to the host's RSS.
    p.add_argument("--rss-limit", type=int, default=64)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
