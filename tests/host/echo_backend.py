#!/usr/bin/env python3
"""A back end on Python's http.server: files from a folder for GET and HEAD,
for POST an answer naming the body's length and SHA-256, and at /stream a
chunked body that pauses between its two halves."""
import hashlib
import http.server
import sys
import time

STREAM_PAUSE = 0.6


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        # In pieces: uploads of many MiB at once must not fill this process either.
        n = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        got = 0
        while got < n:
            piece = self.rfile.read(min(n - got, 1 << 16))
            if not piece:
                break
            digest.update(piece)
            got += len(piece)
        out = ("%d %s\n" % (got, digest.hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_GET(self):
        if self.path.split("?")[0] != "/stream":
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i, part in enumerate((b"first half, ", b"still the first half; ", b"second half\n")):
            if i == 2:
                time.sleep(STREAM_PAUSE)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    folder = sys.argv[1]
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 8080), lambda *a, **k: Handler(*a, directory=folder, **k))
    print("ready", flush=True)
    server.serve_forever()
