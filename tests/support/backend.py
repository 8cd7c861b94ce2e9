#!/usr/bin/env python3
"""Back ends on 127.0.0.1:8080 for the end-to-end, fault and Windows tests.

In a test's own process (import it):
  Backend             reads each request (header block and a Content-Length or
                      chunked body, the chunks kept as they came), records it,
                      lets answer() reply, then records what else comes until
                      the relay closes
  MisbehavingBackend  answers by path with faults: stalls, resets, endless lines
  ScriptedBackend     plays each row's response in pieces, by path; rows may wait
                      until a number of requests are open at once, or answer
                      before reading the body and reset
As a program of its own:
  backend.py echo FOLDER           Python's http.server: files from FOLDER for GET
                                   and HEAD, for POST and PUT the body's length and
                                   SHA-256 (counted or chunked; X-Body-Framing says
                                   which), at /stream a chunked body that pauses
                                   halfway, at /framing/list a Content-Length of
                                   "5, 5", at /framing/bad one of "abc", at
                                   /framing/close "Connection: close" (its connection
                                   kept otherwise); every answer names the request
                                   target as it came in X-Request-Target
  backend.py early-answer RECORD   answers every upload with 413 before reading its
                                   body, then resets, as Tomcat does for one over its
                                   limit; appends each request line to RECORD
"""
import hashlib
import http.server
import re
import socket
import struct
import sys
import threading
import time

ADDRESS = ("127.0.0.1", 8080)


def chunked_framing(head):
    """Whether a header block's last transfer coding is chunked."""
    codings = []
    for value in re.findall(rb"\r\ntransfer-encoding[ \t]*:([^\r]*)", b"\r\n" + head,
                            re.IGNORECASE):
        codings += [c.strip().lower() for c in value.split(b",") if c.strip()]
    return bool(codings) and codings[-1] == b"chunked"


def reset_on_close(sock):
    """The close sends a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class Connection:
    """What the back end saw on one connection."""

    def __init__(self):
        self.head = b""          # the header block, without the blank line
        self.body = b""
        self.extra = b""         # bytes after the first request: a second, smuggled one
        self.closed = threading.Event()  # the relay's side went away

    @property
    def path(self):
        parts = self.head.split(b" ", 2)
        # The relay always writes a "?", also before an empty query.
        return parts[1].decode("latin-1").partition("?")[0] if len(parts) > 1 else ""

    @property
    def request(self):
        return self.head + b"\r\n\r\n" + self.body + self.extra


class Backend:
    """Takes the port when made; serves once listen() is called. Until then a
    connect to the port is refused, as with a back end that is down."""

    def __init__(self, timeout=30, read_body=True):
        self.timeout = timeout
        self.read_body = read_body
        self.connections = []
        self.errors = []
        self.lock = threading.Lock()
        self.running = True
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind(ADDRESS)
        except OSError as error:
            self.sock.close()
            raise RuntimeError("cannot bind 127.0.0.1:8080 (%s): another program uses the "
                               "port; stop it and run the test again" % error) from error

    def listen(self):
        self.sock.listen(256)
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def close(self):
        self.running = False
        self.sock.close()

    def serve_forever(self):
        self.listen()
        while self.running:
            time.sleep(3600)

    def answer(self, sock, connection):
        """Replies to one request; True when the relay is then left to close."""
        return True

    def incomplete(self, connection, data):
        """The relay closed before its header block ended."""

    def wants_body(self, connection):
        """Whether the body after this header block is read before answer()."""
        return self.read_body

    def note(self, text):
        with self.lock:
            self.errors.append(text)

    def last(self, path):
        with self.lock:
            found = [c for c in self.connections if c.path == path]
        return found[-1] if found else None

    def count(self):
        with self.lock:
            return len(self.connections)

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.sock.accept()
            except OSError:
                return
            connection = Connection()
            with self.lock:
                self.connections.append(connection)
            threading.Thread(target=self._serve, args=(sock, connection), daemon=True).start()

    def _serve(self, sock, connection):
        sock.settimeout(self.timeout)
        try:
            if self._read_request(sock, connection) and self.answer(sock, connection):
                self._wait_for_close(sock, connection)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the relay went away while we sent
        except OSError as error:
            self.note("back end: %s" % error)
        finally:
            connection.closed.set()
            sock.close()

    def _read_request(self, sock, connection):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                self.incomplete(connection, data)
                return False
            data += chunk
        connection.head, _, rest = data.partition(b"\r\n\r\n")
        wanted = self.wants_body(connection)
        if wanted and chunked_framing(connection.head):
            connection.body, connection.extra = self._read_chunked(sock, rest)
            return True
        match = re.search(rb"\r\ncontent-length[ \t]*:[ \t]*(\d+)", connection.head, re.IGNORECASE)
        length = int(match.group(1)) if match and wanted else 0
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        connection.body, connection.extra = rest[:length], rest[length:]
        return True

    def _read_chunked(self, sock, rest):
        """A chunked body as it came, to the end of its trailer section, and
        the bytes after it. A cut or malformed body is noted and kept as it is."""
        data = bytearray(rest)
        at = 0
        last_chunk = False

        def fill(size):
            while len(data) < size:
                piece = sock.recv(65536)
                if not piece:
                    return False
                data.extend(piece)
            return True

        while True:
            end = data.find(b"\r\n", at)
            if end < 0:
                if not fill(len(data) + 1):
                    self.note("back end: connection closed inside a chunked body")
                    return bytes(data), b""
                continue
            line = bytes(data[at:end])
            at = end + 2
            if last_chunk:
                if not line:
                    return bytes(data[:at]), bytes(data[at:])
                continue  # a trailer line
            size = re.match(rb"([0-9A-Fa-f]+)[ \t]*(;.*)?\Z", line)
            if size is None:
                self.note("back end: bad chunk-size line %r" % line[:80])
                return bytes(data), b""
            length = int(size.group(1), 16)
            last_chunk = length == 0
            if last_chunk:
                continue
            if not fill(at + length + 2) or data[at + length:at + length + 2] != b"\r\n":
                self.note("back end: a chunk of %d bytes cut or not ended by CR LF" % length)
                return bytes(data), b""
            at += length + 2

    @staticmethod
    def _wait_for_close(sock, connection):
        # Whatever else comes before the close is a request that should not exist.
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                connection.extra += chunk
        except ConnectionResetError:
            pass


class MisbehavingBackend(Backend):
    """Answers by path: /ok, /hostile..., /hold (two at once, or 503), /never,
    /half, /reset, /endless, /big."""

    BIG_BODY = 64 * 1024 * 1024  # larger than any socket buffers on the way

    def __init__(self):
        super().__init__(timeout=30)
        self.hold = threading.Barrier(2, timeout=3)
        self.listen()

    def answer(self, sock, connection):
        path = connection.path
        if path in ("/ok", "/hold") or path.startswith("/hostile"):
            status = b"200 OK"
            if path == "/hold":
                try:
                    self.hold.wait()
                except threading.BrokenBarrierError:
                    status = b"503 Alone"
            sock.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 2\r\n\r\nok")
        elif path == "/half":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/pl")
        elif path == "/reset":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"r" * 10000)
            time.sleep(0.2)
            reset_on_close(sock)
            return False
        elif path == "/endless":
            sock.sendall(b"HTTP/1.1 200 OK\r\nX-Endless: ")
            for _ in range(512):  # at most 8 MiB
                sock.sendall(b"a" * 16384)
        elif path == "/big":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.BIG_BODY)
            block = b"b" * 65536
            for _ in range(self.BIG_BODY // len(block)):
                sock.sendall(block)
        # /never: no answer at all
        return True


class ScriptedBackend(Backend):
    """Plays each row's response (row.play, a list of pieces) for the row whose
    path the request names, with a pause between pieces so the module's reads
    meet them one by one. Rows with row.barrier answer only once `concurrent`
    of them are open at once; rows with row.early_answer answer before their
    body is read, then reset, as Tomcat does for an upload over its limit.
    Records what each path received."""

    def __init__(self, rows, concurrent, barrier_timeout, pause):
        super().__init__(timeout=barrier_timeout * 2)
        self.routes = {row.path: row for row in rows}
        self.received = {}
        self.concurrent = concurrent
        self.pause = pause
        self.barrier = threading.Barrier(concurrent, timeout=barrier_timeout)

    def incomplete(self, connection, data):
        # A connect that sends nothing is a probe of the port, no request:
        # every isapi-host started meanwhile by tests beside this one checks
        # 127.0.0.1:8080 that way. A relay that connects and sends nothing
        # still fails the row, whose request the back end never got.
        if data:
            self.note("back end: connection closed inside a request head: %r" % data[:200])

    def wants_body(self, connection):
        row = self.routes.get(connection.path)
        return not getattr(row, "early_answer", False)

    def answer(self, sock, connection):
        with self.lock:
            self.received.setdefault(connection.path, []).append(connection.request)
        row = self.routes.get(connection.path)
        if row is None:
            self.note("back end: request for unknown path %s" % connection.path)
            return False
        if row.barrier:
            try:
                self.barrier.wait()
            except threading.BrokenBarrierError:
                self.note("back end: %s: the %d requests were not all open at once"
                          % (row.name, self.concurrent))
                return False
        for index, piece in enumerate(row.play):
            if index:
                time.sleep(self.pause)
            sock.sendall(piece)
        if getattr(row, "early_answer", False):
            # Body bytes are left unread, so the close is a reset anyway.
            reset_on_close(sock)
            return False
        # The module must end the body from its framing, not from our close.
        return row.wait_for_close


class EarlyAnswerBackend(Backend):
    """Refuses every upload after its header block (see the top of this file)."""

    ANSWER = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n"
              b"Content-Length: 10\r\nConnection: close\r\n\r\ntoo large\n")
    OK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n"

    def __init__(self, record):
        super().__init__(read_body=False)
        self.record = record

    def answer(self, sock, connection):
        line = connection.head.split(b"\r\n", 1)[0]
        with open(self.record, "ab") as f:
            f.write(line + b"\n")
        if line.startswith(b"POST "):
            sock.sendall(self.ANSWER)
            # Body bytes are left unread, so the close is a reset anyway.
            reset_on_close(sock)
        else:
            sock.sendall(self.OK)
        return False


class EchoHandler(http.server.SimpleHTTPRequestHandler):
    """Python's own server, a back end we did not write."""
    protocol_version = "HTTP/1.1"
    STREAM_PAUSE = 0.6

    PIECE = 1 << 16

    def end_headers(self):
        # What the relay sent as the target, for tests of how it encodes the path.
        self.send_header("X-Request-Target", self.path)
        super().end_headers()

    def counted_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        got = 0
        while got < n:
            piece = self.rfile.read(min(n - got, self.PIECE))
            if not piece:
                return
            got += len(piece)
            yield piece

    def chunked_body(self):
        # http.server leaves the chunked coding to its handlers.
        while True:
            size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
            if size == 0:
                break
            while size:
                piece = self.rfile.read(min(size, self.PIECE))
                if not piece:
                    return
                size -= len(piece)
                yield piece
            self.rfile.readline(16)
        while self.rfile.readline(65536).strip():
            pass  # trailer lines

    def do_POST(self):
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        # In pieces: uploads of many MiB at once must not fill this process either.
        digest = hashlib.sha256()
        got = 0
        for piece in self.chunked_body() if chunked else self.counted_body():
            digest.update(piece)
            got += len(piece)
        out = ("%d %s\n" % (got, digest.hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(out)))
        self.send_header("X-Body-Framing", "chunked" if chunked else "counted")
        self.end_headers()
        self.wfile.write(out)

    do_PUT = do_POST

    # Framing lines a back end may send, for the relay's reading of them.
    FRAMING = {"/framing/list": [("Content-Length", "5, 5")],
               "/framing/bad": [("Content-Length", "abc")],
               "/framing/close": [("Content-Length", "5"), ("Connection", "close")]}

    def do_GET(self):
        lines = self.FRAMING.get(self.path.split("?")[0])
        if lines is not None:
            self.send_response(200)
            for name, value in lines:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(b"hello")
            return
        if self.path.split("?")[0] != "/stream":
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i, part in enumerate((b"first half, ", b"still the first half; ", b"second half\n")):
            if i == 2:
                time.sleep(self.STREAM_PAUSE)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def log_message(self, *args):
        pass


def main():
    kind, arg = sys.argv[1:3]
    if kind == "echo":
        # Python's backlog of 5 drops the connects of a burst (50 HTTP/2 streams
        # relayed at once); a listen queue as servers have takes them.
        http.server.ThreadingHTTPServer.request_queue_size = 128
        server = http.server.ThreadingHTTPServer(
            ADDRESS, lambda *a, **k: EchoHandler(*a, directory=arg, **k))
        print("ready", flush=True)
        server.serve_forever()
    elif kind == "early-answer":
        EarlyAnswerBackend(arg).serve_forever()
    else:
        sys.exit("unknown back end %r" % kind)


if __name__ == "__main__":
    main()
