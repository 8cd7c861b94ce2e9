"""HTTP/2 on the wire for the tests: frames written as given, right or wrong,
a client that reads the server's frames, and the attacks that http2_e2e.py
runs against the host with the test extensions and attack.py runs against
the host with the module and against nginx."""
import socket
import ssl
import sys
import time

try:
    import hpack  # noqa: F401
except ImportError:
    # Debian's python3-hpack, under a Python of another origin (pyenv, a venv).
    sys.path.append("/usr/lib/python3/dist-packages")
import hpack  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, _, STREAM_CLOSED, FRAME_SIZE_ERROR, \
    REFUSED_STREAM, CANCEL, COMPRESSION_ERROR, _, ENHANCE_YOUR_CALM = range(12)
# SETTINGS identifiers.
ENABLE_PUSH, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = 2, 4, 5
CLIENT_TIMEOUT = 10


def frame(ftype, flags, sid, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + sid.to_bytes(4, "big") + payload


def setting(ident, value):
    return ident.to_bytes(2, "big") + value.to_bytes(4, "big")


def request_fields(path="/", method="GET", authority="localhost", scheme="http", extra=()):
    return [(":method", method), (":scheme", scheme), (":authority", authority), (":path", path),
            *extra]


def attack_tls():
    """TLS for an attacker: ALPN h2, no certificate check."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    return ctx


class RawClient:
    """A client that writes frames as given, right or wrong, and reads the
    server's frames, decoding every header block with hpack in order."""

    def __init__(self, port, tls=None, preface=True, settings=b""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT)
        self.scheme = "http"
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")
            self.scheme = "https"
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buf = b""
        self.pending_block = b""  # a header block in pieces
        self.streams = {}  # stream id -> what came of its answer so far
        self.ended = {}  # stream id -> its outcome
        self.goaway = None  # (last stream id, code) once one came
        self.ping = None  # the payload of a PING ACK
        if preface:
            self.send(PREFACE + frame(SETTINGS, 0, 0, settings))

    def close(self):
        self.sock.close()

    def send(self, *data):
        self.sock.sendall(b"".join(data))

    def block(self, fields):
        return self.encoder.encode(fields, huffman=False)

    def headers(self, sid, fields, end_stream=True):
        return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), sid, self.block(fields))

    def get(self, sid, path="/"):
        return self.headers(sid, request_fields(path))

    def fields(self, path, method="GET"):
        """A request's fields with this connection's scheme."""
        return request_fields(path, method, scheme=self.scheme)

    def read_frame(self, timeout=CLIENT_TIMEOUT):
        """(type, flags, stream, payload), or None once the server closed."""
        deadline = time.monotonic() + timeout
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame within %s s" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        length = int.from_bytes(self.buf[:3], "big")
        head, payload = self.buf[:9], self.buf[9:9 + length]
        self.buf = self.buf[9 + length:]
        return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF, payload

    def outcome(self, sid, timeout=CLIENT_TIMEOUT, past_goaway=False):
        """What became of stream sid: ("response", status, fields, body) at its
        END_STREAM, ("reset", code), ("goaway", code) (with past_goaway, only
        when the stream is not through by the close), ("closed",) when the
        server closed without a GOAWAY, or ("ping", payload) for a PING ACK.
        Every stream's frames are kept, so streams may be asked for in any order."""
        while True:
            if sid in self.ended:
                return self.ended[sid]
            if self.goaway is not None and not past_goaway:
                return ("goaway", self.goaway[1])
            if self.ping is not None and sid == 0:
                return ("ping", self.ping)
            f = self.read_frame(timeout)
            if f is None:
                return ("goaway", self.goaway[1]) if self.goaway is not None else ("closed",)
            self.take(*f)

    def take(self, ftype, flags, fsid, payload):
        stream = self.streams.setdefault(fsid, {"fields": {}, "body": b""})
        if ftype == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0))
        elif ftype == PING and flags & ACK:
            self.ping = payload
        elif ftype == GOAWAY:
            self.goaway = (int.from_bytes(payload[:4], "big"), int.from_bytes(payload[4:8], "big"))
        elif ftype in (HEADERS, CONTINUATION):
            self.pending_block += payload
            if flags & END_HEADERS:
                stream["fields"].update(self.decoder.decode(self.pending_block))
                self.pending_block = b""
        elif ftype == DATA:
            if payload:
                try:
                    self.send(frame(WINDOW_UPDATE, 0, 0, len(payload).to_bytes(4, "big")))
                except OSError:
                    pass  # the server is through with the connection
            stream["body"] += payload
        elif ftype == RST_STREAM:
            self.ended.setdefault(fsid, ("reset", int.from_bytes(payload, "big")))
        if ftype in (HEADERS, DATA) and flags & END_STREAM:
            self.ended.setdefault(fsid, ("response", int(stream["fields"].get(":status", 0)),
                                         stream["fields"], stream["body"]))

    def closes(self, timeout=CLIENT_TIMEOUT):
        """Reads until the server closes; False when it keeps the connection."""
        try:
            while self.read_frame(timeout) is not None:
                pass
            return True
        except TimeoutError:
            return False


# ---- attacks ------------------------------------------------------------------
# Each opens one connection, attacks on it and gives what the server made of
# it: ("goaway", code), ("closed",) for a close or reset without one, or
# ("timeout",) when the server still held it at the end of the wait.

def ended(c, timeout=CLIENT_TIMEOUT):
    try:
        return c.outcome(1 << 30, timeout)
    except TimeoutError:
        return ("timeout",)
    except OSError:
        return ("closed",)  # reset by the server
    finally:
        c.close()


def rapid_reset(port, path, tls=None, streams=3000):
    """HEADERS then RST_STREAM for each stream, all at once: more resets than
    nghttp2's own bucket holds (1,000)."""
    c = RawClient(port, tls)
    fields = c.fields(path)
    c.send(b"".join(c.headers(sid, fields) + frame(RST_STREAM, 0, sid, CANCEL.to_bytes(4, "big"))
                    for sid in range(1, 2 * streams, 2)))
    return ended(c)


def continuation_flood(port, path, tls=None, frames=2000):
    """A HEADERS without END_HEADERS and CONTINUATION frames that never end it."""
    c = RawClient(port, tls)
    first = frame(HEADERS, 0, 1, c.block(c.fields(path)))
    junk = frame(CONTINUATION, 0, 1, c.block([("x-junk", "j" * 1000)]))
    try:
        c.send(first)
        for _ in range(frames):
            c.send(junk)
    except OSError:
        pass  # the server ended it before the flood was through
    return ended(c)


def zero_window(port, path, tls=None, streams=100, hold=6):
    """Streams whose answers the client never lets in: a window of 0 and no
    WINDOW_UPDATE, held for hold seconds."""
    c = RawClient(port, tls, settings=setting(INITIAL_WINDOW_SIZE, 0))
    fields = c.fields(path)
    c.send(*[c.headers(sid, fields) for sid in range(1, 2 * streams, 2)])
    return ended(c, hold)


def stream_flood(port, path, tls=None, streams=2000, hold=3):
    """Streams opened far past SETTINGS_MAX_CONCURRENT_STREAMS, each a POST
    whose body never comes."""
    c = RawClient(port, tls)
    fields = c.fields(path, "POST")
    c.send(*[c.headers(sid, fields, False) for sid in range(1, 2 * streams, 2)])
    return ended(c, hold)
