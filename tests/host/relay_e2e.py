#!/usr/bin/env python3
"""End-to-end tests of isapi-host with the real module in front of back ends we
did not write (Python's http.server, nginx) and real clients (curl, wrk, many
concurrent keep-alive clients, ApacheBench). Every back end listens on 127.0.0.1:8080.
  relay_e2e.py --host BIN --module SO --logs DIR --work DIR [--presentation raw|windows] GROUP
The presentation is the host's (see isapi-host --presentation): windows hands the
module decoded paths and chunked uploads of unknown length, as the Windows web
server does.
"""
import argparse
import gzip
import hashlib
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import (Host, Reader, exchange, make_certificate, port_is_free,  # noqa: E402
                      wait_port)

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
BACKEND = os.path.join(HERE, "..", "support", "backend.py")


def make_site(root):
    os.makedirs(os.path.join(root, "dir"), exist_ok=True)
    files = {"index.html": b"<html><body>hello through the relay</body></html>\n",
             "big.bin": os.urandom(1024 * 1024),
             "text.txt": b"".join(b"line %06d of a compressible text\n" % i for i in range(4000))}
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    return files


def vm_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return any(name in f.read() for name in ("libasan", "libtsan"))


def require_free_8080():
    if not port_is_free(8080):
        raise RuntimeError("port 127.0.0.1:8080 is taken by another program; these tests need it "
                           "for their back end")


def curl(*args, timeout=20):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args],
                          capture_output=True, timeout=timeout + 5)


class RelayCase(unittest.TestCase):
    backend = None

    @classmethod
    def setUpClass(cls):
        require_free_8080()
        cls.work = os.path.abspath(os.path.join(ARGS.work, cls.__name__))
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.site = make_site(os.path.join(cls.work, "site"))
        os.makedirs(ARGS.logs, exist_ok=True)
        cls.start_backend()
        if not wait_port(8080) or cls.proc.poll() is not None:
            raise RuntimeError("the back end did not start on 127.0.0.1:8080")
        cls.cert, key = make_certificate(cls.work, "server")
        cls.h = Host(ARGS.host, ARGS.module, "--access-log", os.path.join(cls.work, "access.log"),
                     "--listen-tls", "127.0.0.1:0", "--tls-cert", cls.cert, "--tls-key", key,
                     "--presentation", ARGS.presentation)
        cls.url = "http://127.0.0.1:%d" % cls.h.port
        cls.tls_url = "https://127.0.0.1:%d" % cls.h.tls_port

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()
        cls.stop_backend()


def windows():
    return ARGS.presentation == "windows"


def check_targets(case, rows):
    """Each row: the target the client sends, and what the back end gets in the
    raw and in the windows presentation (which decodes the path first)."""
    for target, raw, decoded in rows:
        with case.subTest(target):
            c = http.client.HTTPConnection("127.0.0.1", case.h.port, timeout=10)
            c.request("GET", target)
            r = c.getresponse()
            r.read()
            c.close()
            case.assertEqual(r.getheader("X-Request-Target"), decoded if windows() else raw)


class PythonBackend(RelayCase):
    @classmethod
    def start_backend(cls):
        cls.proc = subprocess.Popen([sys.executable, BACKEND, "echo",
                                     os.path.join(cls.work, "site")], stdout=subprocess.PIPE)

    @classmethod
    def stop_backend(cls):
        cls.proc.kill()
        cls.proc.wait()

    def test_get_with_query(self):
        r = curl(self.url + "/index.html?x=1&y=2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.site["index.html"])

    def test_post_of_1_mib_arrives_intact(self):
        body = os.urandom(1024 * 1024)
        for name, extra in (("counted", []), ("chunked upload", ["-H", "Transfer-Encoding: chunked"])):
            with self.subTest(name):
                r = subprocess.run(["curl", "-sS", "--data-binary", "@-", *extra, self.url + "/post"],
                                   input=body, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), "%d %s\n" % (len(body), hashlib.sha256(body).hexdigest()))

    def test_upload_of_unknown_length_arrives_intact(self):
        # curl -T - sends standard input chunked, not knowing its length. Handed
        # on with no length (windows), the relay sends it on chunked; as a
        # counted body (raw), with its length.
        body = os.urandom(4 * 1024 * 1024)
        head = os.path.join(self.work, "upload-head.txt")
        for url in (self.url, self.tls_url):
            with self.subTest(url):
                r = subprocess.run(["curl", "-sS", "--cacert", self.cert, "-D", head, "-T", "-",
                                    url + "/upload?x=1"], input=body, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), "%d %s\n" % (len(body), hashlib.sha256(body).hexdigest()))
                with open(head) as f:
                    framing = re.search(r"^x-body-framing: *(\S+)", f.read(), re.IGNORECASE | re.MULTILINE)
                self.assertEqual(framing and framing.group(1), "chunked" if windows() else "counted")

    def test_path_reaches_the_back_end_split_where_the_clients_did(self):
        # A decoded "?" or "#" goes on encoded again; other decoded bytes go on
        # decoded, as under the Windows server.
        check_targets(self, [
            ("/a%3Fb?x=1", "/a%3Fb?x=1", "/a%3Fb?x=1"),
            ("/a%23b%3f?x=%3F", "/a%23b%3f?x=%3F", "/a%23b%3F?x=%3F"),
            ("/a%2Fb?y=2", "/a%2Fb?y=2", "/a/b?y=2"),
            ("/100%25?y=2", "/100%25?y=2", "/100%?y=2"),
        ])

    def test_concurrent_chunked_uploads_stay_out_of_memory(self):
        # Chunked uploads at once: each must reach the back end whole (its
        # length and SHA-256 come back), while the host's peak memory grows by
        # far less than one of them. CORVANE_UPLOADS=COUNTxMIB sets the load
        # (32x60 for a run by hand).
        count, mib = (int(x) for x in os.environ.get("CORVANE_UPLOADS", "8x8").split("x"))
        pid = self.h.proc.pid
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # the peak starts again from here
        before = vm_kib(pid, "VmHWM")
        results = [None] * count

        def upload(index):
            seed = hashlib.sha256(b"upload %d" % index).digest()
            digest = hashlib.sha256()

            def pieces():
                block = seed * 2048  # 64 KiB
                for i in range(mib * 16):
                    piece = bytes([i & 255]) + block[1:]
                    digest.update(piece)
                    yield piece
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=120)
                c.request("POST", "/post", body=pieces(), headers={"Transfer-Encoding": "chunked"},
                          encode_chunked=True)
                r = c.getresponse()
                results[index] = (r.status, r.read().decode(), "%d %s\n" % (mib << 20, digest.hexdigest()))
                c.close()
            except Exception as e:  # noqa: BLE001 - every failure counts
                results[index] = (0, repr(e), "")

        start = time.monotonic()
        threads = [threading.Thread(target=upload, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        elapsed = time.monotonic() - start
        peak = vm_kib(pid, "VmHWM")
        print("\n%d chunked uploads of %d MiB in %.1f s: host peak RSS %.1f MiB (%.1f before)"
              % (count, mib, elapsed, peak / 1024, before / 1024), file=sys.stderr)
        for status, got, want in results:
            self.assertEqual((status, got), (200, want))
        if not sanitized(pid):  # a sanitizer's own memory would swamp the figure
            self.assertLess(peak - before, 24 * 1024)

    def test_back_end_framing_lines(self):
        # One kept connection: "5, 5" is 5 and ends at once; the back end's
        # "close" is not relayed on a connection that stays; a Content-Length
        # no one can read gets 502 at once and the connection ends.
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        for path in ("/framing/list", "/framing/close", "/framing/list"):
            with self.subTest(path):
                started = time.monotonic()
                c.request("GET", path)
                r = c.getresponse()
                self.assertEqual((r.status, r.read()), (200, b"hello"))
                self.assertLess(time.monotonic() - started, 2)
                self.assertIsNone(r.getheader("Connection"))
                self.assertFalse(r.will_close)
        started = time.monotonic()
        c.request("GET", "/framing/bad")
        r = c.getresponse()
        self.assertEqual(r.status, 502)
        r.read()
        self.assertLess(time.monotonic() - started, 2)
        self.assertTrue(r.will_close)
        c.close()

    def test_large_file_download(self):
        r = curl(self.url + "/big.bin")
        self.assertEqual(r.stdout, self.site["big.bin"])

    def test_over_https(self):
        # Downloads, an upload counted and chunked, on one kept connection each.
        r = curl("--cacert", self.cert, self.tls_url + "/big.bin", self.tls_url + "/index.html?x=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.site["big.bin"] + self.site["index.html"])
        body = os.urandom(1024 * 1024)
        for name, extra in (("counted", []), ("chunked upload", ["-H", "Transfer-Encoding: chunked"])):
            with self.subTest(name):
                r = subprocess.run(["curl", "-sS", "--cacert", self.cert, "--data-binary", "@-", *extra,
                                    self.tls_url + "/post"], input=body, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), "%d %s\n" % (len(body), hashlib.sha256(body).hexdigest()))
        ctx = ssl.create_default_context(cafile=self.cert)
        c = http.client.HTTPSConnection("127.0.0.1", self.h.tls_port, timeout=10, context=ctx)
        c.connect()
        sock = c.sock
        for i in range(50):
            c.request("GET", "/index.html?i=%d" % i, headers={"Connection": "keep-alive"})
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (200, self.site["index.html"]))
            self.assertIs(c.sock, sock, "request %d went on a new connection" % i)
        c.close()

    def test_a_body_that_pauses_is_relayed_as_it_comes(self):
        # The back end sends the first half, waits 0.6 s, then sends the rest:
        # the client must have the first half long before the rest.
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        start = time.monotonic()
        c.request("GET", "/stream")
        r = c.getresponse()
        first = b""
        while not first.endswith(b"first half; "):
            more = r.read1(100)
            if not more:
                break
            first += more
        first_at = time.monotonic() - start
        rest = r.read()
        rest_at = time.monotonic() - start
        c.close()
        self.assertEqual(first + rest, b"first half, still the first half; second half\n")
        self.assertLess(first_at, 0.3)
        self.assertGreater(rest_at, 0.5)


NGINX_CONF = """
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_timeout 60s;
    keepalive_requests 100000;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    types {{ text/html html; text/plain txt; application/octet-stream bin; }}
    server {{
        listen 127.0.0.1:8080;
        root {work}/site;
        gzip on;
        gzip_http_version 1.0;
        gzip_types text/plain;
        gzip_min_length 1;
        add_header X-Request-Target $request_uri always;
        location = /old {{ return 302 http://127.0.0.1:8080/index.html; }}
    }}
}}
"""


class NginxBackend(RelayCase):
    @classmethod
    def start_backend(cls):
        conf = os.path.join(cls.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(work=cls.work))
        cls.proc = subprocess.Popen(["nginx", "-p", cls.work, "-c", conf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    @classmethod
    def stop_backend(cls):
        if cls.proc.poll() is None:
            cls.proc.terminate()
            cls.proc.wait(10)

    def test_path_reaches_the_back_end_split_where_the_clients_did(self):
        check_targets(self, [("/a%3Fb?x=1", "/a%3Fb?x=1", "/a%3Fb?x=1"),
                             ("/a%2Fb?y=2", "/a%2Fb?y=2", "/a/b?y=2")])

    def clients(self):
        # HTTPS offers HTTP/2 first, which curl takes unless told otherwise.
        return ((self.url, "--http1.1"), (self.tls_url, "--http1.1"), (self.tls_url, "--http2"))

    def test_redirect_loses_the_back_end_port(self):
        for url, protocol in self.clients():
            with self.subTest(url=url, protocol=protocol):
                r = curl("--cacert", self.cert, protocol, "-D", "-", "-o", "/dev/null",
                         url + "/old")
                head = r.stdout.decode()
                self.assertIn("302", head.splitlines()[0])
                if protocol == "--http1.1":
                    self.assertIn("Location: http://127.0.0.1/index.html\r\n", head)
                else:
                    self.assertIn("location: http://127.0.0.1/index.html\r\n", head)

    def test_chunked_response(self):
        for url, protocol in self.clients():
            with self.subTest(url=url, protocol=protocol):
                r = curl("--cacert", self.cert, protocol, "-D", "-", "-H",
                         "Accept-Encoding: gzip", "-o", "/dev/null", url + "/text.txt")
                head = r.stdout.decode().lower()
                if protocol == "--http1.1":
                    self.assertIn("transfer-encoding: chunked", head)
                else:
                    # HTTP/2 has no chunked framing: the body goes as DATA frames.
                    self.assertTrue(head.startswith("http/2 200"), head)
                    self.assertNotIn("transfer-encoding", head)
                r = curl("--cacert", self.cert, protocol, "--compressed", url + "/text.txt")
                self.assertEqual(r.stdout, self.site["text.txt"])

    def test_kept_alive_client_reuses_its_connection(self):
        urls = [self.url + "/index.html?n=%d" % i for i in range(4)]
        r = subprocess.run(["curl", "-sv", "-H", "Connection: Keep-Alive", *urls],
                           capture_output=True, timeout=20)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(err.count("Re-using existing connection"), 3, err)
        self.assertIn("< Connection: Keep-Alive", err)
        self.assertEqual(r.stdout, self.site["index.html"] * 4)

    def test_head_and_304_are_answered_without_waiting(self):
        # nginx keeps its side open for 60 s: a relay waiting for a body would hang.
        r = curl("-I", self.url + "/big.bin", timeout=5)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Content-Length: 1048576", r.stdout)
        last_modified = [l for l in r.stdout.decode().splitlines() if l.lower().startswith("last-modified")][0]
        r = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "If-Modified-Since:" + last_modified.split(":", 1)[1],
                 self.url + "/big.bin", timeout=5)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"304")

    def test_wrk_load_without_errors(self):
        rows = [(self.url, ["-H", "Connection: Keep-Alive"]), (self.url, ["-H", "Connection: keep-alive"]),
                (self.url, []), (self.tls_url, ["-H", "Connection: Keep-Alive"]), (self.tls_url, [])]
        for url, headers in rows:
            with self.subTest(url=url, headers=headers):
                r = subprocess.run(["wrk", "-t2", "-c32", "-d1s", *headers, url + "/index.html"],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("Socket errors", r.stdout)
                self.assertNotIn("Non-2xx", r.stdout)
                self.assertRegex(r.stdout, r"\d+ requests in")

    def test_one_connection_carries_every_request(self):
        # Browsers and requests send "keep-alive" in lower case; curl, wrk and most
        # libraries send no Connection header at all.
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        c.connect()
        sock = c.sock
        kinds = [("lower-case keep-alive", {"Connection": "keep-alive"}), ("no Connection header", {})]
        for name, headers in kinds:
            for i in range(200):
                c.request("GET", "/index.html?i=%d" % i, headers=headers)
                r = c.getresponse()
                body = r.read()
                self.assertEqual((r.status, body), (200, self.site["index.html"]), (name, i))
                self.assertIs(c.sock, sock, "%s: request %d went on a new connection" % (name, i))
        c.close()

    def test_curl_without_connection_header_reuses_its_connection(self):
        urls = [self.url + "/index.html?n=%d" % i for i in range(4)]
        r = subprocess.run(["curl", "-sv", *urls], capture_output=True, timeout=20)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(err.count("Re-using existing connection"), 3, err)
        # The relay answers only a keep-alive line it removed.
        self.assertNotIn("< Connection: Keep-Alive", err)
        self.assertEqual(r.stdout, self.site["index.html"] * 4)

    def test_http10_client_gets_no_chunked_framing(self):
        # nginx chunks the gzipped text for HTTP/1.1 ...
        r = curl("-D", "-", "-o", "/dev/null", "-H", "Accept-Encoding: gzip",
                 "http://127.0.0.1:8080/text.txt")
        self.assertIn("transfer-encoding: chunked", r.stdout.decode().lower())
        # ... and an HTTP/1.0 client through the relay must get it whole.
        data = exchange(self.h.port, b"GET /text.txt HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n",
                        timeout=10)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertNotIn(b"transfer-encoding", head.lower())
        self.assertEqual(gzip.decompress(body), self.site["text.txt"])
        r = curl("--http1.0", "--compressed", self.url + "/text.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.site["text.txt"])

    def ab(self, *args):
        r = subprocess.run(["ab", *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        figures = {}
        for line in r.stdout.splitlines():
            name, sep, value = line.partition(":")
            if sep:
                figures[name.strip()] = value.strip()
        return figures

    def test_apache_bench_keep_alive(self):
        # ApacheBench speaks HTTP/1.0 and sends "Connection: Keep-Alive" with -k.
        rows = [
            ("counted", [], "/index.html", len(self.site["index.html"]), 2000),
            # nginx cannot chunk for HTTP/1.0: the gzipped text ends with its close.
            ("framed by close", ["-H", "Accept-Encoding: gzip"], "/text.txt", None, 0),
        ]
        for name, extra, path, length, kept in rows:
            with self.subTest(name):
                if length is None:
                    r = curl("--http1.0", "-H", "Accept-Encoding: gzip", "http://127.0.0.1:8080" + path)
                    length = len(r.stdout)
                figures = self.ab("-k", "-n", "2000", "-c", "8", *extra, self.url + path)
                self.assertEqual(figures.get("Complete requests"), "2000", figures)
                self.assertEqual(figures.get("Failed requests"), "0", figures)
                self.assertEqual(figures.get("Document Length"), "%d bytes" % length, figures)
                self.assertEqual(figures.get("Keep-Alive requests"), str(kept), figures)

    def test_refused_before_sending_names_the_cause(self):
        # Over the relay's fixed buffers, within the host's limits.
        rows = [
            ("path", b"GET /" + b"p" * 1100 + b" HTTP/1.1\r\nHost: a\r\n\r\n", 414),
            ("query", b"GET /index.html?" + b"q" * 5200 + b" HTTP/1.1\r\nHost: a\r\n\r\n", 414),
            ("header block", b"GET /index.html HTTP/1.1\r\nHost: a\r\nX-Big: " + b"b" * 11000 +
             b"\r\n\r\n", 431),
        ]
        for name, data, status in rows:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.h.port), timeout=10)
                s.sendall(data)
                rd = Reader(s)
                r = rd.response()
                self.assertEqual(r.status, status, r.raw_head)
                self.assertEqual(r.header("connection"), "close")
                self.assertTrue(rd.closed())
                s.close()

    def test_zz_back_end_down_gives_502(self):
        # Runs last in this group (alphabetical order): it stops the back end.
        self.stop_backend()
        self.assertTrue(port_is_free(8080))
        r = curl("-o", "/dev/null", "-w", "%{http_code}", self.url + "/index.html")
        self.assertEqual(r.stdout, b"502")


class EarlyAnswer(RelayCase):
    """A back end that answers an upload before reading it and then resets, as
    Tomcat does for one over its limit: the client gets that answer, and the
    body the relay never read is never taken for a request."""
    UPLOAD = 10 * 1024 * 1024

    @classmethod
    def start_backend(cls):
        cls.record = os.path.join(cls.work, "requests.txt")
        cls.proc = subprocess.Popen([sys.executable, BACKEND, "early-answer",
                                     cls.record])

    @classmethod
    def stop_backend(cls):
        cls.proc.kill()
        cls.proc.wait()

    def request_lines(self):
        with open(self.record, "rb") as f:
            return f.read().splitlines()

    def test_curl_upload_gets_the_early_answer(self):
        upload = os.path.join(self.work, "upload.bin")
        with open(upload, "wb") as f:
            f.write(os.urandom(self.UPLOAD))
        r = curl("-o", "-", "-w", "%{http_code}", "--data-binary", "@" + upload, self.url + "/upload")
        self.assertEqual(r.stdout, b"too large\n413", r.stderr)

    def test_http_client_upload_gets_the_early_answer(self):
        # http.client sends the whole body before it reads: the host must take it in.
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=30)
        c.request("POST", "/upload", body=b"u" * self.UPLOAD, headers={"Connection": "keep-alive"})
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (413, b"too large\n"))
        c.close()

    def test_rest_of_the_body_is_never_a_request(self):
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"
        body = smuggled * (self.UPLOAD // len(smuggled))
        s = socket.create_connection(("127.0.0.1", self.h.port), timeout=30)
        sender = threading.Thread(target=lambda: s.sendall(
            b"POST /upload HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body), daemon=True)
        sender.start()
        rd = Reader(s)
        r = rd.response()
        self.assertEqual((r.status, r.body), (413, b"too large\n"))
        self.assertTrue(rd.closed(timeout=10), "the connection stayed open after an unread body")
        sender.join(10)
        s.close()
        # A request that comes after shows the back end is reached as before.
        self.assertEqual(curl(self.url + "/after").stdout, b"ok\n")
        lines = self.request_lines()
        self.assertIn(b"GET /after? HTTP/1.1", lines)
        self.assertNotIn(b"GET /smuggled HTTP/1.1", lines)
        self.assertFalse([l for l in lines if b"smuggled" in l], lines)


class Load(NginxBackend):
    """200 clients x 20 requests on kept-alive connections; every body checked and
    both logs complete."""
    CLIENTS = 200
    REQUESTS = 20

    def test_load(self):
        entry = os.path.join(ARGS.logs, "log2.txt")
        relay = os.path.join(ARGS.logs, "log.txt")
        for path in (entry, relay):
            open(path, "wb").close()
        expected = self.site["index.html"]
        errors = []
        start = threading.Barrier(self.CLIENTS)

        def client():
            try:
                start.wait(10)
                c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=30)
                for i in range(self.REQUESTS):
                    c.request("GET", "/index.html?i=%d" % i, headers={"Connection": "Keep-Alive"})
                    r = c.getresponse()
                    body = r.read()
                    if r.status != 200 or body != expected:
                        errors.append((r.status, body[:80]))
                c.close()
            except Exception as e:  # noqa: BLE001 - every failure counts
                errors.append(repr(e))

        threads = [threading.Thread(target=client) for _ in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        total = self.CLIENTS * self.REQUESTS
        with open(entry, "rb") as f:
            entry_lines = f.read().splitlines()
        self.assertEqual(entry_lines.count(b"Request Started"), total)
        self.assertEqual(entry_lines.count(b"Request Processed"), total)
        self.assertEqual(len(entry_lines), 2 * total)
        with open(relay, "rb") as f:
            relay_lines = f.read().splitlines()
        # Whole entries: each end marker and status line on a line of its own.
        self.assertEqual(relay_lines.count(b"Request Over !!!"), total)
        self.assertEqual(relay_lines.count(b"HTTP/1.1 200 OK"), total)
        self.assertEqual(sum(b"Request Over !!!" in l for l in relay_lines), total)

    # The load group runs only the load test.
    test_path_reaches_the_back_end_split_where_the_clients_did = None
    test_redirect_loses_the_back_end_port = None
    test_chunked_response = None
    test_kept_alive_client_reuses_its_connection = None
    test_head_and_304_are_answered_without_waiting = None
    test_wrk_load_without_errors = None
    test_one_connection_carries_every_request = None
    test_curl_without_connection_header_reuses_its_connection = None
    test_http10_client_gets_no_chunked_framing = None
    test_apache_bench_keep_alive = None
    test_refused_before_sending_names_the_cause = None
    test_zz_back_end_down_gives_502 = None


class BackendDown(unittest.TestCase):
    """Nothing listens on 8080: the module's 502 tells the host why, which the
    host writes to its error log and counts on the status page."""
    STAMP = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z isapi-host: "

    def test_a_refused_connect_is_told_in_the_error_log_and_counted(self):
        require_free_8080()
        work = os.path.abspath(os.path.join(ARGS.work, type(self).__name__))
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        os.makedirs(ARGS.logs, exist_ok=True)
        log = os.path.join(work, "error.log")
        with Host(ARGS.host, ARGS.module, "--access-log", os.path.join(work, "access.log"),
                  "--error-log", log, "--status-listen", "127.0.0.1:0",
                  "--presentation", ARGS.presentation) as h:
            for path in ("/app/first", "/app/second"):
                r = curl("-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d%s" % (h.port, path))
                self.assertEqual(r.stdout, b"502", path)
            # The second comes within the second: folded into a count, still counted.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and h.metrics().get(
                    'isapi_host_failures_total{cause="backend"}') != 2:
                time.sleep(0.05)
            self.assertEqual(h.metrics()['isapi_host_failures_total{cause="backend"}'], 2)
            with open(log) as f:
                text = f.read()
            self.assertRegex(text, re.compile(
                self.STAMP + r"backend: 502 for GET /app/first: backend connect failed: "
                r"Connection refused \(111\)$", re.M))
            # The access log keeps its format: the reason is not in it.
            self.assertEqual(h.stop(), 0)
        with open(os.path.join(work, "access.log")) as f:
            access = f.read().splitlines()
        self.assertEqual(len(access), 2, access)
        self.assertTrue(all('" 502 ' in line and "backend" not in line for line in access), access)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("host", "module", "logs", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--presentation", choices=("raw", "windows"), default="raw")
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
