#!/usr/bin/env python3
"""Runs the Windows test host under wine against a scripted back end on
127.0.0.1:8080 and checks what the client, the back end and the two logs got.

Three runs of the host, in a fresh wine prefix:
  1. the DLL whose socket start-up fails: it must not load, and log nothing;
  2. the real DLL with the back end's port bound but not listening (back end down);
  3. the real DLL with the back end up: every row below, plus 64 requests that
     the back end answers only once all 64 are connected at the same time.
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

SECRETS = [b"c2VjcmV0OnB3", b"cookie-secret-1", b"cookie-secret-2"]


def pattern(length, offset):
    """Bytes of every value, CR and LF among them, so no framing is taken from data."""
    return bytes((i * 7 + offset) % 256 for i in range(length))


class Row:
    """One request: what the host hands the module, what the back end plays,
    what the client and the back end must get, and the status."""

    def __init__(self, name, path, *, method="GET", query="", raw=None, body=b"",
                 available=None, read_piece=None, fail=None, fail_write=0,
                 play=(), client=None, backend=None, status=HSE_STATUS_SUCCESS_AND_KEEP_CONN,
                 wait_for_close=True, barrier=False, protocol=None, http_status=200):
        self.name = name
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

    def forwarded_head(self, raw_sent):
        return (b"%s %s?%s HTTP/1.1\r\n" % (self.method.encode(), self.path.encode(),
                                             self.query.encode()) + raw_sent + b"\r\n")

    def scenario(self):
        variables = {"REQUEST_METHOD": self.method.encode(), "PATH_INFO": self.path.encode(),
                     "QUERY_STRING": self.query.encode(),
                     "CONTENT_LENGTH": str(len(self.body)).encode()}
        if self.raw is not None:
            variables["ALL_RAW"] = self.raw
        if self.protocol is not None:
            variables["SERVER_PROTOCOL"] = self.protocol.encode()
        lines = ["request %s" % self.name]
        lines += ["var %s %s" % (k, v.hex()) for k, v in variables.items()]
        lines += ["fail %s %d" % (k, v) for k, v in self.fail.items()]
        lines += ["body %s" % self.body.hex(), "available %d" % self.available]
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

    # Writes 1-3 are the status line, the length and the blank line; the
    # first body block fails as if the client had gone.
    head, body = counted(b"HTTP/1.1 200 OK\r\n", [], pattern(3000, 7))
    rows.append(Row("writefail", "/app/writefail", raw=b"Host: localhost\r\n", play=[head, body],
                    fail_write=3 + 1, client=head, status=HSE_STATUS_ERROR))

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
                 http_status) = fields[1:10]
                results["requests"][name] = {
                    "status": int(status), "writes": int(writes), "reads": int(reads),
                    "read_bytes": int(read_bytes), "support": int(support),
                    "violations": bytes.fromhex(violations).decode("latin-1"),
                    "client": bytes.fromhex(client), "http_status": int(http_status)}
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


def check_requests(checks, results, rows, backend):
    got = results["requests"]
    for row in rows:
        result = got.get(row.name)
        if result is None:
            checks.expect(False, "%s: no result" % row.name)
            continue
        checks.expect(result["status"] == row.status, "%s: status %d, expected %d"
                      % (row.name, result["status"], row.status))
        checks.expect(result["http_status"] == row.http_status,
                      "%s: dwHttpStatusCode %d, expected %d"
                      % (row.name, result["http_status"], row.http_status))
        checks.expect(result["client"] == row.client, "%s: client got %r, expected %r"
                      % (row.name, result["client"][:300], row.client[:300]))
        checks.expect(not result["violations"], "%s: %s" % (row.name, result["violations"]))
        checks.expect(result["support"] == 0, "%s: ServerSupportFunction called" % row.name)
        held_back = len(row.body) - row.available
        expected_reads = -(-held_back // row.read_piece) if row.read_piece else 0
        checks.expect((result["read_bytes"], result["reads"]) == (held_back, expected_reads),
                      "%s: ReadClient gave %d bytes in %d calls, expected %d in %d"
                      % (row.name, result["read_bytes"], result["reads"], held_back,
                         expected_reads))
        received = backend.received.get(row.path, [])
        if row.backend is not None:
            checks.expect(received == [row.backend], "%s: back end got %r, expected %r"
                          % (row.name, [r[:300] for r in received], row.backend[:300]))
        elif not row.play:
            checks.expect(received == [], "%s: the back end was contacted" % row.name)
        else:
            checks.expect(len(received) == 1, "%s: back end got %d requests"
                          % (row.name, len(received)))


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
    lines = read_log(checks, prefix, "log.txt")
    data = b"\r\n".join(lines)
    allowed = {b"", b"Connection: Keep-Alive", b"Writing Posted Data now !!",
               b"Posted data Written", b"Request Over !!!", b"Unable to Write to remote entity",
               b"Invalid index", b"Invalid Parameter", b"Insufficient Buffer size"}
    for row in rows + [down_row]:
        allowed.update((row.raw or b"").split(b"\r\n"))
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
            checks.expect(lines.count(line) == 1, "relay log has %r %d times, expected once"
                          % (line, lines.count(line)))
    successes = sum(1 for row in rows if row.status != HSE_STATUS_ERROR)
    for text, count in ((b"Request Over !!!", successes), (b"Invalid index", 1),
                        (b"Invalid Parameter", 1), (b"Insufficient Buffer size", 1),
                        (b"Unable to Write to remote entity", 1),
                        (b"Writing Posted Data now !!", 1), (b"Posted data Written", 1)):
        checks.expect(lines.count(text) == count, "relay log has %r %d times, expected %d"
                      % (text, lines.count(text), count))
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
                   status=HSE_STATUS_ERROR)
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
    results = run_host(args, dll, down_row.scenario(), "down")
    check_module_face(checks, results, "back end down")
    check_requests(checks, results, [down_row], backend)

    backend.listen()
    results = run_host(args, dll, "".join(row.scenario() for row in rows), "up")
    check_module_face(checks, results, "back end up")
    check_requests(checks, results, rows, backend)
    for error in backend.errors:
        checks.expect(False, error)

    check_entry_log(checks, args.prefix, len(rows) + 1)
    check_relay_log(checks, args.prefix, rows, down_row)

    print("%d checks passed, %d failed (%d requests, %d of them at once)"
          % (checks.passed, len(checks.failures), len(rows) + 1, CONCURRENT))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
