"""The real miner against the bundled test pool, which checks every share with the project's
own proof of work: over the line protocol and over HTTP, every share is accepted."""

import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

import unitfile

from poolutil import CHILD_ENV, TESTPOOL, Lines, Miner, TestPoolProcess, end_child

# About one nonce in a hundred reaches this, so shares come several times a second.
SHARE_TARGET = "700000000000000"


class TestPool:
    def __init__(self):
        self.proc = subprocess.Popen(
            [TESTPOOL, "--port", "0", "--http-port", "0", "--share-target", SHARE_TARGET,
             "--job-interval", "2", "--duration", "120"],
            stdout=subprocess.PIPE, text=True, env=CHILD_ENV)
        self.lines = []
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(20):
            raise AssertionError("test pool did not start:\n" + "\n".join(self.lines))
        m = re.search(r"line=(\S+) http=(\S+)", self.lines[-1])
        self.line_addr, self.http_url = m.group(1), "http://" + m.group(2)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("listening "):
                self.ready.set()

    def finish(self):
        """Stops the pool and gives its summary line."""
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)
        self.reader.join(20)  # its last lines may still wait in the pipe
        return self.lines[-1]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


@unittest.skipUnless(os.path.exists(TESTPOOL), "test pool not built")
class EndToEndTest(unittest.TestCase):
    def test_every_share_is_verified_and_accepted(self):
        pool = TestPool()
        self.addCleanup(pool.close)
        mined = 0
        for mode, where in (("-pool", pool.line_addr), ("-http", pool.http_url)):
            with self.subTest(mode=mode):
                with Miner(mode, where, "-user", "1S01e2e", "-worker", "w" + mode[1:],
                           threads=2) as miner:
                    # Mine across at least one job change.
                    first = miner.wait_for("^new job j")
                    miner.wait_for("^new job j", start=first + 1, timeout=30)
                    miner.wait_for(lambda l: '"accepted":3,' in l, timeout=60)
                    self.assertEqual(miner.stop(), 0)
                    exit_line = miner.summary()
                    m = re.match(r"^exit: accepted=(\d+) rejected=0 blocks=\d+$", exit_line)
                    self.assertIsNotNone(m, exit_line)
                    mined += int(m.group(1))
        summary = pool.finish()
        m = re.match(r"^summary: jobs=\d+ logins=1 shares=(\d+) accepted=(\d+) rejected=0 "
                     r"blocks=\d+$", summary)
        self.assertIsNotNone(m, "\n".join(pool.lines))
        # A share in flight when a miner stopped is counted by the pool only.
        self.assertEqual(m.group(1), m.group(2))
        self.assertGreaterEqual(int(m.group(2)), mined)
        self.assertTrue(any("(127.0.0.1:" in l and ", http)" in l for l in pool.lines))


@unittest.skipUnless(os.path.exists(TESTPOOL), "test pool not built")
class TestPoolCommandLineTest(unittest.TestCase):
    def test_version_and_option_errors(self):
        with open(os.path.join(unitfile.ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(tarnwick VERSION (\S+)", f.read()).group(1)
        r = subprocess.run([TESTPOOL, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "tarnwick-testpool %s\n" % version, ""))
        # An unknown option given last, a missing value, a stray argument: getopt's own line or
        # ours, then the usage, status 2.
        for args, said in ((["--port", "0", "--nope"], "unrecognized option '--nope'"),
                           (["--port"], "option '--port' requires an argument"),
                           (["--port=0", "stray"], "unexpected argument 'stray'"),
                           (["--tls-port", "65536"], "bad value 65536 for --tls-port"),
                           (["--tls-port", "0", "--tls-cert", "c.pem"],
                            "--tls-cert and --tls-key go together"),
                           (["--tls-cert", "c.pem", "--tls-key", "k.pem"],
                            "--tls-cert needs --tls-port")):
            r = subprocess.run([TESTPOOL, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "")
            first, usage = r.stderr.splitlines()[:2]
            self.assertTrue(first.endswith(said), first)
            self.assertEqual(usage, "usage: tarnwick-testpool [options]")

    def test_refusing_ports_are_held_from_the_start(self):
        """While --refuse-for refuses connections, its ports are the pool's: a second pool on
        one of them ends at once, status 1, whether it refuses too or not."""
        first = TestPoolProcess("--tls-port", "0", "--refuse-for", "600")
        self.addCleanup(first.close)
        ports = {"--port": first.line, "--http-port": first.http[len("http://"):],
                 "--tls-port": first.tls}
        for option, addr in ports.items():
            host, port = addr.rsplit(":", 1)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection((host, int(port)), timeout=10).close()
            for refusing in ([], ["--refuse-for", "600"]):
                with self.subTest(option=option, refusing=refusing):
                    args = {"--port": "0", "--http-port": "0", option: port}
                    r = subprocess.run([TESTPOOL, *[x for kv in args.items() for x in kv],
                                        *refusing, "--duration", "60"],
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual((r.returncode, r.stdout), (1, ""))
                    self.assertEqual(r.stderr, "cannot listen on 127.0.0.1 port %s: Address "
                                               "already in use\n" % port)

    def test_refused_then_dropped_connections_and_what_the_ports_report(self):
        """--refuse-for and --drop-after on the plain and the TLS line ports, a failed TLS
        handshake, and outside text in the event lines written with escapes."""
        proc = subprocess.Popen([TESTPOOL, "--port", "0", "--http-port", "0", "--tls-port", "0",
                                 "--refuse-for", "1", "--drop-after", "1", "--duration", "60"],
                                stdout=subprocess.PIPE, env=CHILD_ENV)
        self.addCleanup(end_child, proc)
        out = Lines(proc.stdout)
        listening = out.wait_for(lambda l: l.startswith("listening "), 20)
        self.assertIsNotNone(listening, out.snapshot())
        line, http, tls = [(a.rsplit(":", 1)[0], int(a.rsplit(":", 1)[1])) for a in
                           re.search(r"line=(\S+) http=(\S+) tls=(\S+) ", listening).groups()]
        for addr in (line, http, tls):
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(addr, timeout=10).close()
        self.assertIsNotNone(out.wait_for(lambda l: l == "accepting connections", 20))

        def until_closed(conn):
            try:
                while conn.recv(65536):
                    pass
            except OSError:  # TLS ended without a close_notify
                pass

        start = time.monotonic()  # before any connection is accepted
        conns = []
        for addr in (line, tls, tls, http):
            c = socket.create_connection(addr, timeout=10)
            self.addCleanup(c.close)
            conns.append(c)
        plain, raw_tls, tls_conn, web = conns
        peers = ["127.0.0.1:%d" % c.getsockname()[1] for c in conns]
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        tls_conn = ctx.wrap_socket(tls_conn)
        self.addCleanup(tls_conn.close)
        login = b'{"id":1,"method":"login","params":["u\\u0085\\\\x","w\\ty"]}\n'
        for c in (plain, tls_conn):
            c.sendall(login)
            self.assertIn(b'"status":"OK"', c.recv(65536))
        raw_tls.sendall(b"GET / HTTP/1.0\r\n\r\n")  # plain text on the TLS port
        web.sendall(b"GET /work?login=a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(web.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        # Both line-protocol connections end a second after they were accepted.
        for c in (plain, tls_conn):
            until_closed(c)
            self.assertGreaterEqual(time.monotonic() - start, 1.0)
        for want in ("connect %s (line)" % peers[0], "connect %s (tls)" % peers[2],
                     "login u\\u0085\\\\x.w\\ty from %s agent=" % peers[0],
                     "tls handshake failed from %s: http request" % peers[1],
                     "http miner a\\nb polling from %s" % peers[3],
                     "disconnect " + peers[0], "disconnect " + peers[2]):
            self.assertIsNotNone(out.wait_for(lambda l: l == want, 20), (want, out.snapshot()))
        # The HTTP connection is not dropped.
        web.sendall(b"GET /nowhere HTTP/1.1\r\n\r\n")
        self.assertTrue(web.recv(65536).startswith(b"HTTP/1.1 404 Not Found\r\n"))


if __name__ == "__main__":
    unittest.main()
