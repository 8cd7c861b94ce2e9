"""Helpers for end-to-end tests: run isapi-host, talk raw HTTP/1.1 to it."""
import os
import re
import signal
import socket
import subprocess
import threading
import time


class Host:
    """A running isapi-host on an ephemeral loopback port."""

    def __init__(self, binary, extension, *flags, env=None, listen="127.0.0.1:0", prefix=()):
        # prefix: a command that execs the host, as prlimit does, so proc is the host.
        cmd = [*prefix, binary, "--listen", listen, "--extension", extension, *flags]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.out = []
        self.err = []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self._readers:
            r.start()
        self.port = None
        # The HTTPS port and the status page's, when flags ask for them.
        self.tls_port = None
        self.status_port = None
        deadline = time.monotonic() + 10
        # The listening lines come before the extension's.
        while time.monotonic() < deadline and self.proc.poll() is None:
            m = self.find(r"listening on http://127\.0\.0\.1:(\d+)/")
            if m and self.find(r"^isapi-host: extension "):
                self.port = int(m.group(1))
                break
            time.sleep(0.01)
        if self.port is None:
            self.kill()
            raise RuntimeError("isapi-host did not start: %s %s" % (self.out, self.err))
        m = self.find(r"listening on https://127\.0\.0\.1:(\d+)/")
        self.tls_port = int(m.group(1)) if m else None
        m = self.find(r"status page on http://127\.0\.0\.1:(\d+)/metrics")
        self.status_port = int(m.group(1)) if m else None

    def _pump(self, stream, lines):
        for line in stream:
            with self._lock:
                lines.append(line.rstrip("\n"))

    def find(self, pattern, stream="out"):
        with self._lock:
            for line in (self.out if stream == "out" else self.err):
                m = re.search(pattern, line)
                if m:
                    return m
        return None

    def access_lines(self):
        with self._lock:
            return [l for l in self.out if not l.startswith("isapi-host:")]

    def wait_access_lines(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.access_lines()) < count:
            time.sleep(0.01)
        return self.access_lines()

    def stop(self, timeout=15):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout)
        for r in self._readers:
            r.join(2)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        for r in self._readers:
            r.join(2)
        # In a sanitizer build a report in the host's stderr fails the test.
        with self._lock:
            reports = [l for l in self.err if "Sanitizer" in l or "runtime error:" in l]
        if reports:
            raise AssertionError("isapi-host reported:\n" + "\n".join(self.err))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def connect(self, timeout=5):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def connect_tls(self, context, timeout=5):
        s = socket.create_connection(("127.0.0.1", self.tls_port), timeout=timeout)
        return context.wrap_socket(s, server_hostname="localhost")

    def metrics(self):
        """The status page's samples: {'name{labels}': value}."""
        data = exchange(self.status_port, b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            raise AssertionError("status page answered %r" % head)
        samples = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                samples[name] = float(value)
        return samples


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        return self.headers.get(name.lower())


class Reader:
    """Reads responses off one socket, keeping bytes that belong to the next."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def response(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        version, status, reason = (lines[0].decode("latin-1").split(" ", 2) + [""])[:3]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        body = b""
        if not head_only and "content-length" in headers:
            n = int(headers["content-length"])
            while len(self.buf) < n:
                self._fill()
            body, self.buf = self.buf[:n], self.buf[n:]
        return Response(int(status), reason, headers, body, head)

    def closed(self, timeout=3):
        """True when the peer closes (EOF or reset) within the time, with no more bytes."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return self.buf == b""
                self.buf += chunk
        except ConnectionResetError:
            return self.buf == b""
        except socket.timeout:
            return False


def parse_echo(body):
    """The echo extension's key=value lines."""
    out = {}
    for line in body.decode("latin-1").split("\n"):
        if "=" in line:
            k, _, v = line.partition("=")
            out[k] = v
    return out


def make_certificate(folder, name, common_name="localhost", kind="rsa"):
    """A self-signed certificate for localhost and 127.0.0.1, made with the
    openssl tool; gives the certificate's and the key's file names."""
    cert = os.path.join(folder, name + ".crt")
    key = os.path.join(folder, name + ".key")
    new_key = {"rsa": ["-newkey", "rsa:2048"],
               "ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]}[kind]
    subprocess.run(["openssl", "req", "-x509", *new_key, "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + common_name,
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def read_to_close(s):
    """All the socket brings until the peer closes it."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def exchange(port, request, timeout=5):
    """Sends the request on a new connection and returns all it got until the close."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(request)
    data = read_to_close(s)
    s.close()
    return data


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def port_is_free(port):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
