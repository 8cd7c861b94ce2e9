#!/usr/bin/env python3
"""End-to-end tests of isapi-host's configuration file (-c) and its check (-t),
with the echo test extension. Run one group:
  config_e2e.py --host BIN --echo SO --refuse SO --noterm SO --fixed SO GROUP
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import Host, exchange, make_certificate  # noqa: E402

ARGS = None
# The user a permission test runs as when the tests run as root, whom no mode stops.
NOBODY = 65534


def run_host(*args, as_nobody=False):
    cmd = [ARGS.host, *args]
    if as_nobody:
        cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", *cmd]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)


def faults(stderr):
    """The lines of standard error that are no warning."""
    return [line for line in stderr.splitlines() if not line.startswith("isapi-host: warning: ")]


class Config(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        os.chmod(cls.tmp, 0o755)  # for the row run as nobody
        cls.cert, cls.key = make_certificate(cls.tmp, "server")
        cls.other_cert, _ = make_certificate(cls.tmp, "other")
        for name in (cls.cert, cls.key):
            os.chmod(name, 0o644)
        cls.readonly = os.path.join(cls.tmp, "readonly")
        os.mkdir(cls.readonly, 0o555)
        cls.a_file = os.path.join(cls.tmp, "a-file")
        open(cls.a_file, "w").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def write(self, text, name="host.conf"):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def tls(self, cert=None, key=None):
        return ('listen-tls = "127.0.0.1:8443"\ntls-cert = "%s"\ntls-key = "%s"\n'
                % (cert or self.cert, key or self.key))

    def test_each_file(self):
        # (name, file, extra flags, exit code, line expected on stdout or stderr)
        none = os.path.join(self.tmp, "none")
        rows = [
            ("good file", "threads = 8\n" + self.tls() + 'presentation = "windows"\n', [], 0,
             "{conf}: configuration is ok"),
            ("unknown key", "# the service\n\nmax-tread = 8\n", [], 1,
             "{conf}:3: unknown setting 'max-tread'"),
            ("bad value type", 'io-threads = 2\nthreads = "many"\n', [], 1,
             "{conf}:2: threads: Value many not in range"),
            ("missing certificate", self.tls(cert=none + ".pem"), [], 1,
             "{conf}:2: tls-cert: cannot read the certificate " + none + ".pem"),
            ("mismatched key", self.tls(cert=self.other_cert), [], 1,
             "{conf}:2: tls-cert: the key " + self.key + " does not belong to the certificate "
             + self.other_cert),
            ("extension without entry points", 'extension = "%s"\n' % ARGS.noterm, [], 1,
             "{conf}:1: extension: " + ARGS.noterm + " does not export TerminateExtension"),
            # Were GetExtensionVersion called, this module would refuse.
            ("GetExtensionVersion is not called", 'extension = "%s"\n' % ARGS.refuse, [], 0,
             "{conf}: configuration is ok"),
            ("missing temporary folder", 'temp-dir = "%s"\n' % none, [], 1,
             "{conf}:1: temp-dir: cannot create temporary files in " + none),
            ("temporary folder that is a file", 'temp-dir = "%s"\n' % self.a_file, [], 1,
             "{conf}:1: temp-dir: cannot create temporary files in " + self.a_file),
            ("bad listen address", 'listen = ["127.0.0.1:1", "300.1.1.1:80"]\n', [], 1,
             "{conf}:1: listen: '300.1.1.1' is not an IP address"),
            ("listen address of the wrong shape", 'listen = "nowhere"\n', [], 1,
             "{conf}:1: listen wants ADDR:PORT, got 'nowhere'"),
            ("flags win over a broken file", 'threads = 0\nlisten = "300.1.1.1:80"\n',
             ["--threads", "4", "--listen", "127.0.0.1:1"], 0, "{conf}: configuration is ok"),
            ("a bad flag beside a good file", "threads = 4\n", ["--queue", "0"], 1,
             "--queue: Value 0 not in range"),
        ]
        for name, text, flags, code, line in rows:
            with self.subTest(name):
                conf = self.write(text)
                flags = (["--extension", ARGS.echo] if "extension" not in text else []) + flags
                r = run_host("-t", "-c", conf, *flags)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                line = line.format(conf=conf)
                if code == 0:
                    self.assertEqual(r.stdout, "isapi-host: " + line + "\n")
                    self.assertEqual(faults(r.stderr), [])
                else:
                    self.assertEqual(r.stdout, "")
                    got = faults(r.stderr)
                    self.assertEqual(len(got), 1, r.stderr)
                    self.assertTrue(got[0].startswith("isapi-host: " + line), got[0])

    def test_every_fault_on_its_own_line(self):
        conf = self.write('extension = "%s"\n%stemp-dir = "%s"\n'
                          % (ARGS.noterm, self.tls(cert=self.other_cert), self.a_file))
        r = run_host("-t", "-c", conf)
        self.assertEqual(r.returncode, 1)
        got = faults(r.stderr)
        self.assertEqual(len(got), 3, r.stderr)
        for line, setting in zip(got, ("3: tls-cert", "1: extension", "5: temp-dir")):
            self.assertTrue(line.startswith("isapi-host: %s:%s: " % (conf, setting)), line)

    def test_unwritable_temporary_folder(self):
        conf = self.write('temp-dir = "%s"\n' % self.readonly)
        as_nobody = os.geteuid() == 0
        if as_nobody and shutil.which("setpriv") is None:
            self.skipTest("root writes anywhere, and setpriv is not here to drop it")
        r = run_host("-t", "-c", conf, "--extension", ARGS.echo, as_nobody=as_nobody)
        if as_nobody and "cannot load" in r.stderr:
            self.skipTest("the build folder is closed to nobody: " + r.stderr)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("%s:1: temp-dir: cannot create temporary files in %s (Permission denied)"
                      % (conf, self.readonly), r.stderr)

    def test_without_a_file(self):
        r = run_host("-t", "--extension", ARGS.echo, "--threads", "2")
        self.assertEqual((r.returncode, r.stdout), (0, "isapi-host: configuration is ok\n"))
        r = run_host("-t", "--extension", ARGS.echo, "--threads", "0")
        self.assertEqual(r.returncode, 1)
        r = run_host("-t", "-c", os.path.join(self.tmp, "none.conf"), "--extension", ARGS.echo)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot read the configuration file", r.stderr)

    def test_the_address_a_running_server_holds_passes(self):
        # -t parses listening addresses and binds none, so it passes beside the server.
        with Host(ARGS.host, ARGS.echo) as h:
            r = run_host("-t", "--listen", "127.0.0.1:%d" % h.port, "--extension", ARGS.echo)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(exchange(h.port, b"GET / HTTP/1.0\r\n\r\n")[:12], b"HTTP/1.1 200")
            self.assertEqual(h.stop(), 0)

    def test_the_server_takes_the_file_and_flags_win(self):
        # The file's listen is no address at all: the flag's must be the one used.
        conf = self.write('listen = "300.1.1.1:80"\nthreads = 3\nmax-threads = 7\n')
        for flags, threads in (([], 3), (["--threads", "5"], 5)):
            with self.subTest(flags=flags):
                with Host(ARGS.host, ARGS.echo, "-c", conf, *flags) as h:
                    self.assertIsNotNone(h.find(r"%d worker threads, up to 7 when busy" % threads),
                                         h.out)
                    self.assertEqual(h.stop(), 0)

    def test_a_broken_file_stops_the_start(self):
        conf = self.write("threads = 3\nmax-tread = 8\n")
        r = run_host("-c", conf, "--listen", "127.0.0.1:0", "--extension", ARGS.echo)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "isapi-host: %s:2: unknown setting 'max-tread'\n" % conf)

    def test_the_template_passes_its_own_check(self):
        r = run_host("--print-config-template")
        self.assertEqual(r.returncode, 0)
        conf = self.write(r.stdout)
        r = run_host("-t", "-c", conf, "--extension", ARGS.echo)
        self.assertEqual(r.returncode, 0, r.stderr)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for name in ("host", "echo", "refuse", "noterm", "fixed"):
        p.add_argument("--" + name, required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
