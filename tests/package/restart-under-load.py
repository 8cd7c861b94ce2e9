#!/usr/bin/env python3
"""Restarts isapi-host as systemd does with isapi-host.socket, under a load of
short requests, and counts what the clients saw: this script holds the
listening socket (as the socket unit does), starts the host with it as
descriptor 3 (LISTEN_FDS=1, LISTEN_PID its own), runs COMMAND meanwhile (an
upgrade: dpkg -i), then stops the host and starts it again on the same socket,
as systemctl restart does. Exits 0 when no connect failed, no answer was cut
and every answer was 200.

  restart-under-load.py ADDR:PORT LOGDIR COMMAND -- HOST-COMMAND...
"""
import re
import signal
import socket
import subprocess
import sys
import threading
import time

CLIENTS = 16
LOAD_BEFORE = 1.0   # seconds of load before COMMAND, and after each step
START_TIMEOUT = 10
STOP_TIMEOUT = 20


def start(command, holder, log):
    out = open(log, "w")
    # By way of 100, in case the socket is descriptor 3 already.
    script = ('exec 100<&%d %d<&-; exec 3<&100 100<&-; LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"'
              % (holder.fileno(), holder.fileno()))
    proc = subprocess.Popen(["bash", "-c", script, "bash", *command], stdout=out,
                            stderr=subprocess.STDOUT, pass_fds=[holder.fileno()],
                            stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline and proc.poll() is None:
        with open(log) as f:
            if "listening on" in f.read():
                return proc
        time.sleep(0.05)
    with open(log) as f:
        sys.exit("the host did not start: " + f.read())


def main():
    address, _, port = sys.argv[1].rpartition(":")
    logdir, command = sys.argv[2], sys.argv[3]
    host_command = sys.argv[sys.argv.index("--") + 1:]
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind((address, int(port)))
    holder.listen(4096)

    counts = {"ok": 0, "status": 0, "connect": 0, "cut": 0}
    lock = threading.Lock()
    done = threading.Event()
    request = b"GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % address.encode()

    def client():
        while not done.is_set():
            try:
                s = socket.create_connection((address, int(port)), timeout=10)
            except OSError:
                with lock:
                    counts["connect"] += 1
                continue
            try:
                s.sendall(request)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = [int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")
                          if l.lower().startswith(b"content-length:")]
                # The back end's status line comes through: HTTP/1.0 from Python's.
                key = "ok" if re.match(rb"HTTP/1\.[01] 200 ", head) else "status"
                if not head or (length and len(body) != length[0]):
                    key = "cut"
            except OSError:
                key = "cut"
            finally:
                s.close()
            with lock:
                counts[key] += 1

    proc = start(host_command, holder, "%s/host-1.out" % logdir)
    threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    time.sleep(LOAD_BEFORE)
    print("== under load: " + command, flush=True)
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    time.sleep(LOAD_BEFORE)
    print("== under load: the restart (SIGTERM, then the next process on the socket)", flush=True)
    proc.send_signal(signal.SIGTERM)
    rc = proc.wait(STOP_TIMEOUT)
    proc = start(host_command, holder, "%s/host-2.out" % logdir)
    time.sleep(LOAD_BEFORE)
    done.set()
    for t in threads:
        t.join(STOP_TIMEOUT)
    proc.send_signal(signal.SIGTERM)
    rc2 = proc.wait(STOP_TIMEOUT)
    holder.close()
    print("answered 200: %(ok)d, other status: %(status)d, failed connects: %(connect)d, "
          "answers cut: %(cut)d" % counts)
    print("exit status of the old process %d, of the new %d" % (rc, rc2))
    ok = counts["ok"] > 100 and counts["status"] == counts["connect"] == counts["cut"] == 0
    sys.exit(0 if ok and rc == rc2 == 0 else 1)


if __name__ == "__main__":
    main()
