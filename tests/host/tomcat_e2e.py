#!/usr/bin/env python3
"""End-to-end tests of isapi-host with the real module in front of Debian's Tomcat 10,
run from a base folder of our own on 127.0.0.1:8080 with the test application in
tests/host/tomcat/, and real clients: curl, Python's http.client, raw sockets and
headless Chromium. The group enters a network namespace of its own first, so a
Tomcat the system runs on port 8080 is neither met nor touched.
  tomcat_e2e.py --host BIN --module SO --logs DIR --work DIR --presentation raw|windows
"""
import argparse
import ctypes
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import Host, make_certificate, read_to_close, wait_port  # noqa: E402

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
APP_SOURCE = os.path.join(HERE, "tomcat")
CATALINA_HOME = "/usr/share/tomcat10"
TOMCAT_PORT = 8080
# Tomcat answers about 2 s after its start here; a busy machine (sanitizer builds beside it) takes longer.
TOMCAT_START_TIMEOUT = 90
CLIENT_TIMEOUT = 30
CHROMIUM_TIMEOUT = 90
# Set in the copy of this script that runs inside the private network namespace.
NETNS_MARK = "CORVANE_TOMCAT_NETNS"
UPLOAD_SIZE = 10 * 1024 * 1024
REQUESTS_ON_ONE_CONNECTION = 6
# Tomcat refuses within milliseconds; a forwarded upgrade leaves the client waiting on a time-out.
UPGRADE_ANSWER_LIMIT = 1.0
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)

UPGRADE_REQUEST = (b"GET /app/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")


def enter_private_network():
    """Runs this script again inside a new network namespace with only loopback up."""
    if os.environ.get(NETNS_MARK):
        subprocess.run([shutil.which("ip") or "/usr/sbin/ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return
    os.environ[NETNS_MARK] = "1"
    # A user without root gets a namespace through a user namespace of its own.
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    sys.stdout.flush()
    os.execvp(unshare[0], unshare + ["--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


def die_with_parent():
    # Tomcat must not outlive a test run that was killed (ctest's time-out).
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def host_that_ends_with_us(work):
    """A launcher of isapi-host that gets SIGKILL when this script dies, so that a
    run cut short (ctest's time-out) leaves no host behind."""
    path = os.path.join(work, "isapi-host")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec setpriv --pdeathsig KILL -- "%s" "$@"\n' % os.path.abspath(ARGS.host))
    os.chmod(path, 0o755)
    return path


def quiet_home(work):
    """An environment whose home and caches are in the work folder, so that
    Java and Chromium write nothing into the user's own."""
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"))


def run(cmd, timeout=CLIENT_TIMEOUT, stdin_bytes=None, env=None):
    """Runs a client in a process group of its own: a hang fails the test, and
    the client's helpers (Chromium's) end with it."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE if stdin_bytes is not None else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env)
    try:
        out, err = p.communicate(stdin_bytes, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        raise AssertionError("%s did not end within %d s: %s" % (cmd[0], timeout, err.decode("latin-1")[-2000:]))
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return subprocess.CompletedProcess(cmd, p.returncode, out, err)


def curl(*args, timeout=CLIENT_TIMEOUT, stdin_bytes=None):
    return run(["curl", "-sS", "--max-time", str(timeout), *args], timeout=timeout + 5, stdin_bytes=stdin_bytes)


class Tomcat:
    """Debian's Tomcat (its jars and scripts, tomcat10-common) from a base folder
    in the work folder: our server.xml and web.xml, the test application with its
    two classes compiled here against Tomcat's API jars."""

    def __init__(self, work):
        self.base = os.path.join(work, "tomcat-base")
        shutil.rmtree(self.base, ignore_errors=True)
        for name in ("conf", "logs", "temp", "work", "webapps"):
            os.makedirs(os.path.join(self.base, name))
        for name in ("server.xml", "web.xml"):
            shutil.copy(os.path.join(APP_SOURCE, name), os.path.join(self.base, "conf"))
        app = os.path.join(self.base, "webapps", "app")
        shutil.copytree(os.path.join(APP_SOURCE, "app"), app)
        sources = [os.path.join(APP_SOURCE, "src", n) for n in sorted(os.listdir(os.path.join(APP_SOURCE, "src")))]
        r = subprocess.run(["javac", "-d", os.path.join(app, "WEB-INF", "classes"),
                            "-cp", os.path.join(CATALINA_HOME, "lib", "*"), *sources],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("javac failed: %s" % r.stderr)
        self.log = os.path.join(self.base, "logs", "catalina.out")
        env = dict(quiet_home(work), CATALINA_HOME=CATALINA_HOME, CATALINA_BASE=self.base,
                   CATALINA_TMPDIR=os.path.join(self.base, "temp"), JAVA_OPTS="-Xmx256m -Djava.awt.headless=true")
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen([os.path.join(CATALINA_HOME, "bin", "catalina.sh"), "run"],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         env=env, start_new_session=True, preexec_fn=die_with_parent)
        if not wait_port(TOMCAT_PORT, TOMCAT_START_TIMEOUT) or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("Tomcat did not start on 127.0.0.1:%d:\n%s" % (TOMCAT_PORT, self.log_tail()))

    def log_tail(self):
        with open(self.log, "rb") as f:
            return f.read()[-4000:].decode("latin-1")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)


def split_responses(data):
    """Counted responses one after the other: [(head, body)]."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            out.append((head, b""))
            break
        m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
        length = int(m.group(1)) if m else len(rest)
        out.append((head, rest[:length]))
        data = rest[length:]
    return out


def first_head(port, request, timeout=5):
    """Sends the request on a new connection; the first response head and how long it took."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    start = time.monotonic()
    try:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head = data.partition(b"\r\n\r\n")[0]
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return (int(m.group(1)) if m else 0), head, time.monotonic() - start


TOMCAT = None


def setUpModule():
    global TOMCAT
    TOMCAT = Tomcat(os.path.abspath(ARGS.work))


def tearDownModule():
    if TOMCAT:
        TOMCAT.stop()


class TomcatBackend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.abspath(ARGS.work)
        os.makedirs(ARGS.logs, exist_ok=True)
        # Jasper compiles each page on its first request: do it here, straight
        # to Tomcat, so that no timed check pays for it.
        for page in ("hello.jsp", "close.jsp", "redirect.jsp", "landed.jsp", "refuse.jsp"):
            r = curl("-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d/app/%s?n=0" % (TOMCAT_PORT, page))
            if r.stdout not in (b"200", b"302", b"413"):
                raise RuntimeError("Tomcat answered %r for %s:\n%s" % (r.stdout, page, TOMCAT.log_tail()))
        cls.cert, key = make_certificate(cls.work, "server")
        cls.h = Host(host_that_ends_with_us(cls.work), ARGS.module, "--presentation", ARGS.presentation,
                     "--access-log", os.path.join(cls.work, "access.log"),
                     "--listen-tls", "127.0.0.1:0", "--tls-cert", cls.cert, "--tls-key", key)
        cls.url = "http://127.0.0.1:%d" % cls.h.port
        cls.tls_url = "https://127.0.0.1:%d" % cls.h.tls_port

    @classmethod
    def tearDownClass(cls):
        cls.h.kill()

    def test_uploads_reach_tomcat_whole(self):
        body = os.urandom(UPLOAD_SIZE)
        want = "%d %s" % (len(body), hashlib.sha256(body).hexdigest())
        upload = os.path.join(self.work, "upload.bin")
        with open(upload, "wb") as f:
            f.write(body)
        # curl sends a body from a pipe chunked (its length unknown), a file's counted.
        # The raw presentation hands a chunked upload on counted; the Windows one
        # hands it on of unknown length, which the relay forwards chunked.
        chunked_arrives = {"raw": "counted", "windows": "chunked"}[ARGS.presentation]
        rows = [("chunked from a pipe", ["-T", "-"], body, chunked_arrives),
                ("counted", ["-T", upload], None, "counted")]
        for name, args, stdin_bytes, framing in rows:
            with self.subTest(name):
                r = curl("-w", "%{http_code}", *args, self.url + "/app/upload", stdin_bytes=stdin_bytes)
                self.assertEqual(r.returncode, 0, r.stderr)
                answer, _, status = r.stdout.decode("latin-1").rpartition("\n")
                self.assertEqual(status, "200", answer)
                self.assertEqual(answer, "%s %s" % (want, framing))

    def test_upload_refused_unread_gets_tomcat_answer(self):
        # Tomcat answers before reading, takes in 2 MiB of the rest and closes:
        # the client gets the answer, not a failure of its upload.
        body = os.urandom(UPLOAD_SIZE)
        rows = [("counted", ["--data-binary", "@-"]),
                ("chunked from a pipe", ["--data-binary", "@-", "-H", "Transfer-Encoding: chunked"])]
        for name, args in rows:
            with self.subTest(name):
                r = curl("-w", "%{http_code}", *args, self.url + "/app/refuse.jsp", stdin_bytes=body)
                self.assertEqual(r.stdout, b"too large\n413", r.stderr)
        with self.subTest("http.client, whole body before the answer"):
            c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=CLIENT_TIMEOUT)
            c.request("POST", "/app/refuse.jsp", body=body, headers={"Connection": "keep-alive"})
            r = c.getresponse()
            self.assertEqual((r.status, r.read()), (413, b"too large\n"))
            c.close()

    def test_http10_keep_alive_client_keeps_one_connection(self):
        urls = [self.url + "/app/hello.jsp?n=%d" % i for i in range(2)]
        r = curl("-v", "--http1.0", "-H", "Connection: keep-alive", "-w", "|%{num_connects}\n", *urls)
        err = r.stderr.decode("latin-1")
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(r.stdout, b"hello 0\n|1\nhello 1\n|0\n", err)
        self.assertEqual(err.count("Re-using existing connection"), 1, err)
        # The relay forwards HTTP/1.0 without the client's keep-alive line, so Tomcat
        # answers "Connection: close"; the client must see only the relay's line.
        connection_lines = [l.lower() for l in err.splitlines() if l.lower().startswith("< connection:")]
        self.assertEqual(connection_lines, ["< connection: keep-alive"] * 2, err)

    def test_one_kept_connection_answers_each_request_once(self):
        # close.jsp makes Tomcat close its side after each answer; the client's
        # connection must stay all the same.
        rows = [(page, name, headers) for page in ("hello.jsp", "close.jsp")
                for name, headers in (("no Connection header", {}), ("keep-alive", {"Connection": "keep-alive"}))]
        for page, name, headers in rows:
            with self.subTest(page=page, client=name):
                c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=CLIENT_TIMEOUT)
                c.connect()
                sock = c.sock
                for i in range(REQUESTS_ON_ONE_CONNECTION):
                    c.request("GET", "/app/%s?n=%d" % (page, i), headers=headers)
                    r = c.getresponse()
                    body = r.read()
                    self.assertEqual((r.status, body), (200, b"hello %d\n" % i), r.getheaders())
                    self.assertNotIn("close", (r.getheader("Connection") or "").lower(), r.getheaders())
                    self.assertIs(c.sock, sock, "request %d: the connection was closed" % i)
                c.close()

    def test_pipelined_requests_are_answered_once_in_order(self):
        count = REQUESTS_ON_ONE_CONNECTION
        for page in ("hello.jsp", "close.jsp"):
            with self.subTest(page):
                # One send; the last request asks for the close, which ends the read.
                requests = b"".join(
                    b"GET /app/%s?n=%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
                    % (page.encode(), i, self.h.port, b"Connection: close\r\n" if i == count - 1 else b"")
                    for i in range(count))
                s = socket.create_connection(("127.0.0.1", self.h.port), timeout=CLIENT_TIMEOUT)
                s.sendall(requests)
                data = read_to_close(s)
                s.close()
                self.assertEqual(re.findall(rb"^HTTP/1\.1 (\d{3}) ", data, re.M), [b"200"] * count, data)
                responses = split_responses(data)
                self.assertEqual([b for _, b in responses], [b"hello %d\n" % i for i in range(count)], data)
                for i, (head, _) in enumerate(responses[:-1]):
                    self.assertNotRegex(head.lower(), rb"\r\nconnection:[^\r]*close", "answer %d" % i)

    def test_websocket_upgrade_gets_a_plain_refusal_at_once(self):
        # Tomcat itself would switch: the endpoint is there.
        status, head, _ = first_head(TOMCAT_PORT, UPGRADE_REQUEST % TOMCAT_PORT)
        self.assertEqual(status, 101, head)
        status, head, elapsed = first_head(self.h.port, UPGRADE_REQUEST % self.h.port)
        self.assertTrue(400 <= status < 500, head)
        self.assertLess(elapsed, UPGRADE_ANSWER_LIMIT, head)

    def test_curl_follows_the_absolute_redirect_on_its_scheme(self):
        for base in (self.url, self.tls_url):
            with self.subTest(base):
                r = curl("-k", "-L", "--max-redirs", "3", "-o", "/dev/null",
                         "-w", "%{url_effective} %{http_code} %{num_redirects}", base + "/app/redirect.jsp")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), "%s/app/landed.jsp 200 1" % base)

    def test_browser_ends_on_the_second_page_over_https(self):
        profile = os.path.join(self.work, "chromium-profile")
        shutil.rmtree(profile, ignore_errors=True)
        os.makedirs(profile)
        cmd = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--ignore-certificate-errors",
               "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        r = run(cmd + ["--dump-dom", self.tls_url + "/app/redirect.jsp"], timeout=CHROMIUM_TIMEOUT,
                env=quiet_home(self.work))
        dom = r.stdout.decode("utf-8", "replace")
        # Without a session bus Chromium complains of D-Bus at length; the rest may tell.
        err = [l for l in r.stderr.decode("utf-8", "replace").splitlines() if "dbus" not in l]
        self.assertIn("landed at %s/app/landed.jsp" % self.tls_url, dom, dom + "\n".join(err[-30:]))


def main():
    global ARGS
    enter_private_network()
    p = argparse.ArgumentParser()
    for name in ("host", "module", "logs", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--presentation", choices=("raw", "windows"), required=True)
    ARGS, rest = p.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
