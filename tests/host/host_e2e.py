#!/usr/bin/env python3
"""End-to-end tests of the isapi-host process with the echo test extension and
real clients (raw sockets, http.client, curl). Run one group:
  host_e2e.py --host BIN --echo SO --refuse SO --noterm SO --fixed SO GROUP
"""
import argparse
import http.client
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
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import (Host, Reader, exchange, make_certificate, parse_echo,  # noqa: E402
                      read_to_close)
import hostile_requests  # noqa: E402

ARGS = None
# tests/data/hostile-requests.txt: the requests the host refuses, some at its limits.
HOSTILE_LIMITS, HOSTILE_ROWS = hostile_requests.read()


def echo_host(*flags, **kw):
    return Host(ARGS.host, ARGS.echo, *flags, **kw)


def send_raw(host, data, timeout=5):
    s = host.connect(timeout)
    s.sendall(data)
    return s, Reader(s)


class Upload:
    """One POST whose body leaves at rate bytes/s (full speed without) from a
    thread of its own, as a client on a network sends it. Its answer is read as
    it comes, or after the whole body as http.client reads it. run() gives
    (the send's error or None, every byte answered, "eof" or "reset" for how
    the host ended the connection). A half close after the body tells the
    host the client is done; nginx takes one for a client gone."""
    PIECE = 64 * 1024

    def __init__(self, port, head, body, rate=None, chunked=False, read_early=True, pause=None,
                 half_close=True):
        self.port = port
        self.head = head
        self.body = body  # bytes, or a size of filler
        self.rate = rate
        self.chunked = chunked
        self.read_early = read_early
        self.pause = pause  # (after how many bytes, seconds): a stall mid-body
        self.half_close = half_close
        self.result = None

    def pieces(self):
        size = self.body if isinstance(self.body, int) else len(self.body)
        filler = b"x" * self.PIECE
        for at in range(0, size, self.PIECE):
            n = min(self.PIECE, size - at)
            piece = filler[:n] if isinstance(self.body, int) else self.body[at:at + n]
            yield b"%x\r\n%s\r\n" % (n, piece) if self.chunked else piece
        if self.chunked:
            yield b"0\r\n\r\n"

    def send(self, s, out):
        try:
            s.sendall(self.head)
            start = time.monotonic()
            sent = 0
            for piece in self.pieces():
                if self.pause and sent >= self.pause[0]:
                    time.sleep(self.pause[1])
                    start += self.pause[1]
                    self.pause = None
                s.sendall(piece)
                sent += len(piece)
                if self.rate:
                    ahead = sent / self.rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
            if self.half_close:
                s.shutdown(socket.SHUT_WR)
            out.append(None)
        except OSError as e:
            out.append(repr(e))

    def run(self, timeout=60):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        sent = []
        t = threading.Thread(target=self.send, args=(s, sent))
        t.start()
        if not self.read_early:
            t.join()
        data, end = bytearray(), "eof"
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            end = "reset"
        t.join()
        s.close()
        self.result = (sent[0], bytes(data), end)
        return self.result


def run_all(uploads, timeout=60):
    """Runs the uploads at once; each gets its result."""
    threads = [threading.Thread(target=u.run, args=(timeout,)) for u in uploads]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 10)


class Startup(unittest.TestCase):
    def run_host(self, *args):
        return subprocess.run([ARGS.host, *args], capture_output=True, text=True, timeout=20)

    def test_help_and_version(self):
        r = self.run_host("--help")
        self.assertEqual(r.returncode, 0)
        for flag in ("--listen", "--extension", "--threads", "--max-threads", "--worker-stack",
                     "--max-connections", "--access-log",
                     "--header-timeout", "--idle-timeout", "--write-timeout", "--max-body",
                     "--presentation"):
            self.assertIn(flag, r.stdout)
        r = self.run_host("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"isapi-host \d+\.\d+")

    def test_refuses_to_start_without_a_usable_extension(self):
        rows = [
            ("version refused", ARGS.refuse, "GetExtensionVersion"),
            ("entry point missing", ARGS.noterm, "TerminateExtension"),
            ("no such file", "/nonexistent/libnothing.so", "cannot load"),
        ]
        for name, ext, words in rows:
            with self.subTest(name):
                r = self.run_host("--listen", "127.0.0.1:0", "--extension", ext)
                self.assertEqual(r.returncode, 1)
                self.assertIn(words, r.stderr)

    def test_bad_flags_are_refused(self):
        for args in (["--listen", "nonsense"], ["--threads", "0"], ["--listen", "10.0.0.300:1"],
                     ["--no-such-flag"], ["--presentation", "iis"]):
            with self.subTest(args=args):
                r = self.run_host(*args, "--extension", ARGS.echo)
                self.assertNotEqual(r.returncode, 0)

    def test_announces_what_it_serves(self):
        with echo_host("--threads", "3") as h:
            self.assertIsNotNone(h.find(r'extension .*libcorvane_echo\.so, version 4\.0, "Echo for tests"'))
            self.assertIsNotNone(h.find(r"3 worker threads"))
            self.assertEqual(h.stop(), 0)

    def test_listen_address_in_use(self):
        with echo_host() as h:
            r = self.run_host("--listen", "127.0.0.1:%d" % h.port, "--extension", ARGS.echo)
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot listen", r.stderr)


class EchoHostCase(unittest.TestCase):
    """One host with the echo extension, shared by a class's tests."""

    @classmethod
    def setUpClass(cls):
        cls.h = echo_host()

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()


class Requests(EchoHostCase):

    def test_request_variables_reach_the_extension_as_sent(self):
        raw_headers = (b"Host: front.test:8000\r\nUser-Agent: probe/1\r\nX-Test:  two  spaces \r\n"
                       b"x-lower: v\r\nConnection: Keep-Alive\r\n")
        s, rd = send_raw(self.h, b"GET /app/a%2Fb/list?x=1&y=%20 HTTP/1.1\r\n" + raw_headers + b"\r\n")
        r = rd.response()
        e = parse_echo(r.body)
        self.assertEqual(r.status, 200)
        expected = {
            "REQUEST_METHOD": "GET", "PATH_INFO": "/app/a%2Fb/list", "QUERY_STRING": "x=1&y=%20",
            "ecb_path": "/app/a%2Fb/list", "ecb_query": "x=1&y=%20", "CONTENT_LENGTH": "0",
            "URL": "/app/a%2Fb/list", "UNENCODED_URL": "/app/a%2Fb/list?x=1&y=%20",
            "SERVER_PROTOCOL": "HTTP/1.1", "REMOTE_ADDR": "127.0.0.1", "SERVER_NAME": "front.test",
            "SERVER_PORT": str(self.h.port), "HTTP_USER_AGENT": "probe/1", "HTTP_X_TEST": "two  spaces",
            "REMOTE_PORT": str(s.getsockname()[1]), "NO_SUCH_VARIABLE": "<error 1413>",
            "total": "0", "available": "0",
        }
        for k, v in expected.items():
            self.assertEqual(e[k], v, k)
        self.assertEqual(bytes.fromhex(e["ALL_RAW_HEX"]), raw_headers)
        s.close()

    def test_how_the_extension_ends_decides_the_answer(self):
        rows = [
            # path, expected status seen by the client, body expected, connection closed
            ("/error-empty", 502, b"502 Bad Gateway\n", True),
            ("/throw", 502, b"502 Bad Gateway\n", True),
            # An extension that fails with nothing written may name a 4xx or 5xx.
            ("/error-status?414", 414, b"414 URI Too Long\n", True),
            ("/error-status?431", 431, b"431 Request Header Fields Too Large\n", True),
            ("/error-status?400", 400, b"400 Bad Request\n", True),
            ("/error-status?503", 503, b"503 Service Unavailable\n", True),
            ("/error-status?200", 502, b"502 Bad Gateway\n", True),
            ("/error-status?302", 502, b"502 Bad Gateway\n", True),
            ("/error-status?600", 502, b"502 Bad Gateway\n", True),
            # Only a failure's status counts; a success that wrote nothing is not answered.
            ("/success-status?404", None, b"", True),
            ("/close", 200, b"closing\n", True),
            ("/ignore-body", 200, b"ignored\n", False),
        ]
        for path, status, body, closed in rows:
            with self.subTest(path):
                s, rd = send_raw(self.h, b"GET %s HTTP/1.1\r\nHost: a\r\n\r\n" % path.encode())
                if status is None:
                    self.assertTrue(rd.closed(), "bytes or no close: %r" % rd.buf)
                    s.close()
                    continue
                r = rd.response()
                self.assertEqual((r.status, r.body), (status, body))
                self.assertEqual(rd.closed(timeout=0.5 if not closed else 3), closed)
                s.close()

    def test_error_after_a_partial_response_just_closes(self):
        s, rd = send_raw(self.h, b"GET /error-partial HTTP/1.1\r\nHost: a\r\n\r\n")
        data = read_to_close(s)
        self.assertEqual(data, b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")
        s.close()

    def test_access_log_line_per_request(self):
        before = len(self.h.access_lines())
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=5)
        c.request("GET", "/logged?q=1", headers={"User-Agent": 'ua "quoted"', "Referer": "http://r.test/"})
        body = c.getresponse().read()
        c.close()
        lines = self.h.wait_access_lines(before + 1)
        line = lines[before]
        # Status from the extension's status line; bytes: all it wrote.
        m = re.fullmatch(r'127\.0\.0\.1 - - \[[^\]]+\] "GET /logged\?q=1 HTTP/1\.1" 200 (\d+) '
                         r'"http://r\.test/" "ua \\"quoted\\""', line)
        self.assertIsNotNone(m, line)
        self.assertGreater(int(m.group(1)), len(body))


class Bodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = echo_host("--max-body", str(2 * 1024 * 1024))

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()

    def post(self, path, body, headers=None, chunked=False):
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        c.request("POST", path, body=body, headers=headers or {}, encode_chunked=chunked)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, parse_echo(data)

    def test_counted_bodies_arrive_whole(self):
        rows = [("empty", 0), ("small", 100), ("read-ahead exactly", 49152),
                ("one past the read-ahead", 49153), ("1 MiB", 1024 * 1024)]
        for name, size in rows:
            with self.subTest(name):
                body = os.urandom(size)
                r, e = self.post("/echo", body, {"Content-Type": "application/x-test"})
                self.assertEqual(r.status, 200)
                self.assertEqual(e["body_ok"], "1")
                self.assertEqual(bytes.fromhex(e["body_hex"]), body)
                self.assertEqual(e["total"], str(size))
                self.assertEqual(e["available"], str(min(size, 49152)))
                self.assertEqual(e["CONTENT_LENGTH"], str(size))
                self.assertEqual(e["ecb_content_type"], "application/x-test")
                self.assertEqual(int(e["body_reads"]) > 0, size > 49152)

    def test_chunked_upload_reaches_the_extension_as_a_counted_body(self):
        body = os.urandom(300000)
        pieces = [body[i:i + 70000] for i in range(0, len(body), 70000)]
        r, e = self.post("/echo", iter(pieces), {"Transfer-Encoding": "chunked"}, chunked=True)
        self.assertEqual(r.status, 200)
        self.assertEqual(bytes.fromhex(e["body_hex"]), body)
        self.assertEqual(e["CONTENT_LENGTH"], "300000")
        raw = bytes.fromhex(e["ALL_RAW_HEX"]).lower()
        self.assertIn(b"content-length: 300000\r\n", raw)
        self.assertNotIn(b"transfer-encoding", raw)

    def test_expect_continue_is_answered_before_the_body(self):
        s, rd = send_raw(self.h, b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                                 b"Expect: 100-continue\r\n\r\n")
        interim = rd.response(head_only=True)
        self.assertEqual(interim.status, 100)
        s.sendall(b"hello")
        r = rd.response()
        e = parse_echo(r.body)
        self.assertEqual(bytes.fromhex(e["body_hex"]), b"hello")
        self.assertNotIn(b"expect", bytes.fromhex(e["ALL_RAW_HEX"]).lower())
        s.close()

    def test_expectation_of_an_http10_client_is_ignored(self):
        # No 100 Continue for a client that cannot take one, and nothing for
        # the extension to pass on to a back end that would send it.
        s, rd = send_raw(self.h, b"POST /echo HTTP/1.0\r\nContent-Length: 5\r\n"
                                 b"Expect: 100-continue\r\n\r\nhello")
        r = rd.response()
        self.assertEqual(r.status, 200)
        e = parse_echo(r.body)
        self.assertEqual(bytes.fromhex(e["body_hex"]), b"hello")
        self.assertEqual(bytes.fromhex(e["ALL_RAW_HEX"]), b"Content-Length: 5\r\n")
        s.close()

    def test_curl_uploads(self):
        with tempfile.NamedTemporaryFile() as f:
            body = os.urandom(1024 * 1024)
            f.write(body)
            f.flush()
            for name, extra in (("counted", []), ("chunked", ["-H", "Transfer-Encoding: chunked"])):
                with self.subTest(name):
                    r = subprocess.run(["curl", "-sS", "--data-binary", "@" + f.name, *extra,
                                        "http://127.0.0.1:%d/echo" % self.h.port],
                                       capture_output=True, timeout=20)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(bytes.fromhex(parse_echo(r.stdout)["body_hex"]), body)

    def test_an_early_answer_reaches_a_client_still_sending(self):
        # The host answers before the body has come, and closes: the client's
        # bytes still on the way would turn that close into a reset that
        # destroys the answer unread. Each row 4 times, all at once; those
        # that send for 3 s outlast a short drain.
        mib = 1024 * 1024
        counted = b"POST %s HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"
        chunked = b"POST %s HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        rows = [
            ("413 for a counted body over --max-body, at full speed, read while sending",
             counted % (b"/echo", 64 * mib), 64 * mib, {}, b"413"),
            ("413 for a counted body over --max-body, read after sending it",
             counted % (b"/echo", 12 * mib), 12 * mib, dict(rate=4 * mib, read_early=False),
             b"413"),
            ("413 when a chunked body passes --max-body",
             chunked % b"/echo", 12 * mib, dict(rate=4 * mib, chunked=True, read_early=False),
             b"413"),
            ("400 for a bad chunk-size line after the headers",
             chunked % b"/echo" + b"zz\r\n", 12 * mib, dict(rate=4 * mib, read_early=False),
             b"400"),
            ("the extension answers without reading the body",
             counted % (b"/ignore-body", int(1.5 * mib)), int(1.5 * mib),
             dict(rate=mib // 2, read_early=False), b"200"),
            ("the extension fails before writing: 502",
             counted % (b"/error-empty", int(1.5 * mib)), int(1.5 * mib),
             dict(rate=mib // 2, read_early=False), b"502"),
        ]
        uploads = [(name, status, Upload(self.h.port, head, size, **kw))
                   for name, head, size, kw, status in rows for _ in range(4)]
        run_all([u for _, _, u in uploads])
        for name, status, u in uploads:
            with self.subTest(name):
                self.assertIsNotNone(u.result, "no result")
                error, answer, end = u.result
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status + b" "), answer[:80])
                head, _, body = answer.partition(b"\r\n\r\n")
                length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                self.assertEqual(len(body), int(length.group(1)), "the answer was cut")
                self.assertIsNone(error, "the body's send failed")
                self.assertEqual(end, "eof", "the host reset the connection")

    def test_a_long_early_answer_leaves_while_the_body_it_left_is_dropped(self):
        # More answer than the sockets hold, to a client that sends its whole
        # body before it reads: each waits for the other unless the host
        # drops the body while the answer leaves.
        mib = 1024 * 1024
        head = b"POST /flood?32 HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (60 * mib)
        with echo_host("--write-timeout", "10") as h:
            uploads = [Upload(h.port, head, 60 * mib, read_early=False) for _ in range(4)]
            run_all(uploads)
        for u in uploads:
            error, answer, end = u.result
            self.assertIsNone(error)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])
            self.assertEqual(len(answer.partition(b"\r\n\r\n")[2]), 32 * mib, "the answer was cut")
            self.assertEqual(end, "eof")

    def test_the_drain_after_an_early_answer_is_bounded(self):
        # A pause shorter than a drain's wait for bytes is waited out; a client
        # that stops sending but keeps the connection, or never stops, is let go.
        mib = 1024 * 1024
        head = b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"
        pausing = Upload(self.h.port, head % (8 * mib), 8 * mib, rate=8 * mib, pause=(mib, 3))
        endless = Upload(self.h.port, head % (1 << 40), 1 << 40)
        s = self.h.connect(timeout=30)
        s.sendall(head % (8 * mib) + b"x" * 100000)
        start = time.monotonic()
        quiet = Reader(s)
        run_all([pausing, endless])
        self.assertIsNone(pausing.result[0])
        self.assertEqual(pausing.result[2], "eof")
        self.assertTrue(pausing.result[1].startswith(b"HTTP/1.1 413 "))
        self.assertTrue(endless.result[1].startswith(b"HTTP/1.1 413 "))
        self.assertIsNotNone(endless.result[0], "the host read an endless body to its end")
        self.assertEqual(quiet.response().status, 413)
        self.assertTrue(quiet.closed(20))
        self.assertLess(time.monotonic() - start, 20)
        s.close()

    def test_unread_body_ends_the_connection_without_being_taken_for_a_request(self):
        # The extension ignores 100 KB of body; those bytes must not be parsed as
        # the next request (which would answer 400 or, worse, run it).
        body = b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n" * 3000
        s, rd = send_raw(self.h, b"POST /ignore-body HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)
        r = rd.response()
        self.assertEqual(r.body, b"ignored\n")
        self.assertTrue(rd.closed())
        s.close()


class Presentation(unittest.TestCase):
    """What the echo extension sees with --presentation windows, as the Windows
    web server would hand it over."""

    @classmethod
    def setUpClass(cls):
        cls.h = echo_host("--presentation", "windows", "--max-body", str(2 * 1024 * 1024))

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()

    def test_announces_the_presentation(self):
        self.assertIsNotNone(self.h.find(r"presented as the Windows web server does"))

    def test_the_path_arrives_decoded_and_the_target_as_sent(self):
        target = b"/a%3Fb/%2F%25%23%zz?x=%3F&y=%20"
        s, rd = send_raw(self.h, b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
        r = rd.response()
        self.assertEqual(r.status, 200)
        e = parse_echo(r.body)
        for name in ("PATH_INFO", "URL", "ecb_path"):
            self.assertEqual(e[name], "/a?b//%#%zz", name)
        self.assertEqual((e["QUERY_STRING"], e["ecb_query"]), ("x=%3F&y=%20", "x=%3F&y=%20"))
        self.assertEqual(e["UNENCODED_URL"], target.decode())
        s.close()

    def test_a_path_that_decodes_to_nul_is_refused(self):
        s, rd = send_raw(self.h, b"GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n")
        r = rd.response()
        self.assertEqual((r.status, r.body), (400, b"400 Bad Request\n"))
        self.assertTrue(rd.closed())
        s.close()

    def test_a_chunked_upload_has_no_length_and_reads_to_its_end(self):
        body = os.urandom(300000)
        rows = [
            ("http.client", lambda: self.post_chunked(body)),
            ("curl -T -", lambda: self.curl_upload(body)),
        ]
        for name, upload in rows:
            with self.subTest(name):
                e = upload()
                self.assertEqual(e["total"], str(0xFFFFFFFF))
                self.assertEqual(e["available"], "49152")
                self.assertEqual(e["CONTENT_LENGTH"], "<error 1413>")  # ERROR_INVALID_INDEX
                self.assertEqual(e["HTTP_CONTENT_LENGTH"], "<error 1413>")
                self.assertEqual(e["HTTP_TRANSFER_ENCODING"], "chunked")
                raw = bytes.fromhex(e["ALL_RAW_HEX"])
                self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", b"\r\n" + raw)
                self.assertNotIn(b"content-length", raw.lower())
                # ReadClient gave the rest, then 0 bytes, and 0 again.
                self.assertEqual(e["body_ok"], "1")
                self.assertGreater(int(e["body_reads"]), 0)
                self.assertEqual(bytes.fromhex(e["body_hex"]), body)

    def test_a_counted_upload_is_as_in_the_raw_presentation(self):
        body = os.urandom(100000)
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        c.request("POST", "/echo", body=body)
        e = parse_echo(c.getresponse().read())
        c.close()
        self.assertEqual((e["total"], e["available"], e["CONTENT_LENGTH"]), ("100000", "49152", "100000"))
        self.assertEqual(e["HTTP_TRANSFER_ENCODING"], "<error 1413>")
        self.assertEqual(bytes.fromhex(e["body_hex"]), body)

    def post_chunked(self, body):
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        c.request("POST", "/echo", body=iter([body[i:i + 70000] for i in range(0, len(body), 70000)]),
                  headers={"Transfer-Encoding": "chunked"}, encode_chunked=True)
        r = c.getresponse()
        data = r.read()
        c.close()
        self.assertEqual(r.status, 200)
        return parse_echo(data)

    def curl_upload(self, body):
        # From standard input: curl cannot know the length and sends it chunked.
        r = subprocess.run(["curl", "-sS", "-T", "-", "http://127.0.0.1:%d/echo" % self.h.port],
                           input=body, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return parse_echo(r.stdout)


class Hostile(unittest.TestCase):
    """Each row of the shared file gets its status and a closed connection; the
    extension never runs."""

    @classmethod
    def setUpClass(cls):
        cls.h = echo_host(*hostile_requests.host_flags(HOSTILE_LIMITS))

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()

    ROWS = [(r.name, r.request, r.status) for r in HOSTILE_ROWS]

    def test_each_hostile_request(self):
        # The other test's request is logged once its extension call returns,
        # which may be after its client has read the answer: leave it out.
        def own_lines():
            return [l for l in self.h.access_lines() if "/still-here" not in l]

        logged = len(own_lines())
        for name, data, status in self.ROWS:
            with self.subTest(name):
                s, rd = send_raw(self.h, data)
                r = rd.response()
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("connection"), "close")
                self.assertTrue(rd.closed(), "connection left open")
                s.close()
        # Still serving, and no hostile request reached the extension.
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=5)
        c.request("GET", "/after")
        self.assertEqual(c.getresponse().status, 200)
        c.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and len(own_lines()) < logged + len(self.ROWS) + 1:
            time.sleep(0.01)
        lines = own_lines()[logged:]
        statuses = [re.search(r'" (\d{3}) ', l).group(1) for l in lines]
        self.assertEqual(statuses[:len(self.ROWS)], [str(row[2]) for row in self.ROWS])

    def test_client_vanishing_mid_request_costs_nothing(self):
        for data in (b"GET / HT", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc"):
            s = self.h.connect()
            s.sendall(data)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=5)
        c.request("GET", "/still-here")
        self.assertEqual(c.getresponse().status, 200)


HELLO = b"Hello, world\n"
EXT, HOST = "extension", "host"


def get(target, headers=b"Host: a\r\n", version=b"HTTP/1.1"):
    return b"GET " + target + b" " + version + b"\r\n" + headers + b"\r\n"


def chunked(body):
    return b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body


def answered_by(r):
    """The fixed extension's page, or an answer of the host's own."""
    if r.status == 200 and r.header("content-length") == "13" and r.header("allow") is None:
        return EXT
    return HOST


# The shared file's refusals that hold at any limits, which these rules are too.
REFUSALS = [(r.name, r.request, r.status, HOST, False) for r in HOSTILE_ROWS if not r.at_limits]


class Rules(unittest.TestCase):
    """The request-reading rules on the wire, with the fixed-response extension:
    the status, who answered, and whether the connection lives on as the
    response said. Long time-outs, so an answer that waited for one misses
    the client's three seconds."""

    @classmethod
    def setUpClass(cls):
        cls.h = Host(ARGS.host, ARGS.fixed, "--header-timeout", "30", "--read-timeout", "30")

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()

    KEPT, CLOSED = True, False
    ROWS = [
        # Request-target forms.
        ("origin-form", get(b"/p?q=1"), 200, EXT, KEPT),
        ("absolute-form naming the Host", get(b"http://a/p?q=1"), 200, EXT, KEPT),
        ("absolute-form in other letter case", get(b"HTTP://A/p", b"Host: a:80\r\n"), 200, EXT, KEPT),
        ("absolute-form, HTTP/1.0 without Host", get(b"http://a/p", b"", b"HTTP/1.0"), 200, EXT, CLOSED),
        ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 200, HOST, KEPT),
        ("OPTIONS * with Connection: close", b"OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         200, HOST, CLOSED),
        ("OPTIONS *, HTTP/1.0", b"OPTIONS * HTTP/1.0\r\n\r\n", 200, HOST, CLOSED),
        ("OPTIONS *, HTTP/1.0 keep-alive", b"OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         200, HOST, KEPT),
        ("OPTIONS * with a body", b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
         200, HOST, KEPT),
        # Read whole before the answer, as every body is: what follows is a request.
        ("OPTIONS * with a body past the read-ahead",
         b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n" + b"b" * 60000,
         200, HOST, KEPT),
        ("OPTIONS on a path", b"OPTIONS /p HTTP/1.1\r\nHost: a\r\n\r\n", 200, EXT, KEPT),
        # Host.
        ("IPv4 Host with a port", get(b"/", b"Host: 127.0.0.1:8000\r\n"), 200, EXT, KEPT),
        ("IPv6 Host with a port", get(b"/", b"Host: [::1]:8000\r\n"), 200, EXT, KEPT),
        ("HTTP/1.0 without Host", get(b"/", b"", b"HTTP/1.0"), 200, EXT, CLOSED),
        # Request lines.
        ("empty lines before the request line", b"\r\n\r\n" + get(b"/"), 200, EXT, KEPT),
        ("HTTP/1.2 served as HTTP/1.1", get(b"/", b"Host: a\r\n", b"HTTP/1.2"), 200, EXT, KEPT),
        ("method at the limit", b"M" * 32 + b" / HTTP/1.1\r\nHost: a\r\n\r\n", 200, EXT, KEPT),
        # Chunk extensions.
        ("chunk extensions, quoted and bare", chunked(b"1;a=\"q\\\"r\";b\r\nx\r\n0\r\n\r\n"), 200, EXT, KEPT),
        # Persistence, as the response promises it.
        ("Connection: close", get(b"/", b"Host: a\r\nConnection: close\r\n"), 200, EXT, CLOSED),
        ("HTTP/1.0", get(b"/", b"", b"HTTP/1.0"), 200, EXT, CLOSED),
        ("HTTP/1.0 keep-alive", get(b"/", b"Connection: Keep-Alive\r\n", b"HTTP/1.0"), 200, EXT, KEPT),
        ("HTTP/1.0 close outweighs keep-alive", get(b"/", b"Connection: keep-alive, close\r\n", b"HTTP/1.0"),
         200, EXT, CLOSED),
        ("body within the read-ahead", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
         200, EXT, KEPT),
        ("body the extension left unread",
         b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n" + b"b" * 60000, 200, EXT, CLOSED),
    ] + REFUSALS

    def test_each_rule(self):
        for name, data, status, by, kept in self.ROWS:
            with self.subTest(name):
                s, rd = send_raw(self.h, data, timeout=3)
                r = rd.response()
                self.assertEqual((r.status, answered_by(r)), (status, by))
                said = (r.header("connection") or "").lower()
                self.assertEqual(said != "close", kept, "the response said %r" % said)
                if kept and b" HTTP/1.0\r\n" in data.split(b"\r\n\r\n")[0] + b"\r\n":
                    self.assertEqual(said, "keep-alive")  # else an HTTP/1.0 client closes
                if kept:
                    s.sendall(get(b"/next"))
                    self.assertEqual(rd.response().body, HELLO)
                else:
                    self.assertTrue(rd.closed(), "connection left open")
                s.close()

    def test_pipelined_head_and_options_stay_in_step(self):
        # No body after HEAD's head, none after the host's own answer: each next
        # answer starts right where the last one ended.
        s, rd = send_raw(self.h, b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"
                         b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" + get(b"/after"))
        head = rd.response(head_only=True)
        self.assertEqual((head.status, head.header("content-length")), (200, "13"))
        options = rd.response()
        self.assertEqual((options.status, options.body), (200, b""))
        self.assertIn("OPTIONS", options.header("allow"))
        r = rd.response()
        self.assertEqual((r.status, r.body), (200, HELLO))
        s.close()

    def test_request_behind_an_unread_body_is_served_on_a_new_connection_only(self):
        # The extension reads none of a body past the read-ahead: the host closes
        # rather than read on, so the pipelined request behind it goes unanswered.
        body = b"GET /in-body HTTP/1.1\r\nHost: a\r\n\r\n" * 2000
        s, rd = send_raw(self.h, b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % len(body)
                         + body + get(b"/behind"))
        r = rd.response()
        self.assertEqual((r.status, r.body, r.header("connection")), (200, HELLO, "close"))
        self.assertTrue(rd.closed(), "answered on the same connection")
        s.close()
        s, rd = send_raw(self.h, get(b"/behind"))
        self.assertEqual(rd.response().body, HELLO)
        s.close()

    def test_http_client_on_one_connection(self):
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=5)
        seen = []
        for method, target in (("GET", "/"), ("HEAD", "/"), ("OPTIONS", "*"),
                               ("GET", "http://127.0.0.1:%d/abs" % self.h.port), ("POST", "/form")):
            c.request(method, target, body=b"x=1" if method == "POST" else None)
            r = c.getresponse()
            seen.append((method, target[:4], r.status, r.read(), r.getheader("Allow") is not None))
            self.assertFalse(r.will_close, method + " " + target)
        sock = c.sock
        c.request("GET", "/last")
        c.getresponse().read()
        self.assertIs(c.sock, sock)  # never reconnected
        c.close()
        self.assertEqual(seen, [("GET", "/", 200, HELLO, False), ("HEAD", "/", 200, b"", False),
                                ("OPTIONS", "*", 200, b"", True), ("GET", "http", 200, HELLO, False),
                                ("POST", "/for", 200, HELLO, False)])

    def test_curl(self):
        base = "http://127.0.0.1:%d" % self.h.port
        rows = [
            # name, arguments, status line, header it must show
            ("HTTP/1.0 is told of the close", ["--http1.0", base + "/"], "HTTP/1.1 200 OK", "Connection: close"),
            ("HEAD", ["-I", base + "/"], "HTTP/1.1 200 OK", "Content-Length: 13"),
            ("OPTIONS *", ["-X", "OPTIONS", "--request-target", "*", base], "HTTP/1.1 200 OK", "Allow: GET"),
            ("through it as a proxy", ["-x", base, "http://a.test/p"], "HTTP/1.1 200 OK", "Connection: Keep-Alive"),
            ("CONNECT", ["-p", "-x", base, "http://a.test/p"], "HTTP/1.1 501 Not Implemented", ""),
        ]
        for name, args, status_line, header in rows:
            with self.subTest(name):
                r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-D", "-", *args],
                                   capture_output=True, text=True, timeout=20)
                lines = r.stdout.splitlines()  # text mode has made CR LF into LF
                self.assertEqual(lines[:1], [status_line], r.stdout + r.stderr)
                self.assertIn(header, r.stdout)


class Connections(EchoHostCase):

    def test_kept_alive_client_reuses_its_connection(self):
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=5)
        ports = set()
        for i in range(5):
            c.request("GET", "/n%d" % i, headers={"Connection": "Keep-Alive"})
            r = c.getresponse()
            e = parse_echo(r.read())
            self.assertEqual(e["PATH_INFO"], "/n%d" % i)
            ports.add(e["REMOTE_PORT"])
        self.assertEqual(len(ports), 1)
        c.close()

    def test_pipelined_requests_are_answered_in_order(self):
        reqs = b"".join(b"GET /p%d HTTP/1.1\r\nHost: a\r\n\r\n" % i for i in range(4))
        reqs += b"POST /p4 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
        reqs += b"GET /p5 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
        s, rd = send_raw(self.h, reqs)
        paths = [parse_echo(rd.response().body)["PATH_INFO"] for _ in range(6)]
        self.assertEqual(paths, ["/p%d" % i for i in range(6)])
        self.assertTrue(rd.closed())
        s.close()

    def test_requests_that_forbid_persistence_end_the_connection(self):
        rows = [("HTTP/1.0", b"GET / HTTP/1.0\r\n\r\n"),
                ("Connection: close", b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")]
        for name, data in rows:
            with self.subTest(name):
                s, rd = send_raw(self.h, data)
                self.assertEqual(rd.response().status, 200)
                self.assertTrue(rd.closed())
                s.close()

    def test_curl_reuses_the_connection(self):
        url = "http://127.0.0.1:%d/c" % self.h.port
        r = subprocess.run(["curl", "-sv", "-H", "Connection: Keep-Alive", url + "1", url + "2", url + "3"],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.count("Re-using existing connection"), 2, r.stderr)
        self.assertEqual(r.stdout.count("PATH_INFO=/c"), 3)

    def test_many_idle_connections_need_no_workers(self):
        # Two workers, 300 idle clients: every one of them is still served.
        with echo_host("--threads", "2") as h:
            socks = [h.connect() for _ in range(300)]
            for i, s in enumerate(socks):
                s.sendall(b"GET /i%d HTTP/1.1\r\nHost: a\r\n\r\n" % i)
            for i, s in enumerate(socks):
                self.assertEqual(parse_echo(Reader(s).response().body)["PATH_INFO"], "/i%d" % i)
                s.close()


class Timeouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = echo_host("--header-timeout", "0.5", "--idle-timeout", "0.5", "--read-timeout", "0.5",
                          "--write-timeout", "0.5", "--threads", "1")

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()

    def test_trickled_header_block_is_cut_off(self):
        s = self.h.connect()
        start = time.monotonic()
        data = b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + b"s" * 100
        got = b""
        try:
            for byte in data:
                s.sendall(bytes([byte]))
                time.sleep(0.02)  # each byte well inside any per-read time-out
        except (BrokenPipeError, ConnectionResetError):
            pass
        s.settimeout(3)
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        elapsed = time.monotonic() - start
        self.assertTrue(got.startswith(b"HTTP/1.1 408 "), got)
        self.assertLess(elapsed, 2.0 + 0.02 * len(data))  # cut off, not waited out

    def test_idle_kept_alive_connection_is_closed_quietly(self):
        s, rd = send_raw(self.h, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertEqual(rd.response().status, 200)
        self.assertTrue(rd.closed(timeout=3))

    def test_kept_alive_request_gets_the_header_deadline_not_the_idle_one(self):
        # The second request starts, then stalls: the short header time-out must
        # cut it off although the idle time-out it replaced is far longer.
        with echo_host("--header-timeout", "0.5", "--idle-timeout", "30") as h:
            s, rd = send_raw(h, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(rd.response().status, 200)
            s.sendall(b"GET /next HTTP/1.1\r\nHost: a\r\n")
            s.settimeout(5)
            self.assertEqual(rd.response().status, 408)
            s.close()

    def test_stalled_body_is_answered_408(self):
        s, rd = send_raw(self.h, b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nonly this")
        self.assertEqual(rd.response().status, 408)
        s.close()

    def test_client_that_never_reads_is_cut_off(self):
        # The only worker writes 64 MiB for a client that never reads and is
        # free at once; the write time-out then ends the response, which is
        # logged only once the host stops sending it.
        hog = self.h.connect()
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.sendall(b"GET /flood?64 HTTP/1.1\r\nHost: a\r\n\r\n")
        time.sleep(0.2)
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        c.request("GET", "/next")
        self.assertEqual(c.getresponse().status, 200)
        c.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any("/flood" in l for l in self.h.access_lines()):
            time.sleep(0.05)
        self.assertTrue(any("/flood" in l for l in self.h.access_lines()), "still sending")
        hog.close()


class SlowClients(unittest.TestCase):
    def test_clients_that_never_read_hold_no_worker(self):
        # 8 clients ask for 5 MiB each and read nothing; their write time-out is
        # a minute away. Two workers must still serve everybody else at once,
        # and a slow client that reads at last gets every byte.
        with echo_host("--threads", "2", "--write-timeout", "60", "--access-log", "") as h:
            hogs = []
            for _ in range(8):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", h.port))
                s.sendall(b"GET /flood?5 HTTP/1.1\r\nHost: a\r\n\r\n")
                hogs.append(s)
            time.sleep(0.5)
            start = time.monotonic()
            for i in range(20):
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=5)
                c.request("GET", "/n%d" % i)
                r = c.getresponse()
                self.assertEqual(parse_echo(r.read())["PATH_INFO"], "/n%d" % i)
                c.close()
            self.assertLess(time.monotonic() - start, 3)
            expected = b"".join(bytes([ord("a") + i]) * (1 << 20) for i in range(5))
            for s in hogs[:2]:
                s.settimeout(10)
                r = Reader(s).response()
                self.assertEqual(r.status, 200)
                self.assertTrue(r.body == expected, "the body came back changed")
            for s in hogs:
                s.close()


class TempFolder(unittest.TestCase):
    def test_bodies_past_memory_need_the_temp_folder(self):
        # Nowhere to spill to: a chunked body that fits the memory bound is
        # served, a larger one is answered 500, and the host goes on serving.
        with echo_host("--temp-dir", "/nonexistent/folder", "--access-log", "") as h:
            self.assertIsNotNone(h.find(r"cannot create temporary files in /nonexistent/folder"))
            rows = [("fits in memory", 100000, 200), ("past memory", 400000, 500)]
            for name, size, status in rows:
                with self.subTest(name):
                    body = os.urandom(size)
                    c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                    c.request("POST", "/echo", body=iter([body[i:i + 50000] for i in range(0, size, 50000)]),
                              headers={"Transfer-Encoding": "chunked"}, encode_chunked=True)
                    r = c.getresponse()
                    data = r.read()
                    self.assertEqual(r.status, status)
                    if status == 200:
                        self.assertEqual(bytes.fromhex(parse_echo(data)["body_hex"]), body)
                    c.close()
        with tempfile.TemporaryDirectory() as tmp:
            with echo_host("--temp-dir", tmp, "--body-memory", "0", "--access-log", "") as h:
                body = os.urandom(400000)
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                c.request("POST", "/echo", body=iter([body[i:i + 50000] for i in range(0, len(body), 50000)]),
                          headers={"Transfer-Encoding": "chunked"}, encode_chunked=True)
                r = c.getresponse()
                self.assertEqual(bytes.fromhex(parse_echo(r.read())["body_hex"]), body)
                # The file has no name: nothing is left in the folder.
                self.assertEqual(os.listdir(tmp), [])


class Overload(unittest.TestCase):
    def test_full_queue_answers_503(self):
        with echo_host("--threads", "1", "--max-threads", "1", "--queue", "1") as h:
            results = {}

            def get(name, path):
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                c.request("GET", path)
                results[name] = c.getresponse().status

            first = threading.Thread(target=get, args=("running", "/sleep?800"))
            first.start()
            time.sleep(0.2)
            second = threading.Thread(target=get, args=("queued", "/sleep?1"))
            second.start()
            time.sleep(0.2)
            get("refused", "/x")
            first.join()
            second.join()
            self.assertEqual(results, {"running": 200, "queued": 200, "refused": 503})

    def test_blocked_workers_grow_the_pool_up_to_its_maximum(self):
        # Calls that block for 2.5 s on one resident worker: a call waiting
        # behind blocked ones gets a new worker within about half a second,
        # where one worker would have taken them in turn (10 s for four).
        with echo_host("--threads", "1", "--max-threads", "3", "--queue", "4") as h:
            self.assertIsNotNone(h.find(r"1 worker threads, up to 3 when busy"))
            done = {}

            def get(name):
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=20)
                c.request("GET", "/sleep?2500")
                done[name] = (c.getresponse().status, time.monotonic() - start)

            start = time.monotonic()
            threads = [threading.Thread(target=get, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
                time.sleep(0.05)
            for t in threads:
                t.join()
            self.assertEqual(sorted(status for status, _ in done.values()), [200] * 4)
            took = sorted(seconds for _, seconds in done.values())
            # Three run side by side after the pool grew; the fourth waits for one.
            self.assertLess(took[2], 4.5, took)
            self.assertGreater(took[3], 4.9, took)

    def test_at_the_connection_limit_the_oldest_waiting_connection_makes_room(self):
        # Connections that wait for a request, new or kept alive, give way
        # oldest first; one whose request has begun keeps its place, and when
        # none waits the new client gets 503.
        rows = [
            # held connections, oldest first; which one the new client closes
            ("new ones and a kept-alive one", ["new", "kept-alive", "new"], 0),
            ("the kept-alive one is oldest", ["kept-alive", "new", "mid-request"], 0),
            ("only the youngest waits", ["mid-request", "mid-request", "new"], 2),
            ("none waits", ["mid-request"] * 3, None),
        ]
        for name, kinds, closed in rows:
            with self.subTest(name), echo_host("--max-connections", "3") as h:
                held = []
                for kind in kinds:
                    s = h.connect()
                    rd = Reader(s)
                    if kind == "kept-alive":
                        s.sendall(b"GET /first HTTP/1.1\r\nHost: a\r\n\r\n")
                        self.assertEqual(rd.response().status, 200)
                    elif kind == "mid-request":
                        s.sendall(b"GET /slow HTTP/1.1\r\nHost: a\r\n")
                    held.append(rd)
                    time.sleep(0.05)
                s, rd = send_raw(h, b"GET /new HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(rd.response().status, 503 if closed is None else 200)
                for i, other in enumerate(held):
                    self.assertEqual(other.closed(timeout=3 if i == closed else 0.3), i == closed,
                                     "held connection %d" % i)
                s.close()
                for other in held:
                    other.sock.close()

    def test_a_flood_of_idle_connections_does_not_lock_out_a_client(self):
        # Ten times the limit, opened and held; each new one takes the place
        # of the oldest, and a client that sends its request is served.
        with echo_host("--max-connections", "50") as h:
            flood = [h.connect() for _ in range(500)]
            for i in range(5):
                with self.subTest(request=i):
                    s, rd = send_raw(h, b"GET /legit HTTP/1.1\r\nHost: a\r\n\r\n")
                    self.assertEqual(rd.response().status, 200)
                    s.close()
            for s in flood:
                s.close()


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return any(name in f.read() for name in ("libasan", "libtsan"))


def address_space(pid):
    """The process's virtual size in bytes (VmSize)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize for %d" % pid)


class Memory(unittest.TestCase):
    # Room for the load above what the idle host holds (64 workers of 1 MiB
    # stacks, the I/O threads, the module, the malloc arenas): far less than
    # 48 uploads the echo extension copies three times over need, enough to
    # start and to answer.
    HEADROOM = 96 << 20
    FLAGS = ("--access-log", "", "--write-timeout", "20")

    def test_allocation_failures_end_their_requests_and_the_host_serves_on(self):
        with echo_host(*self.FLAGS) as h:
            if sanitized(h.proc.pid):
                self.skipTest("a sanitizer build reserves terabytes of address space; "
                              "an address-space limit cannot apply to it")
            # Served once first: the threads that allocate have their arenas then.
            for _ in range(8):
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                c.request("POST", "/echo", body=b"x" * 1000)
                self.assertEqual(c.getresponse().status, 200)
                c.close()
            limit = address_space(h.proc.pid) + self.HEADROOM
        with echo_host(*self.FLAGS, prefix=("prlimit", "--as=%d" % limit)) as h:
            # Clients that read nothing keep 5 MiB answers pending meanwhile.
            slow = []
            for _ in range(100):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", h.port))
                s.sendall(b"GET /flood?5 HTTP/1.1\r\nHost: a\r\n\r\n")
                slow.append(s)
            size = 8 << 20
            head = b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size
            uploads = [Upload(h.port, head, size, read_early=False) for _ in range(48)]
            run_all(uploads, timeout=60)
            for s in slow:
                s.close()
            self.assertIsNone(h.proc.poll(), "the host ended: %s" % h.err[-5:])
            statuses = {}
            for u in uploads:
                self.assertIsNotNone(u.result, "an upload got no answer in time")
                data = u.result[1]
                status = data.split(b" ", 2)[1].decode() if data else "closed"
                statuses[status] = statuses.get(status, 0) + 1
            print("uploads answered:", statuses, file=sys.stderr)
            # An upload that failed was answered 503 before any byte of its
            # answer left, and nothing else went wrong.
            self.assertLessEqual(set(statuses), {"200", "503"}, statuses)
            self.assertGreater(statuses.get("503", 0), 0, "the limit caused no failure")
            self.assertIsNotNone(h.find(r"isapi-host: out_of_memory: in a request: .+; "
                                        r"(answered 503|the connection closed)"
                                        r"(: Cannot allocate memory \(ENOMEM\)|$)", "err"))
            # The memory the failed requests held is back: a plain request and a
            # small upload are served.
            c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
            c.request("GET", "/after")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(parse_echo(r.read())["PATH_INFO"], "/after")
            body = os.urandom(100000)
            c.request("POST", "/echo", body=body)
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(bytes.fromhex(parse_echo(r.read())["body_hex"]), body)
            c.close()
            self.assertEqual(h.stop(), 0)


class Rotation(unittest.TestCase):
    """The access log renamed under load, as logrotate does, then SIGUSR1."""

    LINE = re.compile(r'127\.0\.0\.1 - - \[[^\]]+\] "GET (/r/\d+/\d+) HTTP/1\.1" 200 \d+ "-" "-"')

    def test_renamed_under_load_every_request_is_in_the_old_or_the_new_file_whole(self):
        clients, each, rotations = 16, 150, 6
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "access.log")
            with echo_host("--access-log", path, "--threads", "16") as h:
                errors = []

                def client(n):
                    try:
                        c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                        for i in range(each):
                            c.request("GET", "/r/%d/%d" % (n, i), headers={"Connection": "Keep-Alive"})
                            r = c.getresponse()
                            r.read()
                            if r.status != 200:
                                errors.append(r.status)
                            if i % 50 == 49:  # some new connections too
                                c.close()
                                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                        c.close()
                    except Exception as e:  # noqa: BLE001 - reported below
                        errors.append(repr(e))

                threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
                for t in threads:
                    t.start()
                rotated = 0
                while rotated < rotations and any(t.is_alive() for t in threads):
                    time.sleep(0.05)
                    # The host made the file again after the last signal.
                    deadline = time.monotonic() + 5
                    while not os.path.exists(path) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertTrue(os.path.exists(path), "no new access log after SIGUSR1")
                    rotated += 1
                    os.rename(path, "%s.%d" % (path, rotated))
                    h.proc.send_signal(signal.SIGUSR1)
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                self.assertGreaterEqual(rotated, 3, "the load ended before the rotations")
                self.assertEqual(h.stop(), 0)
            files = [path] + ["%s.%d" % (path, n) for n in range(1, rotated + 1)]
            seen = []
            for name in files:
                with open(name, encoding="latin-1") as f:
                    lines = f.read().splitlines()
                # The reopen happened: the newest file, made by it, has lines too.
                self.assertTrue(lines, "%s has no lines" % name)
                for line in lines:
                    m = self.LINE.fullmatch(line)
                    self.assertIsNotNone(m, "%s: split or foreign line %r" % (name, line))
                    seen.append(m.group(1))
            expected = ["/r/%d/%d" % (n, i) for n in range(clients) for i in range(each)]
            self.assertEqual(sorted(seen), sorted(expected))


class Stop(unittest.TestCase):
    def test_stop_lets_the_request_in_flight_finish_then_terminates(self):
        with tempfile.TemporaryDirectory() as tmp:
            mark = os.path.join(tmp, "terminated")
            env = dict(os.environ, ECHO_TERMINATE_MARK=mark)
            with echo_host(env=env) as h:
                idle = h.connect()  # an idle client must not hold the stop up
                s, rd = send_raw(h, b"GET /sleep?700 HTTP/1.1\r\nHost: a\r\n\r\n")
                time.sleep(0.2)
                start = time.monotonic()
                h.proc.send_signal(15)
                r = rd.response()
                self.assertEqual((r.status, r.body), (200, b"slept\n"))
                self.assertEqual(h.proc.wait(10), 0)
                self.assertLess(time.monotonic() - start, 5)
                self.assertTrue(os.path.exists(mark), "TerminateExtension was not called")
                with self.assertRaises(OSError):
                    h.connect(timeout=1)
                idle.close()

    def test_stop_with_connections_in_every_state_exits_clean(self):
        # 0 to 9 connections, so the accept pending at the stop is for each of
        # the I/O threads in turn. "done" is a request answered on a connection
        # the client then closed, as curl does: the stop then finds nothing
        # open and is quickest.
        kinds = ("idle", "kept-alive", "mid-request", "mid-response")
        for count in range(10):
            for name, row in (("done", ["done"] * count),
                              ("mixed", [kinds[i % 4] for i in range(count)])):
                with self.subTest(connections=count, kinds=name):
                    self.stop_with(row)

    def stop_with(self, kinds):
        with echo_host("--stop-timeout", "5") as h:
            clients = []
            readers = []
            for kind in kinds:
                s = h.connect(timeout=10)
                rd = Reader(s)
                clients.append(s)
                if kind in ("done", "kept-alive"):
                    s.sendall(b"GET /kept HTTP/1.1\r\nHost: a\r\n\r\n")
                    self.assertEqual(rd.response().status, 200)
                    if kind == "done":
                        s.close()
                elif kind == "mid-request":
                    s.sendall(b"GET /never-ends HTTP/1.1\r\nHost: a\r\n")
                elif kind == "mid-response":
                    s.sendall(b"GET /drip?300 HTTP/1.1\r\nHost: a\r\n\r\n")
                    while b"first " not in rd.buf:
                        rd._fill()
                    got = []
                    # Reads the rest and closes when the host ends the connection.
                    t = threading.Thread(target=lambda rd=rd, got=got: (
                        got.append(rd.response().body), rd.closed(10), rd.sock.close()))
                    t.start()
                    readers.append((t, got))
            self.assertEqual(h.stop(), 0, "\n".join(h.err))
            for t, got in readers:
                t.join(10)
                self.assertEqual(got, [b"first second"])
            for s in clients:
                s.close()
        # Leaving the block fails the test on a sanitizer report.

    def test_stop_lets_uploads_in_flight_finish(self):
        # Counted uploads reach the extension while their body comes; chunked
        # ones are gathered by the host first, so at the signal they are still
        # being read. Both finish with their whole answer; a new client is
        # refused from the signal on.
        size, rate = 512 * 1024, 256 * 1024  # 2 s each
        with echo_host("--stop-timeout", "20", "--threads", "4") as h:
            uploads = []
            for i in range(16):
                chunked = i % 2 == 1
                head = b"POST /echo HTTP/1.1\r\nHost: a\r\n" + (
                    b"Transfer-Encoding: chunked\r\n\r\n" if chunked
                    else b"Content-Length: %d\r\n\r\n" % size)
                uploads.append(Upload(h.port, head, os.urandom(size), rate=rate, chunked=chunked,
                                      half_close=False))
            runner = threading.Thread(target=run_all, args=(uploads,))
            runner.start()
            time.sleep(0.7)
            start = time.monotonic()
            h.proc.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            with self.assertRaises(ConnectionRefusedError):
                h.connect(timeout=1)
            runner.join(30)
            self.assertEqual(h.proc.wait(20), 0)
            self.assertLess(time.monotonic() - start, 10)
            for i, u in enumerate(uploads):
                with self.subTest(upload=i, chunked=u.chunked):
                    self.assertIsNotNone(u.result, "no result")
                    error, answer, end = u.result
                    self.assertIsNone(error, "the body's send failed")
                    head, _, body = answer.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 "), answer[:200])
                    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                    self.assertIsNotNone(length, head)
                    self.assertEqual(len(body), int(length.group(1)))
                    self.assertEqual(bytes.fromhex(parse_echo(body)["body_hex"]), u.body)

    def test_stop_waits_no_longer_than_its_time_out(self):
        with echo_host("--stop-timeout", "0.3") as h:
            s, rd = send_raw(h, b"GET /sleep?20000 HTTP/1.1\r\nHost: a\r\n\r\n")
            time.sleep(0.2)
            start = time.monotonic()
            h.proc.send_signal(2)
            self.assertEqual(h.proc.wait(10), 0)
            self.assertLess(time.monotonic() - start, 5)
            s.close()


def tls_client(cafile, version=None, alpn=None):
    """A client context that trusts cafile; version pins one TLS version."""
    ctx = ssl.create_default_context(cafile=cafile)
    if version is not None:
        if version < ssl.TLSVersion.TLSv1_2:
            # Our own OpenSSL would not even offer it otherwise.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ctx.maximum_version = version
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    return ctx


def read_until_closed(sock, timeout=5):
    """Every byte until the peer closes; raises on a TLS close without close_notify
    when the socket was wrapped with suppress_ragged_eofs=False."""
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Tls(unittest.TestCase):
    """HTTPS on --listen-tls beside plain HTTP on --listen, with the echo extension."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.tmp.name, "server")
        cls.h = echo_host("--listen-tls", "127.0.0.1:0", "--tls-cert", cls.cert, "--tls-key", cls.key,
                          "--tls-handshake-timeout", "1", "--idle-timeout", "3", "--write-timeout", "2",
                          "--status-listen", "0")
        cls.ctx = tls_client(cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()
        cls.tmp.cleanup()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.h.tls_port, path)

    def test_curl_over_https(self):
        # Three requests on one connection, HTTP/1.0 too, and uploads counted and chunked.
        r = subprocess.run(["curl", "-sS", "--cacert", self.cert, "-o", "/dev/null", "-o", "/dev/null",
                            "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
                            self.url("/a"), self.url("/b"), self.url("/c")],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n")[:3], ["200 1", "200 0", "200 0"])
        r = subprocess.run(["curl", "-sS", "--http1.0", "--cacert", self.cert, self.url("/old?x=1")],
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        e = parse_echo(r.stdout)
        self.assertEqual((e["SERVER_PROTOCOL"], e["QUERY_STRING"], e["HTTPS"]), ("HTTP/1.0", "x=1", "on"))
        with tempfile.NamedTemporaryFile() as f:
            body = os.urandom(1024 * 1024)
            f.write(body)
            f.flush()
            for name, extra in (("counted", []), ("chunked", ["-H", "Transfer-Encoding: chunked"])):
                with self.subTest(name):
                    r = subprocess.run(["curl", "-sS", "--cacert", self.cert, "--data-binary", "@" + f.name,
                                        *extra, self.url("/echo")], capture_output=True, timeout=20)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(bytes.fromhex(parse_echo(r.stdout)["body_hex"]), body)
        # The access log has HTTPS requests as it has plain ones.
        lines = self.h.wait_access_lines(1)
        self.assertTrue(any('"GET /old?x=1 HTTP/1.0" 200 ' in l and '"curl/' in l for l in lines), lines)

    def test_http_client_keeps_one_connection(self):
        c = http.client.HTTPSConnection("127.0.0.1", self.h.tls_port, timeout=10, context=self.ctx)
        ports = set()
        for i in range(20):
            body = os.urandom(i * 5000)
            c.request("POST", "/echo?n=%d" % i, body=body, headers={"Connection": "Keep-Alive"})
            r = c.getresponse()
            e = parse_echo(r.read())
            self.assertEqual(r.status, 200)
            self.assertEqual(bytes.fromhex(e["body_hex"]), body)
            ports.add(e["REMOTE_PORT"])
        self.assertEqual(ports, {str(c.sock.getsockname()[1])})
        c.close()

    def test_tls_12_and_13_are_served_and_older_versions_refused(self):
        rows = [("TLS 1.1", ssl.TLSVersion.TLSv1_1, None),
                ("TLS 1.2", ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
                ("TLS 1.3", ssl.TLSVersion.TLSv1_3, "TLSv1.3")]
        for name, version, served in rows:
            with self.subTest(name), warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx = tls_client(self.cert, version)
                if served is None:
                    with self.assertRaises(ssl.SSLError) as caught:
                        self.h.connect_tls(ctx)
                    # Refused by the server, not by our own client.
                    self.assertIn("alert protocol version", str(caught.exception))
                    continue
                s = self.h.connect_tls(ctx)
                self.assertEqual(s.version(), served)
                s.sendall(b"GET /v HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(Reader(s).response().status, 200)
                s.close()

    def test_alpn_chooses_h2_then_http_1_1(self):
        rows = [("h2 and http/1.1 offered", ["h2", "http/1.1"], "h2"),
                ("http/1.1 and h2 offered", ["http/1.1", "h2"], "h2"),
                ("http/1.0 and http/1.1 offered", ["http/1.0", "http/1.1"], "http/1.1"),
                ("only http/1.0, as curl --http1.0 offers", ["http/1.0"], "http/1.0"),
                ("nothing offered", None, None),
                ("only h2", ["h2"], "h2"),
                ("only a protocol not served", ["spdy/3.1"], "refused")]
        for name, offered, chosen in rows:
            with self.subTest(name):
                ctx = tls_client(self.cert, alpn=offered)
                if chosen == "refused":
                    with self.assertRaises(ssl.SSLError) as caught:
                        self.h.connect_tls(ctx)
                    self.assertIn("no application protocol", str(caught.exception))
                    continue
                s = self.h.connect_tls(ctx)
                self.assertEqual(s.selected_alpn_protocol(), chosen)
                if chosen == "h2":
                    # The server's connection preface is a SETTINGS frame (type 4, stream 0).
                    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
                    head = b""
                    while len(head) < 9:
                        chunk = s.recv(9 - len(head))
                        self.assertTrue(chunk)
                        head += chunk
                    self.assertEqual(head[3], 4)
                    self.assertEqual(int.from_bytes(head[5:9], "big"), 0)
                else:
                    s.sendall(b"GET /alpn HTTP/1.1\r\nHost: a\r\n\r\n")
                    self.assertEqual(Reader(s).response().status, 200)
                s.close()

    def test_server_variables_tell_https(self):
        request = b"GET /vars?q=1 HTTP/1.1\r\nHost: front.test\r\nUser-Agent: probe/1\r\n\r\n"
        s = self.h.connect_tls(self.ctx)
        s.sendall(request)
        secure = parse_echo(Reader(s).response().body)
        cipher_bits = s.cipher()[2]
        s.close()
        s, rd = send_raw(self.h, request)
        plain = parse_echo(rd.response().body)
        s.close()
        self.assertEqual({k: secure[k] for k in ("HTTPS", "SERVER_PORT_SECURE", "HTTPS_KEYSIZE",
                                                 "HTTPS_SECRETKEYSIZE", "SERVER_PORT")},
                         {"HTTPS": "on", "SERVER_PORT_SECURE": "1", "HTTPS_KEYSIZE": str(cipher_bits),
                          "HTTPS_SECRETKEYSIZE": "2048", "SERVER_PORT": str(self.h.tls_port)})
        self.assertEqual({k: plain[k] for k in ("HTTPS", "SERVER_PORT_SECURE", "HTTPS_KEYSIZE",
                                                "HTTPS_SECRETKEYSIZE")},
                         {"HTTPS": "off", "SERVER_PORT_SECURE": "0", "HTTPS_KEYSIZE": "",
                          "HTTPS_SECRETKEYSIZE": ""})
        # Everything else the same either way.
        differ = {"HTTPS", "SERVER_PORT_SECURE", "HTTPS_KEYSIZE", "HTTPS_SECRETKEYSIZE", "SERVER_PORT",
                  "REMOTE_PORT"}
        self.assertEqual({k: v for k, v in secure.items() if k not in differ},
                         {k: v for k, v in plain.items() if k not in differ})

    def test_server_key_size_is_the_keys(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_certificate(tmp, "ec", kind="ec")
            with echo_host("--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key,
                           "--access-log", "") as h:
                s = h.connect_tls(tls_client(cert))
                s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(parse_echo(Reader(s).response().body)["HTTPS_SECRETKEYSIZE"], "256")
                s.close()

    def test_plain_http_on_the_tls_port_is_told_so(self):
        s = socket.create_connection(("127.0.0.1", self.h.tls_port), timeout=5)
        s.sendall(b"GET /plain HTTP/1.1\r\nHost: a\r\n\r\n")
        rd = Reader(s)
        r = rd.response()
        self.assertEqual((r.status, r.header("connection")), (400, "close"))
        self.assertEqual(r.body, b"400 Bad Request: a plain HTTP request was sent to the HTTPS port\n")
        self.assertTrue(rd.closed())
        s.close()
        r = subprocess.run(["curl", "-sS", "http://127.0.0.1:%d/" % self.h.tls_port],
                           capture_output=True, text=True, timeout=20)
        self.assertIn("plain HTTP request was sent to the HTTPS port", r.stdout)
        lines = self.h.wait_access_lines(1)
        self.assertTrue(any('"GET /plain HTTP/1.1" 400 ' in l for l in lines), lines)

    def test_a_stalled_handshake_is_dropped_at_the_time_out_while_others_are_served(self):
        before = self.h.metrics()
        # Silent; half a record header; a whole ClientHello and then nothing.
        outgoing = ssl.MemoryBIO()
        hello = self.ctx.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
        with self.assertRaises(ssl.SSLWantReadError):
            hello.do_handshake()
        stallers = []
        for data in (b"", b"\x16\x03\x01", outgoing.read()):
            s = socket.create_connection(("127.0.0.1", self.h.tls_port), timeout=5)
            s.sendall(data)
            stallers.append(s)
        start = time.monotonic()
        served = 0
        while time.monotonic() - start < 0.7:
            c = http.client.HTTPSConnection("127.0.0.1", self.h.tls_port, timeout=2, context=self.ctx)
            c.request("GET", "/meanwhile")
            self.assertEqual(c.getresponse().status, 200)
            c.close()
            served += 1
        self.assertGreater(served, 3)
        for s in stallers:
            s.settimeout(4)
            try:
                while s.recv(65536):
                    pass  # the server's part of the handshake, then the close
            except ConnectionResetError:
                pass
            # The time-out is 1 s from the connect.
            self.assertGreater(time.monotonic() - start, 0.8)
            s.close()
        self.assertLess(time.monotonic() - start, 3.5)
        after = self.h.metrics()
        key = 'isapi_host_rejected_connections_total{cause="tls_handshake"}'
        self.assertEqual(after[key] - before[key], 3)

    def test_closes_send_close_notify_and_a_stuck_client_is_dropped(self):
        # A close that the client would take for a truncation raises SSLEOFError.
        rows = [("Connection: close", b"GET /c HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
                ("idle time-out", b"GET /c HTTP/1.1\r\nHost: a\r\n\r\n")]
        for name, request in rows:
            with self.subTest(name):
                raw = socket.create_connection(("127.0.0.1", self.h.tls_port), timeout=5)
                s = self.ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
                s.sendall(request)
                data = read_until_closed(s, timeout=6)
                self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data[:100])
                s.close()
        # A client that asks for 5 MiB and reads none holds its connection no
        # longer than the write time-out (2 s).
        s = self.h.connect_tls(self.ctx)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /flood?5 HTTP/1.1\r\nHost: a\r\n\r\n")
        time.sleep(0.3)
        open_key = 'isapi_host_connections{state="open"}'
        self.assertGreaterEqual(self.h.metrics()[open_key], 1)
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline and self.h.metrics()[open_key] > 0:
            time.sleep(0.1)
        self.assertEqual(self.h.metrics()[open_key], 0)
        s.close()


class TlsReload(unittest.TestCase):
    def test_sighup_reloads_the_certificate_and_keeps_the_old_one_when_the_new_is_broken(self):
        with tempfile.TemporaryDirectory() as tmp:
            made = {name: make_certificate(tmp, name, common_name=name)
                    for name in ("first", "second", "third")}
            cert, key = os.path.join(tmp, "live.crt"), os.path.join(tmp, "live.key")
            cafile = os.path.join(tmp, "all.crt")
            with open(cafile, "w") as f:
                for name in made:
                    f.write(open(made[name][0]).read())
            ctx = tls_client(cafile)

            def put(name, cert_from=None, key_from=None):
                shutil.copy(cert_from or made[name][0], cert)
                shutil.copy(key_from or made[name][1], key)

            def served_by():
                s = self.h.connect_tls(ctx)
                name = dict(x[0] for x in s.getpeercert()["subject"])["commonName"]
                s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(Reader(s).response().status, 200)
                s.close()
                return name

            def reload(stream, words):
                lines = self.h.out if stream == "out" else self.h.err
                count = len([l for l in lines if words in l])
                self.h.proc.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and len([l for l in lines if words in l]) == count:
                    time.sleep(0.01)
                self.assertGreater(len([l for l in lines if words in l]), count, "no %r" % words)

            put("first")
            with echo_host("--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key) as h:
                self.h = h
                kept = h.connect_tls(ctx)
                self.assertEqual(served_by(), "first")
                put("second")
                reload("out", "reloaded the TLS certificate")
                self.assertEqual(served_by(), "second")
                # A connection made before goes on with what it began with.
                kept.sendall(b"GET /kept HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(Reader(kept).response().status, 200)
                self.assertEqual(dict(x[0] for x in kept.getpeercert()["subject"])["commonName"], "first")
                kept.close()
                broken = os.path.join(tmp, "broken.pem")
                with open(broken, "w") as f:
                    f.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
                rows = [("certificate not PEM", dict(cert_from=broken), "cannot read the certificate"),
                        ("key of another certificate", dict(key_from=made["first"][1]), "does not belong"),
                        ("key file missing", None, "cannot read the key")]
                for name, files, words in rows:
                    with self.subTest(name):
                        if files is None:
                            put("third")
                            os.unlink(key)
                        else:
                            put("third", **files)
                        reload("err", words)
                        self.assertTrue(h.find("still get the old one", "err"))
                        self.assertEqual(served_by(), "second")
                put("third")
                reload("out", "reloaded the TLS certificate")
                self.assertEqual(served_by(), "third")
                self.assertEqual(h.stop(), 0)

    def test_start_up_refuses_tls_settings_it_cannot_use(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_certificate(tmp, "server")
            other_cert, _ = make_certificate(tmp, "other")
            locked = os.path.join(tmp, "locked.key")
            subprocess.run(["openssl", "pkey", "-in", key, "-out", locked, "-aes256", "-passout", "pass:x"],
                           check=True, capture_output=True)
            tls = ["--listen-tls", "127.0.0.1:0"]
            rows = [("no certificate", tls + ["--tls-key", key], 2, "--listen-tls needs --tls-cert"),
                    ("no key", tls + ["--tls-cert", cert], 2, "--listen-tls needs"),
                    ("certificate without a TLS listener", ["--tls-cert", cert, "--tls-key", key], 2,
                     "not given"),
                    ("missing certificate", tls + ["--tls-cert", tmp + "/none", "--tls-key", key], 1,
                     "cannot read the certificate " + tmp + "/none"),
                    ("key of another certificate", tls + ["--tls-cert", other_cert, "--tls-key", key], 1,
                     "does not belong"),
                    # Refused at once, not asked for on a terminal.
                    ("key with a pass phrase", tls + ["--tls-cert", cert, "--tls-key", locked], 1,
                     "cannot read the key"),
                    ("bad TLS address", ["--listen-tls", "nowhere", "--tls-cert", cert, "--tls-key", key], 2,
                     "--listen-tls wants ADDR:PORT")]
            for name, flags, code, words in rows:
                with self.subTest(name):
                    r = subprocess.run([ARGS.host, "--listen", "127.0.0.1:0", "--extension", ARGS.echo, *flags],
                                       capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(words, r.stderr)

    def test_only_tls_and_several_listeners(self):
        # --listen-tls alone serves no plain port; --listen repeats.
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_certificate(tmp, "server")
            r = subprocess.Popen([ARGS.host, "--listen-tls", "127.0.0.1:0", "--listen-tls", "127.0.0.1:0",
                                  "--tls-cert", cert, "--tls-key", key, "--extension", ARGS.echo],
                                 stdout=subprocess.PIPE, text=True)
            lines = []
            while not any(l.startswith("isapi-host: extension") for l in lines):
                lines.append(r.stdout.readline())
            r.terminate()
            r.wait(10)
            listening = [l for l in lines if "listening on" in l]
            self.assertEqual(len(listening), 2, lines)
            self.assertTrue(all("https://127.0.0.1:" in l for l in listening), lines)
        with echo_host("--listen", "127.0.0.1:0") as h:
            ports = [int(h.find(r"listening on http://127\.0\.0\.1:(\d+)/").group(1))]
            ports += [int(m) for l in h.out for m in re.findall(r"listening on http://127\.0\.0\.1:(\d+)/", l)]
            ports = sorted(set(ports))
            self.assertEqual(len(ports), 2)
            for port in ports:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/p")
                self.assertEqual(c.getresponse().status, 200)
                c.close()


def scrape_raw(port, request):
    head, _, body = exchange(port, request).partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


class Status(unittest.TestCase):
    """The status page on --status-listen: what it serves, and its figures
    against what a load sent."""

    def test_page_is_off_by_default_and_answers_only_get_metrics(self):
        with echo_host() as h:
            self.assertIsNone(h.status_port)
            self.assertIsNone(h.find("status page"))
        # A port alone listens on loopback.
        with echo_host("--status-listen", "0") as h:
            self.assertIsNotNone(h.status_port)
            head, body = scrape_raw(h.status_port, b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertIn("HTTP/1.1 200 OK", head)
            self.assertIn("Content-Type: text/plain; version=0.0.4", head)
            self.assertIn("Connection: close", head)
            self.assertIn(b"# TYPE isapi_host_requests_total counter\n", body)
            length = int(re.search(r"Content-Length: (\d+)", head).group(1))
            self.assertEqual(length, len(body))
            head, body = scrape_raw(h.status_port, b"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertIn("HTTP/1.1 200 OK", head)
            self.assertEqual(body, b"")
            rows = [(b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "405"),
                    (b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "404"),
                    (b"GET /metrics?x HTTP/1.1\r\nHost: a\r\n\r\n", "404")]
            for request, status in rows:
                with self.subTest(request=request):
                    head, _ = scrape_raw(h.status_port, request)
                    self.assertTrue(head.startswith("HTTP/1.1 " + status), head)
            # A scraper that says nothing is cut off; the page is still served.
            s = socket.create_connection(("127.0.0.1", h.status_port), timeout=10)
            self.assertEqual(s.recv(10), b"")  # closed at the status page's time-out
            s.close()
            self.assertIn('isapi_host_connections{state="open"}', "".join(h.metrics()))
        r = subprocess.run([ARGS.host, "--status-listen", "nowhere:x", "--extension", ARGS.echo],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--status-listen wants [ADDR:]PORT", r.stderr)

    def test_counts_match_what_the_load_sent(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_certificate(tmp, "server")
            ctx = tls_client(cert)
            with echo_host("--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key,
                           "--status-listen", "127.0.0.1:0", "--threads", "8", "--access-log", "") as h:
                before = h.metrics()
                # Each client keeps one connection, plain or TLS, and sends every kind in turn.
                kinds = [(b"GET /ok HTTP/1.1\r\nHost: a\r\n\r\n", 200),
                         (b"GET /error-status?404 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404),
                         (b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3000\r\n\r\n" + b"p" * 3000, 200),
                         (b"GET /sleep?30 HTTP/1.1\r\nHost: a\r\n\r\n", 200)]
                clients, rounds = 8, 15
                totals = {"sent": 0, "received": 0, "2xx": 0, "4xx": 0, "sleeps": 0}
                lock = threading.Lock()
                errors = []

                def client(n):
                    try:
                        sent = received = 0
                        counts = {"2xx": 0, "4xx": 0, "sleeps": 0}
                        for i in range(rounds):
                            s = h.connect_tls(ctx) if n % 2 else h.connect()
                            rd = Reader(s)
                            for request, status in kinds:
                                s.sendall(request)
                                sent += len(request)
                                r = rd.response()
                                received += len(r.raw_head) + 4 + len(r.body)
                                self.assertEqual(r.status, status)
                                counts["2xx" if status == 200 else "4xx"] += 1
                                counts["sleeps"] += b"/sleep" in request
                                if status == 404:
                                    break  # the host closed it; a new one for the rest
                            s.close()
                            s = h.connect_tls(ctx) if n % 2 else h.connect()
                            rd = Reader(s)
                            for request, status in kinds[2:]:
                                s.sendall(request)
                                sent += len(request)
                                r = rd.response()
                                received += len(r.raw_head) + 4 + len(r.body)
                                counts["2xx"] += 1
                                counts["sleeps"] += b"/sleep" in request
                            s.close()
                        with lock:
                            totals["sent"] += sent
                            totals["received"] += received
                            for k, v in counts.items():
                                totals[k] += v
                    except Exception as e:  # noqa: BLE001 - reported below
                        errors.append(repr(e))

                threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
                for t in threads:
                    t.start()
                # Scrapes during the load: counters never go back, gauges stay in bounds.
                scrapes = []
                while any(t.is_alive() for t in threads):
                    scrapes.append(h.metrics())
                    time.sleep(0.02)
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                self.assertGreater(len(scrapes), 3, "the load ended before a scrape")
                counters = [k for k in before if k.endswith("_total") or "_seconds_" in k]
                for earlier, later in zip(scrapes, scrapes[1:]):
                    for k in counters:
                        self.assertLessEqual(earlier[k], later[k], k)
                for m in scrapes:
                    self.assertLessEqual(m["isapi_host_extension_calls_in_flight"], 8)
                    # A client's closed connection may not have left yet as its next one comes.
                    self.assertLessEqual(m['isapi_host_connections{state="open"}'], 2 * clients)
                self.assertTrue(any(m["isapi_host_extension_calls_in_flight"] > 0 for m in scrapes))

                # Once the clients closed, the counts are exactly what they sent and got.
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and h.metrics()['isapi_host_connections{state="open"}'] > 0:
                    time.sleep(0.02)
                after = h.metrics()

                def delta(k):
                    return after[k] - before[k]

                calls = totals["2xx"] + totals["4xx"]
                self.assertEqual(delta('isapi_host_requests_total{class="2xx"}'), totals["2xx"])
                self.assertEqual(delta('isapi_host_requests_total{class="4xx"}'), totals["4xx"])
                self.assertEqual(delta('isapi_host_requests_total{class="5xx"}'), 0)
                self.assertEqual(delta("isapi_host_received_bytes_total"), totals["sent"])
                self.assertEqual(delta("isapi_host_sent_bytes_total"), totals["received"])
                self.assertEqual(delta("isapi_host_extension_call_seconds_count"), calls)
                self.assertEqual(delta('isapi_host_extension_call_seconds_bucket{le="+Inf"}'), calls)
                # Each sleep took 30 ms or more.
                self.assertLessEqual(delta('isapi_host_extension_call_seconds_bucket{le="0.025"}'),
                                     calls - totals["sleeps"])
                self.assertGreaterEqual(delta("isapi_host_extension_call_seconds_sum"), 0.03 * totals["sleeps"])
                self.assertEqual(after['isapi_host_connections{state="open"}'], 0)
                self.assertEqual(after["isapi_host_queue_depth"], 0)
                self.assertEqual(after['isapi_host_workers{state="busy"}'], 0)
                self.assertGreaterEqual(after['isapi_host_workers{state="idle"}'], 8)

                # Connections that wait for a request count as open and idle.
                held = [h.connect() for _ in range(3)] + [h.connect_tls(ctx) for _ in range(2)]
                busy = h.connect()
                busy.sendall(b"GET /sleep?1500 HTTP/1.1\r\nHost: a\r\n\r\n")
                time.sleep(0.3)
                m = h.metrics()
                self.assertEqual(m['isapi_host_connections{state="open"}'], 6)
                self.assertEqual(m['isapi_host_connections{state="idle"}'], 5)
                self.assertEqual(m["isapi_host_extension_calls_in_flight"], 1)
                self.assertEqual(m['isapi_host_workers{state="busy"}'], 1)
                for s in held + [busy]:
                    s.close()

    def test_rejected_connections_by_cause(self):
        def limit_of_one_busy(h):
            s = h.connect()
            s.sendall(b"GET /slow HTTP/1.1\r\nHost: a\r\n")  # begun, so it keeps its place
            time.sleep(0.1)
            new, rd = send_raw(h, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(rd.response().status, 503)
            return [s, new]

        def limit_of_one_idle(h):
            s = h.connect()
            time.sleep(0.1)
            new, rd = send_raw(h, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(rd.response().status, 200)
            self.assertTrue(Reader(s).closed())
            return [s, new]

        def queue_full(h):
            running, rd1 = send_raw(h, b"GET /sleep?600 HTTP/1.1\r\nHost: a\r\n\r\n")
            time.sleep(0.1)
            queued, rd2 = send_raw(h, b"GET /sleep?1 HTTP/1.1\r\nHost: a\r\n\r\n")
            time.sleep(0.1)
            refused, rd = send_raw(h, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(rd.response().status, 503)
            self.assertEqual((rd1.response().status, rd2.response().status), (200, 200))
            return [running, queued, refused]

        def bad_handshake(h):
            s = socket.create_connection(("127.0.0.1", h.tls_port), timeout=5)
            # A handshake record whose ClientHello is one byte long.
            s.sendall(b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00")
            self.assertTrue(read_until_closed(s).startswith(b"\x15"))  # an alert, then the close
            return [s]

        def silent_tls_gives_way(h):
            s = socket.create_connection(("127.0.0.1", h.tls_port), timeout=5)
            time.sleep(0.1)
            new, rd = send_raw(h, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(rd.response().status, 200)
            self.assertEqual(read_until_closed(s), b"")  # long before the handshake time-out
            return [s, new]

        tls = ["--listen-tls", "127.0.0.1:0", "--tls-cert", "CERT", "--tls-key", "KEY"]
        rows = [("connection_limit", "connection_limit", ["--max-connections", "1"], limit_of_one_busy),
                ("evicted_idle", "evicted_idle", ["--max-connections", "1"], limit_of_one_idle),
                ("a TLS client silent since its connect gives way", "evicted_idle",
                 tls + ["--max-connections", "1"], silent_tls_gives_way),
                ("queue_full", "queue_full", ["--threads", "1", "--max-threads", "1", "--queue", "1"], queue_full),
                ("tls_handshake", "tls_handshake", tls, bad_handshake)]
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_certificate(tmp, "server")
            for name, cause, flags, provoke in rows:
                with self.subTest(name):
                    flags = [{"CERT": cert, "KEY": key}.get(f, f) for f in flags]
                    with echo_host("--status-listen", "0", *flags) as h:
                        for s in provoke(h):
                            s.close()
                        m = h.metrics()
                        for other in ("connection_limit", "evicted_idle", "queue_full", "tls_handshake"):
                            key_name = 'isapi_host_rejected_connections_total{cause="%s"}' % other
                            self.assertEqual(m[key_name], 1 if other == cause else 0, other)


def failures(h, cause):
    """isapi_host_failures_total of the cause on the host's status page."""
    _, body = scrape_raw(h.status_port, b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
    m = re.search(r'^isapi_host_failures_total\{cause="%s"\} (\d+)$' % cause,
                  body.decode(), re.M)
    return int(m.group(1)) if m else None


def read_text(path):
    with open(path) as f:
        return f.read()


def wait_for(predicate, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


class ErrorLog(unittest.TestCase):
    """Faults the host meets, each told in the error log with its errno text
    and counted on the status page."""
    # "2024-05-01T12:00:00.250Z isapi-host: CAUSE: "
    STAMP = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z isapi-host: "

    def log_line(self, path, pattern):
        def find():
            if not os.path.exists(path):
                return None
            return re.search(self.STAMP + pattern, read_text(path), re.M)
        return wait_for(find)

    def test_a_full_temporary_folder_is_told_with_enospc(self):
        # A 1 MiB tmpfs of a mount namespace of its own as the temporary
        # folder: a 3 MiB upload that must go to a file finds it full.
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        with tempfile.TemporaryDirectory() as tmp:
            spill = os.path.join(tmp, "spill")
            os.mkdir(spill)
            log = os.path.join(tmp, "error.log")
            mount = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"', spill)
            with echo_host("--temp-dir", spill, "--body-memory", "0", "--access-log", "",
                           "--error-log", log, "--status-listen", "127.0.0.1:0",
                           prefix=mount) as h:
                body = b"z" * (3 << 20)
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                c.request("POST", "/echo", body=iter([body[i:i + 65536] for i in range(0, len(body), 65536)]),
                          headers={"Transfer-Encoding": "chunked"}, encode_chunked=True)
                r = c.getresponse()
                r.read()
                c.close()
                self.assertEqual(r.status, 500)
                self.assertIsNotNone(self.log_line(
                    log, r"spill_full: cannot write a temporary file in %s: No space left on "
                         r"device \(ENOSPC\)$" % re.escape(spill)))
                self.assertGreaterEqual(failures(h, "spill_full"), 1)
                self.assertEqual(failures(h, "spill_file"), 0)
                # Room again once that body is gone: a small request is served.
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                c.request("GET", "/after")
                self.assertEqual(c.getresponse().status, 200)
                c.close()
                self.assertEqual(h.stop(), 0)

    def test_the_descriptor_limit_at_accept_is_told_folded_and_passes(self):
        # Few descriptors: connections held open use them up, the next accept
        # fails with EMFILE, over and over while they stay; once they close
        # the client waiting in the backlog is served.
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "error.log")
            with echo_host("--io-threads", "1", "--access-log", "", "--error-log", log,
                           "--status-listen", "127.0.0.1:0",
                           prefix=("prlimit", "--nofile=64")) as h:
                if sanitized(h.proc.pid):
                    # The sanitizers' own checks open descriptors (a pipe to probe
                    # memory): with none left they report objects as invalid.
                    self.skipTest("a sanitizer build cannot run out of descriptors cleanly")
                held = []
                for _ in range(80):
                    held.append(socket.create_connection(("127.0.0.1", h.port), timeout=5))
                line = self.log_line(log, r"descriptor_limit: cannot accept a connection on "
                                          r"127\.0\.0\.1:%d: Too many open files \(EMFILE\)$" % h.port)
                self.assertIsNotNone(line)
                # The retries meanwhile (every 50 ms) fold: a line a second at most.
                time.sleep(1.5)
                for s in held[:40]:
                    s.close()
                lines = [l for l in read_text(log).splitlines() if "descriptor_limit:" in l]
                self.assertLessEqual(len(lines), 3, lines)
                self.assertGreater(wait_for(lambda: failures(h, "descriptor_limit")), len(lines))
                self.assertTrue(wait_for(lambda: "more like it since the last line" in read_text(log)),
                                read_text(log))
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=10)
                c.request("GET", "/after")
                self.assertEqual(c.getresponse().status, 200)
                c.close()
                for s in held[40:]:
                    s.close()
                self.assertEqual(h.stop(), 0)

    def test_an_error_log_that_cannot_be_opened_stops_the_start(self):
        r = subprocess.run([ARGS.host, "--listen", "127.0.0.1:0", "--extension", ARGS.echo,
                            "--error-log", "/nonexistent/folder/error.log"],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot open error log /nonexistent/folder/error.log (No such file",
                      r.stderr)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("host", "echo", "refuse", "noterm", "fixed"):
        p.add_argument("--" + name, required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
