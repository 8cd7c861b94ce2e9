#!/usr/bin/env python3
"""Runs the Windows test host under wine against a scripted back end on
127.0.0.1:8080 and checks what the client, the back end and the two logs got.

Four runs of the host, in a fresh wine prefix:
  1. the DLL whose socket start-up fails: it must not load, and log nothing;
  2. the real DLL with the back end's port bound but not listening (back end down);
  3. and 4. the real DLL with the back end up: every row below, plus 64 requests
     that the back end answers only once all 64 are connected at the same time,
     once in each presentation (how the host hands a request over, below).
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from backend import ScriptedBackend  # noqa: E402
from urllib.parse import unquote_to_bytes  # noqa: E402

CONCURRENT = 64
# Long enough for a loaded machine; reaching it means requests were serialised.
BARRIER_TIMEOUT_S = 60
# Gaps between the pieces a response is played in, so the module's reads
# meet them one by one.
PAUSE_S = 0.05

HSE_STATUS_SUCCESS = 1
HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2
HSE_STATUS_ERROR = 4
ERROR_INVALID_PARAMETER = 87
ERROR_DLL_INIT_FAILED = 1114
WSAECONNREFUSED = 10061
# cbTotalBytes of a chunked upload under the Windows web server.
UNKNOWN_LENGTH = 0xFFFFFFFF
# The Windows web server's read-ahead of a body (UploadReadAheadSize).
READ_AHEAD = 48 * 1024
UPLOAD_SIZE = 10 * 1024 * 1024

SECRETS = [b"c2VjcmV0OnB3", b"cookie-secret-1", b"cookie-secret-2"]


def pattern(length, offset):
    """Bytes of every value, CR and LF among them, so no framing is taken from data."""
    period = bytes((i * 7 + offset) % 256 for i in range(256))
    return (period * (length // 256 + 1))[:length]


class Presentation:
    """How the host hands a request to the module. Raw, as isapi-host does by
    default: PATH_INFO as the client sent it, a chunked upload as a counted
    body (no Transfer-Encoding line, a Content-Length line added). Windows, as
    the Windows web server does: PATH_INFO percent-decoded, UNENCODED_URL as
    sent, a chunked upload of unknown length (cbTotalBytes 0xFFFFFFFF, no
    CONTENT_LENGTH, ALL_RAW as sent, decoded bytes in lpbData and ReadClient,
    which ends the body with TRUE and zero bytes)."""

    def __init__(self, name, windows):
        self.name = name
        self.windows = windows


PRESENTATIONS = [Presentation("raw", False), Presentation("windows", True)]
RAW = PRESENTATIONS[0]


def without_lines(block, name):
    return b"\r\n".join(line for line in block.split(b"\r\n")
                        if line.split(b":", 1)[0].strip().lower() != name.lower())


def decode_chunks(data):
    """The data and sizes of a chunked body that ends with an empty last chunk
    and no trailers, and the bytes after it; None when it is malformed."""
    sizes = []
    at = 0
    while True:
        end = data.find(b"\r\n", at)
        if end < 0 or not re.fullmatch(rb"[0-9A-Fa-f]+", data[at:end]):
            return None
        size = int(data[at:end], 16)
        at = end + 2
        if size == 0:
            break
        if data[at + size:at + size + 2] != b"\r\n":
            return None
        sizes.append((at, size))
        at += size + 2
    if data[at:at + 2] != b"\r\n":
        return None
    body = b"".join(data[start:start + size] for start, size in sizes)
    return body, [size for _, size in sizes], data[at + 2:]


def digest(data):
    return "%d bytes, SHA-256 %s" % (len(data), hashlib.sha256(data).hexdigest()[:16])


class Row:
    """One request: what the host hands the module, what the back end plays,
    what the client and the back end must get, and the status."""

    def __init__(self, name, path, *, method="GET", query="", raw=None, body=b"",
                 available=None, read_piece=None, fail=None, fail_write=0,
                 play=(), client=None, backend=None, status=HSE_STATUS_SUCCESS_AND_KEEP_CONN,
                 wait_for_close=True, barrier=False, protocol=None, http_status=200,
                 chunked_upload=False, early_answer=False, logged=None):
        self.name = name
        # A pattern of what the module appends to the log entry (HSE_APPEND_LOG_PARAMETER).
        self.logged = logged
        self.path = path
        self.method = method
        self.query = query
        # SERVER_PROTOCOL; None: the host does not give it, which counts as HTTP/1.1.
        self.protocol = protocol
        # The control block's dwHttpStatusCode after the call (the host starts it at 200).
        self.http_status = http_status
        self.raw = raw
        self.body = body
        self.available = len(body) if available is None else available
        self.read_piece = read_piece
        self.fail = fail or {}
        self.fail_write = fail_write
        self.play = list(play)
        self.client = b"".join(self.play) if client is None else client
        self.backend = backend
        self.status = status
        self.wait_for_close = wait_for_close
        self.barrier = barrier
        # The client sent the body chunked (raw has its Transfer-Encoding line);
        # the presentation says how the host hands it over.
        self.chunked_upload = chunked_upload
        # The back end answers before reading the body, then resets.
        self.early_answer = early_answer

    def forwarded_head(self, raw_sent):
        return (b"%s %s?%s HTTP/1.1\r\n" % (self.method.encode(), self.path.encode(),
                                             self.query.encode()) + raw_sent + b"\r\n")

    def unknown_length(self, presentation):
        return self.chunked_upload and presentation.windows

    def all_raw(self, presentation):
        """ALL_RAW as the host gives it."""
        if self.raw is None or not self.chunked_upload or presentation.windows:
            return self.raw
        return (without_lines(self.raw, b"Transfer-Encoding")
                + b"Content-Length: %d\r\n" % len(self.body))

    def scenario(self, presentation):
        path = self.path.encode()
        variables = {"REQUEST_METHOD": self.method.encode(),
                     "PATH_INFO": unquote_to_bytes(path) if presentation.windows else path,
                     "QUERY_STRING": self.query.encode()}
        if presentation.windows:
            variables["UNENCODED_URL"] = path + (b"?" + self.query.encode() if self.query else b"")
        if not self.unknown_length(presentation):
            variables["CONTENT_LENGTH"] = str(len(self.body)).encode()
        if self.raw is not None:
            variables["ALL_RAW"] = self.all_raw(presentation)
        if self.protocol is not None:
            variables["SERVER_PROTOCOL"] = self.protocol.encode()
        lines = ["request %s" % self.name]
        lines += ["var %s %s" % (k, v.hex()) for k, v in variables.items()]
        lines += ["fail %s %d" % (k, v) for k, v in self.fail.items()]
        lines += ["body %s" % self.body.hex(), "available %d" % self.available]
        if self.unknown_length(presentation):
            lines.append("total %d" % UNKNOWN_LENGTH)
        if self.read_piece:
            lines.append("readpiece %d" % self.read_piece)
        if self.fail_write:
            lines.append("failwrite %d" % self.fail_write)
        lines.append("end")
        return "\n".join(lines) + "\n"


def counted(status_line, headers, body):
    head = status_line + b"".join(h + b"\r\n" for h in headers)
    return head + b"Content-Length: %d\r\n\r\n" % len(body), body


def make_rows():
    rows = []
    body120 = pattern(120, 1)
    raw_get = b"Host: localhost\r\nAccept: */*\r\nCookie: sid=cookie-secret-1\r\n"
    get_play = [b"HTTP/1.1 200 OK\r\nContent-Ty",
                b"pe: text/plain\r\nSet-Cookie: sid=cookie-secret-2\r\nContent-Length: 120\r\n\r\n",
                body120[:40], body120[40:]]
    rows.append(Row("get", "/app/list", query="x=1", raw=raw_get, play=get_play,
                    backend=b"GET /app/list?x=1 HTTP/1.1\r\n" + raw_get + b"\r\n"))

    raw_keep = b"Host: localhost\r\nConnection: Keep-Alive\r\nAccept: */*\r\n"
    rows.append(Row("keepalive", "/app/keepalive", raw=raw_keep,
                    play=[b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", b"hello"],
                    client=b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                           b"Connection: Keep-Alive\r\n\r\nhello",
                    backend=b"GET /app/keepalive? HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
                    status=HSE_STATUS_SUCCESS_AND_KEEP_CONN))

    # Most of the body is still with the host, and it hands it over in
    # pieces smaller than the module asks for.
    post_body = pattern(40000, 3)
    raw_post = (b"Host: localhost\r\nContent-Type: application/octet-stream\r\n"
                b"Content-Length: 40000\r\nAuthorization: Basic c2VjcmV0OnB3\r\n")
    digest = hashlib.sha256(post_body).hexdigest().encode()
    rows.append(Row("post", "/app/post", method="POST", raw=raw_post, body=post_body,
                    available=1000, read_piece=3000,
                    play=counted(b"HTTP/1.1 201 Created\r\n", [], digest),
                    backend=b"POST /app/post? HTTP/1.1\r\n" + raw_post + b"\r\n" + post_body))

    rows.append(Row("redirect", "/app/redirect", raw=b"Host: localhost\r\n",
                    play=[b"HTTP/1.1 302 Found\r\nLocation: http://localhost:8080/app/next?port=8080\r\n"
                          b"Content-Length: 0\r\n\r\n"],
                    client=b"HTTP/1.1 302 Found\r\nLocation: http://localhost/app/next?port=8080\r\n"
                           b"Content-Length: 0\r\n\r\n"))

    chunk = pattern(2048, 5)
    rows.append(Row("chunked", "/app/chunked", raw=b"Host: localhost\r\n",
                    play=[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"5\r\nhel",
                          b"lo\r\n", b"800\r\n" + chunk[:700], chunk[700:] + b"\r\n0\r\n", b"\r\n"]))

    rows.append(Row("untilclose", "/app/untilclose", raw=b"Host: localhost\r\n",
                    play=[b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", b"until ",
                          b"the back end closes"], wait_for_close=False, status=HSE_STATUS_SUCCESS))

    # Write 1 is the header block; the body's fails as if the client had gone.
    head, body = counted(b"HTTP/1.1 200 OK\r\n", [], pattern(3000, 7))
    rows.append(Row("writefail", "/app/writefail", raw=b"Host: localhost\r\n", play=[head, body],
                    fail_write=2, client=head, status=HSE_STATUS_ERROR))

    # Failed GetServerVariable calls: the module learns why from the
    # thread's last error, set by the host inside the call.
    ok = counted(b"HTTP/1.1 200 OK\r\n", [], b"ok")
    # Headers it could not read: whether the client asked to close is unknown.
    rows.append(Row("noheaders", "/app/noheaders", raw=None, play=ok,
                    backend=b"GET /app/noheaders? HTTP/1.1\r\n\r\n", status=HSE_STATUS_SUCCESS))
    rows.append(Row("badparam", "/app/badparam", raw=b"Host: localhost\r\n",
                    fail={"ALL_RAW": ERROR_INVALID_PARAMETER}, play=ok,
                    backend=b"GET /app/badparam? HTTP/1.1\r\n\r\n", status=HSE_STATUS_SUCCESS))
    # Too large for the relay's buffers: the host is told what to answer.
    rows.append(Row("toolarge", "/app/toolarge", raw=b"X-Big: " + b"a" * 12000 + b"\r\n",
                    client=b"", status=HSE_STATUS_ERROR, http_status=431))
    rows.append(Row("longpath", "/app/" + "p" * 1100, raw=b"Host: localhost\r\n",
                    client=b"", status=HSE_STATUS_ERROR, http_status=414))

    # The client's keep-alive line in lower case, an HTTP/1.0 client, one that asks to close.
    rows.append(Row("keepalivelower", "/app/keepalivelower",
                    raw=b"Host: localhost\r\nconnection: keep-alive\r\n", play=ok,
                    client=ok[0].replace(b"\r\n\r\n", b"\r\nConnection: Keep-Alive\r\n\r\n") + ok[1],
                    backend=b"GET /app/keepalivelower? HTTP/1.1\r\nHost: localhost\r\n\r\n"))
    rows.append(Row("http10", "/app/http10", raw=b"Host: localhost\r\n", protocol="HTTP/1.0",
                    play=ok, backend=b"GET /app/http10? HTTP/1.0\r\nHost: localhost\r\n\r\n",
                    status=HSE_STATUS_SUCCESS))
    rows.append(Row("close", "/app/close", raw=b"Host: localhost\r\nConnection: close\r\n",
                    play=ok, status=HSE_STATUS_SUCCESS,
                    backend=b"GET /app/close? HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))

    # A client's chunked upload. Under the Windows web server the module gets
    # it decoded and of unknown length, and sends it on in chunks of its own.
    raw_upload = (b"Host: localhost\r\nContent-Type: application/octet-stream\r\n"
                  b"Transfer-Encoding: chunked\r\n")
    upload = pattern(UPLOAD_SIZE, 9)
    rows.append(Row("upload", "/app/upload", method="POST", raw=raw_upload, body=upload,
                    available=READ_AHEAD, chunked_upload=True,
                    play=counted(b"HTTP/1.1 201 Created\r\n", [], b"stored")))
    # Pieces of an odd size, smaller than the module asks for.
    rows.append(Row("uploadpieces", "/app/uploadpieces", method="POST", raw=raw_upload,
                    body=pattern(200001, 11), available=777, read_piece=4093,
                    chunked_upload=True, play=counted(b"HTTP/1.1 201 Created\r\n", [], b"ok")))
    # Refused after its header block, as Tomcat does for an upload over its
    # limit: the answer reaches the client, the rest of the body stays unread.
    # Nothing is read ahead, so the refusal meets the module in its ReadClient loop.
    rows.append(Row("earlyanswer", "/app/earlyanswer", method="POST", raw=raw_upload,
                    body=upload, available=0, chunked_upload=True, early_answer=True,
                    play=[b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 10\r\n"
                          b"Connection: close\r\n\r\ntoo large\n"],
                    status=HSE_STATUS_SUCCESS))

    # A client's %3F and %23 reach the back end encoded in either presentation,
    # so the back end splits the target where the client's did; bytes outside
    # printable ASCII come back encoded too.
    path = "/app/a%3Fb%23c%20d%C3%A9"
    rows.append(Row("decodedpath", path, query="x=1%3F%23", raw=b"Host: localhost\r\n", play=ok,
                    backend=b"GET %s?x=1%%3F%%23 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            % path.encode()))

    for n in range(CONCURRENT):
        raw = b"Host: localhost\r\nX-Client-Seq: %d\r\n" % n
        path = "/app/concurrent/%d" % n
        rows.append(Row("concurrent%d" % n, path, raw=raw, barrier=True,
                        play=counted(b"HTTP/1.1 200 OK\r\n", [b"X-Seq: %d" % n], b"reply %d" % n),
                        backend=b"GET %s? HTTP/1.1\r\n" % path.encode() + raw + b"\r\n"))
    return rows


class Checks:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def expect(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failures.append(what)
            print("FAIL " + what)


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_host(args, dll, scenario_text, label):
    scenario = "-"
    if scenario_text is not None:
        scenario_file = os.path.join(args.work, "scenario-%s.txt" % label)
        with open(scenario_file, "w") as out:
            out.write(scenario_text)
        scenario = wine_path(scenario_file)
    results_file = os.path.join(args.work, "results-%s.txt" % label)
    if os.path.exists(results_file):
        os.remove(results_file)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    # No Mono or Gecko installer dialogs, and no menu entries in the home folder.
    env.update(WINEPREFIX=args.prefix, WINEDEBUG="-all,err+module",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    host = os.path.join(args.bin, "corvane-winhost.exe")
    started = time.monotonic()
    proc = subprocess.run([args.wine, host, wine_path(dll), scenario, wine_path(results_file)],
                          env=env, capture_output=True, timeout=600)
    elapsed = time.monotonic() - started
    print("wine run '%s': exit %d after %.1f s" % (label, proc.returncode, elapsed))
    if proc.returncode != 0 or not os.path.exists(results_file):
        sys.stdout.write(proc.stderr.decode("latin-1"))
        sys.exit("FAIL: the test host ended with exit code %d in run '%s'"
                 % (proc.returncode, label))
    results = {"requests": {}}
    with open(results_file, "rb") as handle:
        for line in handle.read().decode("latin-1").splitlines():
            fields = line.split(" ")
            if fields[0] == "request":
                (name, status, writes, reads, read_bytes, support, violations, client,
                 http_status, empty_reads, logged) = fields[1:12]
                results["requests"][name] = {
                    "status": int(status), "writes": int(writes), "reads": int(reads),
                    "empty_reads": int(empty_reads),
                    "read_bytes": int(read_bytes), "support": int(support),
                    "violations": bytes.fromhex(violations).decode("latin-1"),
                    "client": bytes.fromhex(client), "http_status": int(http_status),
                    "logged": bytes.fromhex(logged).decode("latin-1")}
            else:
                results[fields[0]] = fields[1:]
    return results


def check_module_face(checks, results, label):
    """Version record, and the host's unload steps."""
    checks.expect(results.get("load") == ["ok"], "%s: the DLL did not load: %s"
                  % (label, results.get("load")))
    checks.expect(results.get("version") == ["1", "40000", b"Corvane Embedding".hex(), "1", "1"],
                  "%s: GetExtensionVersion gave %s, expected TRUE, 0x40000, 'Corvane Embedding' "
                  "with its zero, nothing written past the record" % (label, results.get("version")))
    checks.expect(results.get("terminate") == ["1"], "%s: TerminateExtension gave %s"
                  % (label, results.get("terminate")))
    checks.expect(results.get("free") == ["1"], "%s: FreeLibrary gave %s"
                  % (label, results.get("free")))
    checks.expect("error" not in results, "%s: host error: %s" % (label, results.get("error")))


def check_reads(checks, result, row, presentation, name):
    """What the module took by ReadClient: the body held back, to its end."""
    held_back = len(row.body) - row.available
    read, empty = result["read_bytes"], result["empty_reads"]
    given = result["reads"] - empty
    if row.early_answer:
        # The back end never reads it, so the module's sends fail long
        # before 10 MiB; the rest must not be read.
        checks.expect(read < held_back and empty == 0,
                      "%s: ReadClient gave %d bytes and %d ends of the body; expected fewer "
                      "than %d and none, the body abandoned" % (name, read, empty, held_back))
        return
    # A body of unknown length ends with one empty read; a counted one needs none.
    expected_empty = 1 if row.unknown_length(presentation) else 0
    checks.expect((read, empty) == (held_back, expected_empty),
                  "%s: ReadClient gave %d bytes and %d ends of the body, expected %d and %d"
                  % (name, read, empty, held_back, expected_empty))
    # Without a smaller piece the count is the module's own block size.
    if row.read_piece or held_back == 0:
        expected = -(-held_back // row.read_piece) if row.read_piece else 0
        checks.expect(given == expected, "%s: ReadClient gave bytes in %d calls, expected %d"
                      % (name, given, expected))


def check_upload(checks, received, row, presentation, name):
    """A client's chunked upload as the back end got it: counted as the host
    handed it over, or chunked by the module when its length was unknown."""
    if len(received) != 1:
        checks.expect(False, "%s: back end got %d requests" % (name, len(received)))
        return
    head, _, body = received[0].partition(b"\r\n\r\n")
    expected_head = row.forwarded_head(row.all_raw(presentation))
    checks.expect(head + b"\r\n\r\n" == expected_head, "%s: back end got the header block %r, "
                  "expected %r" % (name, head, expected_head))
    if row.early_answer:
        return  # its body stays unread
    if not row.unknown_length(presentation):
        checks.expect(body == row.body, "%s: back end got a body of %s, expected %s"
                      % (name, digest(body), digest(row.body)))
        return
    lines = [line.lower() for line in head.split(b"\r\n")]
    checks.expect(b"transfer-encoding: chunked" in lines and
                  not any(line.startswith(b"content-length") for line in lines),
                  "%s: the forwarded header block did not keep Transfer-Encoding: chunked "
                  "alone: %r" % (name, head))
    checks.expect(body.endswith(b"\r\n0\r\n\r\n"), "%s: the forwarded body ends with %r, "
                  "expected the last chunk" % (name, body[-20:]))
    decoded = decode_chunks(body)
    if decoded is None:
        checks.expect(False, "%s: the forwarded body is not well-formed chunks: %r"
                      % (name, body[:80]))
        return
    data, sizes, tail = decoded
    checks.expect(not tail, "%s: %d bytes after the last chunk" % (name, len(tail)))
    checks.expect(data == row.body, "%s: the chunks hold %s, the host handed over %s"
                  % (name, digest(data), digest(row.body)))
    if row.read_piece:
        # Each piece the host handed over is one chunk.
        held_back = len(row.body) - row.available
        pieces = [row.available] + [row.read_piece] * (held_back // row.read_piece)
        pieces += [held_back % row.read_piece] if held_back % row.read_piece else []
        checks.expect(sizes == pieces, "%s: chunks of %s, expected one chunk a piece: %s"
                      % (name, sizes[:8], pieces[:8]))


def check_requests(checks, results, rows, backend, presentation):
    got = results["requests"]
    for row in rows:
        name = "%s (%s)" % (row.name, presentation.name)
        result = got.get(row.name)
        if result is None:
            checks.expect(False, "%s: no result" % name)
            continue
        checks.expect(result["status"] == row.status, "%s: status %d, expected %d"
                      % (name, result["status"], row.status))
        checks.expect(result["http_status"] == row.http_status,
                      "%s: dwHttpStatusCode %d, expected %d"
                      % (name, result["http_status"], row.http_status))
        checks.expect(result["client"] == row.client, "%s: client got %r, expected %r"
                      % (name, result["client"][:300], row.client[:300]))
        checks.expect(not result["violations"], "%s: %s" % (name, result["violations"]))
        checks.expect(result["support"] == 0, "%s: ServerSupportFunction called" % name)
        if row.logged is not None:
            checks.expect(re.fullmatch(row.logged, result["logged"]) is not None,
                          "%s: appended %r to the log entry, expected %r"
                          % (name, result["logged"], row.logged))
        elif row.status != HSE_STATUS_ERROR:
            checks.expect(result["logged"] == "", "%s: appended %r to the log entry"
                          % (name, result["logged"]))
        check_reads(checks, result, row, presentation, name)
        with backend.lock:
            received = list(backend.received.get(row.path, []))
        if row.chunked_upload:
            check_upload(checks, received, row, presentation, name)
        elif row.backend is not None:
            checks.expect(received == [row.backend], "%s: back end got %r, expected %r"
                          % (name, [r[:300] for r in received], row.backend[:300]))
        elif not row.play:
            checks.expect(received == [], "%s: the back end was contacted" % name)
        else:
            checks.expect(len(received) == 1, "%s: back end got %d requests"
                          % (name, len(received)))


def read_log(checks, prefix, name):
    path = os.path.join(prefix, "drive_c", name)
    checks.expect(os.path.exists(path), "c:\\%s was not written" % name)
    if not os.path.exists(path):
        return []
    with open(path, "rb") as handle:
        data = handle.read()
    # Windows line ends, and no line end of any other kind inside an entry.
    checks.expect(data.endswith(b"\r\n"), "c:\\%s does not end with CR LF" % name)
    checks.expect(data.count(b"\n") == data.count(b"\r\n") == data.count(b"\r"),
                  "c:\\%s has a bare CR or LF: an entry was cut or mixed" % name)
    return data[:-2].split(b"\r\n")


def check_entry_log(checks, prefix, requests):
    lines = read_log(checks, prefix, "log2.txt")
    started = lines.count(b"Request Started")
    processed = lines.count(b"Request Processed")
    checks.expect(started == processed == requests and len(lines) == 2 * requests,
                  "entry log: %d lines, %d 'Request Started', %d 'Request Processed'; expected "
                  "%d of each and nothing else" % (len(lines), started, processed, requests))
    print("entry log: %d lines" % len(lines))


def check_relay_log(checks, prefix, rows, down_row):
    """The log of the run with the back end down and of each presentation's run."""
    runs = len(PRESENTATIONS)
    lines = read_log(checks, prefix, "log.txt")
    data = b"\r\n".join(lines)
    allowed = {b"", b"Connection: Keep-Alive", b"Writing Posted Data now !!",
               b"Posted data Written", b"Request Over !!!", b"Unable to Write to remote entity",
               b"Invalid index", b"Invalid Parameter", b"Insufficient Buffer size"}
    for row in rows + [down_row]:
        for presentation in PRESENTATIONS:
            allowed.update((row.all_raw(presentation) or b"").split(b"\r\n"))
        allowed.update(row.client.split(b"\r\n\r\n", 1)[0].split(b"\r\n"))
    generated = re.compile(rb"(Read : \d+,[0-9a-f]+|Size \d+|[0-9a-fA-F]+"
                           rb"|(Authorization|Cookie|Set-Cookie): .*)\Z")
    foreign = [line for line in lines if line not in allowed and not generated.match(line)]
    checks.expect(not foreign, "relay log: %d lines that no single entry has, e.g. %r"
                  % (len(foreign), foreign[:3]))
    for secret in SECRETS:
        checks.expect(secret not in data, "relay log shows the credential %r" % secret)
    for n in range(CONCURRENT):
        for line in (b"X-Seq: %d" % n, b"X-Client-Seq: %d" % n):
            checks.expect(lines.count(line) == runs, "relay log has %r %d times, expected %d"
                          % (line, lines.count(line), runs))
    successes = sum(1 for row in rows if row.status != HSE_STATUS_ERROR)
    uploads = [row for row in rows if row.body]
    # A body the back end refused early is not written to its end.
    written = [row for row in uploads if not row.early_answer]
    for text, count in ((b"Request Over !!!", successes), (b"Invalid index", 1),
                        (b"Invalid Parameter", 1), (b"Insufficient Buffer size", 1),
                        (b"Unable to Write to remote entity", 1),
                        (b"Writing Posted Data now !!", len(uploads)),
                        (b"Posted data Written", len(written))):
        checks.expect(lines.count(text) == count * runs, "relay log has %r %d times, expected %d"
                      % (text, lines.count(text), count * runs))
    print("relay log: %d lines" % len(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--bin", required=True, help="the cross build's bin folder")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    checks = Checks()
    rows = make_rows()
    down_row = Row("down", "/app/down", raw=b"Host: localhost\r\nX-Down: 1\r\n", client=b"",
                   status=HSE_STATUS_ERROR,
                   logged=r"backend connect failed: .+ \(%d\)" % WSAECONNREFUSED)
    # Holding the port from the start keeps other programs off it; until
    # listen() a connect to it is refused, as with a back end that is down.
    try:
        backend = ScriptedBackend(rows + [down_row], CONCURRENT, BARRIER_TIMEOUT_S, PAUSE_S)
    except RuntimeError as error:
        sys.exit("FAIL: %s" % error)

    results = run_host(args, os.path.join(args.bin, "nostartup", "corvane.dll"), None, "nostartup")
    checks.expect(results.get("load") == ["failed", str(ERROR_DLL_INIT_FAILED)],
                  "socket start-up failure: LoadLibrary gave %s, expected failure with %d"
                  % (results.get("load"), ERROR_DLL_INIT_FAILED))
    for name in ("log.txt", "log2.txt"):
        checks.expect(not os.path.exists(os.path.join(args.prefix, "drive_c", name)),
                      "socket start-up failure: c:\\%s was written" % name)

    dll = os.path.join(args.bin, "corvane.dll")
    results = run_host(args, dll, down_row.scenario(RAW), "down")
    check_module_face(checks, results, "back end down")
    check_requests(checks, results, [down_row], backend, RAW)

    backend.listen()
    for presentation in PRESENTATIONS:
        # Both runs use the same paths.
        with backend.lock:
            backend.received.clear()
        results = run_host(args, dll, "".join(row.scenario(presentation) for row in rows),
                           "up-" + presentation.name)
        check_module_face(checks, results, "back end up, %s presentation" % presentation.name)
        check_requests(checks, results, rows, backend, presentation)
    for error in backend.errors:
        checks.expect(False, error)

    requests = len(rows) * len(PRESENTATIONS) + 1
    check_entry_log(checks, args.prefix, requests)
    check_relay_log(checks, args.prefix, rows, down_row)

    print("%d checks passed, %d failed (%d requests, %d of them at once, in %d presentations)"
          % (checks.passed, len(checks.failures), requests, CONCURRENT, len(PRESENTATIONS)))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
