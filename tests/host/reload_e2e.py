#!/usr/bin/env python3
"""End-to-end tests of isapi-host's reload (SIGHUP) and of restarts on sockets
handed over as systemd's socket activation does (LISTEN_FDS, LISTEN_PID),
with the echo test extension. Run one group:
  reload_e2e.py --host BIN --echo SO --refuse SO --noterm SO --fixed SO GROUP
"""
import argparse
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import Reader, exchange, make_certificate  # noqa: E402

ARGS = None
GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"


def free_port():
    """A loopback port nothing listens on now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def listening_socket(port=0, backlog=1024):
    """A socket as systemd's ListenStream= makes it: bound, listening, held here."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    return s


class Served:
    """isapi-host started as a service manager starts it: the given listening
    sockets as descriptors 3, 4, ... with LISTEN_FDS and LISTEN_PID set for it
    (its own pid: the shell that sets them execs the host)."""

    def __init__(self, *flags, sockets=(), wait_for=r"^isapi-host: extension ", env=None,
                 extension=None):
        # Through numbers above any in use, so that no move overwrites a socket
        # still to be moved.
        up = " ".join("%d<&%d %d<&-" % (100 + i, s.fileno(), s.fileno()) for i, s in enumerate(sockets))
        down = " ".join("%d<&%d %d<&-" % (3 + i, 100 + i, 100 + i) for i in range(len(sockets)))
        script = 'exec %s; exec %s; LISTEN_PID=$$ LISTEN_FDS=%d exec "$@"' % (up, down, len(sockets)) \
            if sockets else 'exec "$@"'
        module = ["--extension", extension or ARGS.echo] if extension != "" else []
        cmd = ["bash", "-c", script, "bash", ARGS.host, *module, *flags]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     pass_fds=[s.fileno() for s in sockets],
                                     stdin=subprocess.DEVNULL, env=env)
        self.out, self.err = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self._readers:
            r.start()
        if not self.wait_line(wait_for, timeout=10):
            self.kill()
            raise RuntimeError("isapi-host did not start: %s %s" % (self.out, self.err))

    def _pump(self, stream, lines):
        for line in stream:
            with self._lock:
                lines.append(line.rstrip("\n"))

    def lines(self, stream="out"):
        with self._lock:
            return list(self.out if stream == "out" else self.err)

    def count(self, pattern, stream="out"):
        return len([l for l in self.lines(stream) if re.search(pattern, l)])

    def wait_line(self, pattern, stream="out", timeout=5, after=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(pattern, stream) > after:
                return True
            if self.proc.poll() is not None:
                time.sleep(0.05)  # the pumps take the last lines
                return self.count(pattern, stream) > after
            time.sleep(0.01)
        return False

    def ports(self, scheme="http"):
        return [int(m.group(1)) for l in self.lines()
                for m in [re.search(r"^isapi-host: listening on %s://127\.0\.0\.1:(\d+)/" % scheme, l)] if m]

    def reload(self):
        """SIGHUP; True when the reload was done, False when it was refused."""
        done = self.count(r"^isapi-host: reloaded the settings$")
        refused = self.count(r"^isapi-host: reload refused", "err")
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.count(r"^isapi-host: reloaded the settings$") > done:
                return True
            if self.count(r"^isapi-host: reload refused", "err") > refused:
                return False
            time.sleep(0.01)
        raise AssertionError("no answer to SIGHUP: %s %s" % (self.out, self.err))

    def stop(self, timeout=15):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout)
        self.kill()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        for r in self._readers:
            r.join(2)
        self.proc.stdout.close()
        self.proc.stderr.close()
        with self._lock:
            reports = [l for l in self.err if "Sanitizer" in l or "runtime error:" in l]
        if reports:
            raise AssertionError("isapi-host reported:\n" + "\n".join(self.err))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def get(port, path="/", context=None, whole=False):
    """Status of one request on a new connection (the response when whole)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    if context:
        s = context.wrap_socket(s, server_hostname="localhost")
    s.sendall(b"GET %s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" % path.encode())
    response = Reader(s).response()
    s.close()
    return response if whole else response.status


def post(reader, size):
    """Status of a POST of size bytes on the reader's connection."""
    reader.sock.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n%s"
                        % (size, b"x" * size))
    return reader.response().status


def is_echo(response):
    """The echo test extension's answer, not the fixed one's."""
    return response.status == 200 and b"REQUEST_METHOD=GET" in response.body


class Reload(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.conf = os.path.join(self.tmp, "host.conf")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, text):
        with open(self.conf, "w") as f:
            f.write(text)

    def test_listeners_added_and_removed_under_a_client(self):
        first, second = free_port(), free_port()
        self.write('listen = ["127.0.0.1:%d"]\naccess-log = ""\n' % first)
        with Served("-c", self.conf) as h:
            self.assertEqual(h.ports(), [first])
            idle = socket.create_connection(("127.0.0.1", first), timeout=5)
            idle.sendall(GET)
            idle_reader = Reader(idle)
            self.assertEqual(idle_reader.response().status, 200)
            busy = socket.create_connection(("127.0.0.1", first), timeout=5)
            busy.sendall(GET)
            busy_reader = Reader(busy)
            self.assertEqual(busy_reader.response().status, 200)
            # In flight through the reload: it gets its whole answer, then the close.
            busy.sendall(b"GET /sleep?800 HTTP/1.1\r\nHost: a\r\n\r\n")
            time.sleep(0.2)

            self.write('listen = ["127.0.0.1:%d"]\naccess-log = ""\n' % second)
            self.assertTrue(h.reload(), h.err)
            self.assertEqual(get(second), 200)
            self.assertTrue(refused(first))
            self.assertTrue(idle_reader.closed(), "an idle connection of the removed listener stays")
            slept = busy_reader.response()
            self.assertEqual((slept.status, slept.body), (200, b"slept\n"))
            self.assertTrue(busy_reader.closed())
            idle.close()
            busy.close()
            self.assertTrue(h.wait_line(r"no longer listening on http://127\.0\.0\.1:%d/" % first))

            # Both, then the first again on its own.
            for ports in ([first, second], [first]):
                self.write("listen = [%s]\n" % ", ".join('"127.0.0.1:%d"' % p for p in ports))
                self.assertTrue(h.reload(), h.err)
                for port in (first, second):
                    if port in ports:
                        self.assertEqual(get(port), 200, port)
                    else:
                        self.assertTrue(refused(port), port)
            self.assertEqual(h.stop(), 0)

    def test_a_plain_listener_made_tls_on_its_port(self):
        cert, key = make_certificate(self.tmp, "server")
        context = ssl.create_default_context(cafile=cert)
        port = free_port()
        self.write('listen = ["127.0.0.1:%d"]\naccess-log = ""\n' % port)
        with Served("-c", self.conf) as h:
            self.assertEqual(get(port), 200)
            self.write('listen-tls = ["127.0.0.1:%d"]\ntls-cert = "%s"\ntls-key = "%s"\n'
                       'access-log = ""\n' % (port, cert, key))
            self.assertTrue(h.reload(), h.err)
            self.assertEqual(get(port, context=context), 200)
            self.write('listen = ["127.0.0.1:%d"]\naccess-log = ""\n' % port)
            self.assertTrue(h.reload(), h.err)
            self.assertEqual(get(port), 200)
            self.assertEqual(h.stop(), 0)

    def test_a_broken_file_is_refused_and_the_old_settings_serve_on(self):
        port, other = free_port(), free_port()
        log = os.path.join(self.tmp, "access.log")
        good = 'listen = ["127.0.0.1:%d"]\naccess-log = "%s"\n' % (port, log)
        taken = listening_socket()
        none = os.path.join(self.tmp, "none")
        # (case, file, what standard error says)
        rows = [
            ("unknown setting", good + "max-tread = 8\n", r"host\.conf:3: unknown setting 'max-tread'"),
            ("text for a number", good + 'threads = "many"\n', r"host\.conf:3: threads: Value many"),
            ("a listener on a taken port",
             'listen = ["127.0.0.1:%d", "127.0.0.1:%d"]\n' % (other, taken.getsockname()[1]),
             r"cannot listen on 127\.0\.0\.1:%d: Address already in use" % taken.getsockname()[1]),
            ("an access log in no folder", 'listen = ["127.0.0.1:%d"]\naccess-log = "%s/a.log"\n'
             % (port, none), r"cannot open access log %s/a\.log \(No such file" % re.escape(none)),
            ("a missing certificate", good + 'listen-tls = "127.0.0.1:%d"\ntls-cert = "%s.crt"\n'
             'tls-key = "%s.key"\n' % (other, none, none), r"cannot reload the TLS certificate: "),
            ("the file gone", None, r"cannot read the configuration file"),
        ]
        try:
            self.write(good)
            with Served("-c", self.conf) as h:
                served = 0
                for name, text, words in rows:
                    with self.subTest(name):
                        if text is None:
                            os.unlink(self.conf)
                        else:
                            self.write(text)
                        self.assertFalse(h.reload(), "reloaded: %s" % text)
                        self.assertTrue(h.wait_line(words, "err"), h.err)
                        self.assertEqual(get(port, "/" + name.replace(" ", "-")), 200)
                        served += 1
                        self.assertTrue(refused(other))
                self.assertEqual(h.stop(), 0)
            with open(log) as f:
                self.assertEqual(len(f.read().splitlines()), served)
        finally:
            taken.close()

    def test_the_access_log_path_changes(self):
        port = free_port()
        first, second = os.path.join(self.tmp, "first.log"), os.path.join(self.tmp, "second.log")
        self.write('listen = ["127.0.0.1:%d"]\naccess-log = "%s"\n' % (port, first))
        def get_ended(path):
            # A request's line is written when its call ends, which may be
            # after its answer reached the client; a second request on the
            # same connection is read only after that end.
            reader = Reader(socket.create_connection(("127.0.0.1", port), timeout=5))
            for sent in (path, "/sync"):
                reader.sock.sendall(b"GET %s HTTP/1.1\r\nHost: a\r\n\r\n" % sent.encode())
                self.assertEqual(reader.response().status, 200)
            reader.sock.close()

        with Served("-c", self.conf) as h:
            get_ended("/one")
            for target, path in ((second, "/two"), ("", "/none"), (first, "/three")):
                self.write('listen = ["127.0.0.1:%d"]\naccess-log = "%s"\n' % (port, target))
                self.assertTrue(h.reload(), h.err)
                get_ended(path)
            self.assertEqual(h.stop(), 0)

        def paths(name):
            with open(name) as f:
                found = [re.search(r'"GET (\S+) ', l).group(1) for l in f]
            return [p for p in found if p != "/sync"]
        self.assertEqual(paths(first), ["/one", "/three"])
        self.assertEqual(paths(second), ["/two"])

    def test_limits_and_time_outs_reach_new_requests(self):
        port = free_port()
        base = 'listen = ["127.0.0.1:%d"]\naccess-log = ""\n' % port
        self.write(base + "max-body = 1000\n")
        with Served("-c", self.conf) as h:
            kept = Reader(socket.create_connection(("127.0.0.1", port), timeout=5))
            self.assertEqual(post(kept, 500), 200)
            self.write(base + "max-body = 100\nheader-timeout = 1\n")
            self.assertTrue(h.reload(), h.err)
            self.assertTrue(h.wait_line(r"^isapi-host: new requests take the new max-body, "
                                        r"header-timeout$"))
            # The next request on a connection kept from before takes them too.
            self.assertEqual(post(kept, 500), 413)
            kept.sock.close()
            fresh = Reader(socket.create_connection(("127.0.0.1", port), timeout=5))
            self.assertEqual(post(fresh, 50), 200)
            self.assertEqual(post(fresh, 101), 413)
            fresh.sock.close()
            # A header block left half-sent gets its 408 after 1 s, not the 10 s default.
            slow = socket.create_connection(("127.0.0.1", port), timeout=5)
            slow.sendall(b"GET / HTTP/1.1\r\n")
            begun = time.monotonic()
            self.assertEqual(Reader(slow).response().status, 408)
            self.assertLess(time.monotonic() - begun, 3)
            slow.close()
            self.assertEqual(h.stop(), 0)

    def test_the_extension_is_swapped_after_its_last_call(self):
        port = free_port()
        mark = os.path.join(self.tmp, "terminated")
        base = 'listen = ["127.0.0.1:%d"]\naccess-log = ""\n' % port
        self.write(base + 'extension = "%s"\n' % ARGS.echo)
        env = dict(os.environ, ECHO_TERMINATE_MARK=mark)
        with Served("-c", self.conf, env=env, extension="") as h:
            self.assertTrue(is_echo(get(port, whole=True)))
            busy = socket.create_connection(("127.0.0.1", port), timeout=5)
            busy.sendall(b"GET /sleep?1500 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            time.sleep(0.3)
            self.write(base + 'extension = "%s"\n' % ARGS.fixed)
            self.assertTrue(h.reload(), h.err)
            self.assertTrue(h.wait_line(r"^isapi-host: extension .*libcorvane_fixed\.so, version "
                                        r"\d+\.\d+, \"Fixed response\" takes new requests"))
            self.assertEqual(get(port, whole=True).body, b"Hello, world\n")
            # The old one serves its call on, and is not terminated meanwhile.
            self.assertFalse(os.path.exists(mark))
            slept = Reader(busy).response()
            self.assertEqual((slept.status, slept.body), (200, b"slept\n"))
            busy.close()
            self.assertTrue(h.wait_line(r"^isapi-host: the replaced extension .*libcorvane_echo\.so "
                                        r"ended its last call; terminated and unloaded$"))
            self.assertTrue(os.path.exists(mark))

            # A module that refuses to start, or lacks an entry point, is refused.
            for module, words in ((ARGS.refuse, "GetExtensionVersion refused to start"),
                                  (ARGS.noterm, "does not export TerminateExtension"),
                                  (os.path.join(self.tmp, "none.so"), "cannot load")):
                with self.subTest(module=module):
                    self.write(base + 'extension = "%s"\n' % module)
                    self.assertFalse(h.reload())
                    self.assertTrue(h.wait_line(re.escape(words), "err"), h.err)
                    self.assertEqual(get(port, whole=True).body, b"Hello, world\n")
            # Back to the first module: a new instance of it.
            self.write(base + 'extension = "%s"\n' % ARGS.echo)
            self.assertTrue(h.reload(), h.err)
            self.assertTrue(is_echo(get(port, whole=True)))
            self.assertEqual(h.stop(), 0)

    def test_a_module_replaced_under_its_name_is_loaded_anew(self):
        port = free_port()
        module = os.path.join(self.tmp, "extension.so")

        def put(source):
            shutil.copy(source, module + ".new")
            os.rename(module + ".new", module)
        put(ARGS.echo)
        self.write('listen = ["127.0.0.1:%d"]\naccess-log = ""\nextension = "%s"\n' % (port, module))
        with Served("-c", self.conf, extension="") as h:
            self.assertTrue(is_echo(get(port, whole=True)))
            # Read again, the same file: no new instance.
            self.assertTrue(h.reload(), h.err)
            self.assertEqual(h.count(r"takes new requests"), 0)
            for source, echo in ((ARGS.fixed, False), (ARGS.echo, True)):
                put(source)
                self.assertTrue(h.reload(), h.err)
                self.assertTrue(h.wait_line(r"^isapi-host: the replaced extension %s ended"
                                            % re.escape(module), after=int(echo)))
                self.assertEqual(is_echo(get(port, whole=True)), echo)
            self.assertEqual(h.count(r"takes new requests"), 2)
            self.assertEqual(h.stop(), 0)

    def test_settings_that_wait_for_a_restart_are_named(self):
        port = free_port()
        self.write('listen = ["127.0.0.1:%d"]\nthreads = 4\n' % port)
        with Served("-c", self.conf, "--queue", "9") as h:
            # The flag wins over the file at a reload too.
            self.write('listen = ["127.0.0.1:%d"]\nthreads = 5\nqueue = 3\n' % port)
            self.assertTrue(h.reload(), h.err)
            self.assertEqual(h.count(r"^isapi-host: \S+ changed; it takes effect at the next restart$"), 1)
            self.assertTrue(h.wait_line(r"^isapi-host: threads changed"))
            self.assertEqual(get(port), 200)
            self.assertEqual(h.stop(), 0)


class Load:
    """Clients sending short requests until stopped, each on a new connection
    (Connection: close) or on kept connections. A kept connection that the
    host closes before any byte of an answer is opened anew, as HTTP clients
    do; an answer cut short or a connect that fails is a failure."""

    def __init__(self, port, clients=16, keep_alive=False):
        self.port = port
        self.keep_alive = keep_alive
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.ok = 0
        self.other_status = 0
        self.connect_failed = []
        self.cut = []
        self.reconnects = 0
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def _count(self, name, value=1):
        with self.lock:
            setattr(self, name, getattr(self, name) + value)

    def _connect(self):
        try:
            return socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except OSError as e:
            with self.lock:
                self.connect_failed.append(repr(e))
            return None

    def _run(self):
        request = GET if self.keep_alive else b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
        s = None
        reader = None
        while not self.stop_event.is_set():
            if s is None:
                s = self._connect()
                if s is None:
                    time.sleep(0.01)
                    continue
                reader = Reader(s)
                fresh = True
            try:
                s.sendall(request)
                status = reader.response().status
            except (EOFError, ConnectionResetError, BrokenPipeError) as e:
                s.close()
                s = None
                if not fresh and not reader.buf:
                    self._count("reconnects")  # a kept connection closed at a stop
                else:
                    with self.lock:
                        self.cut.append(repr(e))
                continue
            except OSError as e:
                s.close()
                s = None
                with self.lock:
                    self.cut.append(repr(e))
                continue
            fresh = False
            self._count("ok" if status == 200 else "other_status")
            if not self.keep_alive or reader.buf or status != 200:
                s.close()
                s = None
        if s is not None:
            s.close()

    def finish(self):
        self.stop_event.set()
        for t in self.threads:
            t.join(20)


class Handoff(unittest.TestCase):
    """Restarts as systemd runs them with the socket unit: the socket stays in
    the manager's hands (here the test's), the old process stops, the next one
    takes the socket. Clients meanwhile wait in the backlog."""

    def restarts_under_load(self, keep_alive):
        holder = listening_socket()
        port = holder.getsockname()[1]
        flags = ("--listen", "127.0.0.1:%d" % port, "--access-log", "")
        host = Served(*flags, sockets=[holder])
        load = Load(port, keep_alive=keep_alive)
        try:
            self.assertEqual(host.ports(), [port])
            self.assertEqual(host.lines("err"), [])
            for _ in range(3):
                time.sleep(0.5)
                self.assertEqual(host.stop(), 0)
                host = Served(*flags, sockets=[holder])
            time.sleep(0.5)
        finally:
            load.finish()
            host.kill()
            holder.close()
        print("\n%d answered, %d kept connections opened anew" % (load.ok, load.reconnects))
        self.assertGreater(load.ok, 500)
        self.assertEqual(load.connect_failed, [])
        self.assertEqual(load.cut, [])
        self.assertEqual(load.other_status, 0)
        return load

    def test_restarts_refuse_no_client(self):
        self.restarts_under_load(keep_alive=False)

    def test_restarts_cut_no_answer_on_kept_connections(self):
        load = self.restarts_under_load(keep_alive=True)
        # 16 kept connections each closed at most once a stop.
        self.assertLessEqual(load.reconnects, 3 * 16)

    def test_the_socket_matches_its_listener_by_address(self):
        holder = listening_socket()
        port = holder.getsockname()[1]
        spare = listening_socket()
        spare_port = spare.getsockname()[1]
        own = free_port()
        conf = os.path.join(self.tmp, "host.conf")

        def write(ports):
            with open(conf, "w") as f:
                f.write("listen = [%s]\n" % ", ".join('"127.0.0.1:%d"' % p for p in ports))
        warning = r"warning: the socket handed over on 127\.0\.0\.1:%d is no listener" % spare_port
        try:
            write([own, port])
            with Served("-c", conf, sockets=[spare, holder]) as h:
                self.assertEqual(sorted(h.ports()), sorted([own, port]))
                self.assertEqual(get(own), 200)
                self.assertEqual(get(port), 200)
                # The one no listener names is told about: its clients would wait in vain.
                self.assertEqual(h.count(warning, "err"), 1)
                # A reload that names it takes it (a bind would fail: the test holds
                # it); one that drops it again gives it back for a later one.
                for ports, warnings in (([own, port, spare_port], 1), ([own, port], 2),
                                        ([port, spare_port], 2)):
                    write(ports)
                    self.assertTrue(h.reload(), h.err)
                    self.assertEqual(h.count(warning, "err"), warnings)
                    for p in (own, port, spare_port):
                        if p in ports:
                            self.assertEqual(get(p), 200, p)
                    if own not in ports:
                        self.assertTrue(refused(own))
                self.assertEqual(h.stop(), 0)
            # The sockets are the holder's still: the next process takes them.
            with Served("--listen", "127.0.0.1:%d" % port, sockets=[holder]) as h:
                self.assertEqual(get(port), 200)
                self.assertEqual(h.stop(), 0)
        finally:
            holder.close()
            spare.close()

    def test_descriptors_for_another_process_or_no_socket(self):
        holder = listening_socket()
        port = holder.getsockname()[1]
        try:
            # LISTEN_PID of another process: descriptor 3 is not taken, so the
            # host binds the port itself, which the holder has.
            env = dict(os.environ, LISTEN_PID="1", LISTEN_FDS="1")
            r = subprocess.run(["bash", "-c", 'exec 100<&%d; exec 3<&100 100<&-; exec "$@"' % holder.fileno(), "bash", ARGS.host,
                                "--extension", ARGS.echo, "--listen", "127.0.0.1:%d" % port],
                               env=env, pass_fds=[holder.fileno()], capture_output=True, text=True,
                               timeout=20, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("cannot listen on 127.0.0.1:%d: Address already in use" % port, r.stderr)
        finally:
            holder.close()
        with open(os.devnull) as f, Served("--listen", "127.0.0.1:%d" % port, sockets=[f]) as h:
            self.assertEqual(get(port), 200)
            self.assertEqual(h.lines("err"), ["isapi-host: warning: inherited descriptor 3 is no "
                                              "listening TCP socket (not a socket); closed"])
            self.assertEqual(h.stop(), 0)

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("host", "echo", "refuse", "noterm", "fixed"):
        p.add_argument("--" + name, required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
