#!/usr/bin/env python3
"""Opens many kept-alive client connections to isapi-host, makes one request on
each, leaves them idle and reports what they cost the host: threads and
resident memory. Fails when the idle connections added a thread or when the
host stops answering."""
import argparse
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n"
# Whole answers of the fixed-response extension are well under this.
MAX_ANSWER = 4096
DEADLINE_S = 60.0


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else ""
    return int(fields["Threads"]), int(fields["VmRSS"])


def ask(sock):
    """One request on a connection; True when a whole 200 answer came back."""
    sock.sendall(REQUEST)
    data = b""
    while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 13:
        chunk = sock.recv(MAX_ANSWER)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b"HTTP/1.1 200")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--count", type=int, default=10000)
    args = parser.parse_args()

    threads_before, rss_before = status_of(args.pid)
    start = time.monotonic()
    socks = []
    try:
        for _ in range(args.count):
            if time.monotonic() - start > DEADLINE_S:
                print(f"FAIL: only {len(socks)} connections within {DEADLINE_S:.0f} s")
                return 1
            s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
            if not ask(s):
                print(f"FAIL: connection {len(socks) + 1} got no whole answer")
                return 1
            socks.append(s)
        time.sleep(1.0)
        threads_idle, rss_idle = status_of(args.pid)
        # Idle ones still work, and a new client is still served.
        reused = all(ask(s) for s in socks[:: max(1, len(socks) // 100)])
        with socket.create_connection(("127.0.0.1", args.port), timeout=10) as fresh:
            fresh_ok = ask(fresh)
    finally:
        for s in socks:
            s.close()

    per_conn = (rss_idle - rss_before) / max(1, len(socks))
    print(f"{len(socks)} idle kept-alive connections: threads {threads_before} -> {threads_idle}, "
          f"RSS {rss_before / 1024:.1f} -> {rss_idle / 1024:.1f} MiB "
          f"({per_conn:.1f} KiB per connection), reused ok: {reused}, new client ok: {fresh_ok}")
    if threads_idle > threads_before or not reused or not fresh_ok:
        print("FAIL: idle connections cost threads or the host stopped answering")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
