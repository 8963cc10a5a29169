"""-proxy: the value is read at start (a malformed one is one line and status 2, which never
shows the password); the proxies the miner goes through: microsocks and tinyproxy as the
helpers start them, refusing a wrong password the way the miner's reasons expect, and the
scripted hostile proxy playing each case of the refusal table; and the miner through them:
mining over the line protocol, TLS and HTTP polling with shares accepted, the password in no
output, a wrong password and each hostile case ending the session with its line while the pool
is never dialled, a stalled proxy ended by the dial's time-out."""

import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

import unitfile
from poolutil import MINER_CMD, LinePool, Miner, TestPoolProcess, closed_port, wait_until
from proxyutil import CASES, MICROSOCKS, TINYPROXY, HostileProxy, Microsocks, Tinyproxy, read_exact

TEXTFILE = os.path.join(unitfile.ROOT, "contrib", "prometheus", "tarnwick-textfile")
# About one nonce in a hundred reaches this, so shares come several times a second.
SHARE_TARGET = "700000000000000"

SECRET = "s3cr%40t"  # percent-encoded in the URL: "s3cr@t"


def run_miner(*args):
    return subprocess.run([*MINER_CMD, "-threads", "1", "-user", "1S01abc", *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


class Option(unittest.TestCase):
    def test_a_malformed_value_is_one_line_without_the_password(self):
        cases = [
            ("socks5://alice:" + SECRET + "@127.0.0.1:0",
             'invalid -proxy value "socks5://***@127.0.0.1:0": the port is a number from 1 to '
             "65535"),
            ("socks4://alice:" + SECRET + "@127.0.0.1:1080",
             'invalid -proxy value "socks4://***@127.0.0.1:1080": SOCKS4 is not supported: use '
             "socks5:// or socks5h://"),
            ("alice:" + SECRET + "@127.0.0.1:1080",
             'invalid -proxy value "***@127.0.0.1:1080": expected socks5://, socks5h:// or '
             "http:// and [USER:PASS@]HOST:PORT"),
            ("http://alice:" + SECRET + "%zz@[::1:3128",
             'invalid -proxy value "http://***@[::1:3128": a % in the user name or password '
             "begins an escape of two hex digits (%25 for %)"),
        ]
        for value, line in cases:
            with self.subTest(value=value):
                r = run_miner("-proxy", value)
                self.assertEqual((r.returncode, r.stderr), (2, line + "\n"))
                for secret in ("s3cr", "alice"):
                    self.assertNotIn(secret, r.stdout + r.stderr)

    def test_a_value_that_reads_lets_the_miner_start(self):
        for value in ("socks5h://alice:" + SECRET + "@127.0.0.1:1", "http://[::1]:3128/",
                      "SOCKS5://127.0.0.1:1080"):
            with self.subTest(value=value):
                r = run_miner("-proxy", value, "-pool", "127.0.0.1:1")
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
                self.assertIn("stopping: end of standard input", r.stdout)
                self.assertNotIn("s3cr", r.stdout)


class Target:
    """A pool stand-in on 127.0.0.1 that writes "hello" to each connection and closes it;
    `count` is the number of connections it took."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.count += 1
            c.sendall(b"hello")
            c.close()

    def close(self):
        self.listener.close()


def socks_connect(addr, user, password, port):
    """A SOCKS5 CONNECT to 127.0.0.1:`port` through `addr`, offering the user name and password
    when given: the replies as received, then what the tunnel gave."""
    host, p = addr.rsplit(":", 1)
    with socket.create_connection((host, int(p)), 10) as s:
        s.settimeout(30)
        s.sendall(b"\x05\x02\x00\x02" if user else b"\x05\x01\x00")
        got = [read_exact(s, 2)]
        if got[0] == b"\x05\x02":
            s.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
            got.append(read_exact(s, 2))
            if got[-1] != b"\x01\x00":
                got.append(s.recv(64))  # the end of the stream
                return got
        if got[0][1:] == b"\xff":
            got.append(s.recv(64))
            return got
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
        got.append(read_exact(s, 10))
        got.append(read_exact(s, 5))
        return got


def http_connect(addr, credentials, port):
    """An HTTP CONNECT to 127.0.0.1:`port` through `addr`: the status line, then what the
    tunnel gave after the header."""
    host, p = addr.rsplit(":", 1)
    with socket.create_connection((host, int(p)), 10) as s:
        s.settimeout(30)
        req = "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (port, port)
        if credentials:
            req += "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(credentials).decode()
        s.sendall((req + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            part = s.recv(4096)
            if not part:
                break
            data += part
        header, _, rest = data.partition(b"\r\n\r\n")
        while len(rest) < 5:
            part = s.recv(64)
            if not part:
                break
            rest += part
        return header.split(b"\r\n")[0].decode(), rest


class RealProxies(unittest.TestCase):
    def setUp(self):
        self.target = Target()
        self.addCleanup(self.target.close)

    @unittest.skipUnless(MICROSOCKS, "microsocks is not installed (scripts/install-deps.sh)")
    def test_microsocks_takes_the_password_and_refuses_a_wrong_one(self):
        with Microsocks("alice", "s3cr@t") as proxy:
            cases = [
                (b"alice", b"s3cr@t", [b"\x05\x02", b"\x01\x00", b"\x05\x00\x00\x01" + bytes(6),
                                       b"hello"]),
                (b"alice", b"wrong", [b"\x05\x02", b"\x01\x02", b""]),
                (b"", b"", [b"\x05\xff", b""]),
            ]
            for user, password, want in cases:
                with self.subTest(user=user, password=password):
                    got = socks_connect(proxy.addr, user, password, self.target.port)
                    self.assertEqual(got, want, proxy.output())
        self.assertEqual(self.target.count, 1)

    @unittest.skipUnless(TINYPROXY, "tinyproxy is not installed (scripts/install-deps.sh)")
    def test_tinyproxy_answers_a_wrong_password_401_and_none_407(self):
        with Tinyproxy("alice", "s3cr-t") as proxy:
            cases = [
                (b"alice:s3cr-t", "HTTP/1.0 200 Connection established", b"hello"),
                (b"alice:wrong", "HTTP/1.0 401 Unauthorized", None),
                (b"bob:s3cr-t", "HTTP/1.0 401 Unauthorized", None),
                (None, "HTTP/1.0 407 Proxy Authentication Required", None),
            ]
            for credentials, status, tunnel in cases:
                with self.subTest(credentials=credentials):
                    line, rest = http_connect(proxy.addr, credentials, self.target.port)
                    self.assertEqual(line, status, proxy.output())
                    if tunnel is not None:
                        self.assertEqual(rest, tunnel)
        self.assertEqual(self.target.count, 1)


class Hostile(unittest.TestCase):
    def test_each_case_plays_against_a_client_that_follows_the_protocol(self):
        """Each case takes a connection and plays to its end (a stalling one until it is
        closed) without a fault of its own: the requests of a client that follows the
        protocols read as the table expects them."""
        self.assertEqual(len([c for c in CASES if c.startswith("socks-reply-")]), 8)
        for case in sorted(CASES):
            with self.subTest(case=case), HostileProxy(case) as proxy:
                host, port = proxy.addr.rsplit(":", 1)
                with socket.create_connection((host, int(port)), 10) as s:
                    if case.startswith("http-"):
                        s.sendall(b"CONNECT p:1 HTTP/1.1\r\nHost: p:1\r\n\r\n")
                    else:
                        # Everything at once: greeting, credentials and request.
                        s.sendall(b"\x05\x02\x00\x02" + b"\x01\x01u\x01p" +
                                  b"\x05\x01\x00\x03\x01p\x00\x01")
                    if case.endswith("-stall"):
                        self.assertTrue(wait_until(lambda: proxy.conns, 30))
                        proxy.close()
                    s.settimeout(30)
                    try:
                        while s.recv(65536):
                            pass
                    except ConnectionResetError:  # closed with the client's bytes unread
                        pass
                self.assertEqual(proxy.errors, [])
                self.assertEqual(len(proxy.conns), 1)


def metrics_of(output):
    """The metrics file that the unit's filter writes from the miner's standard output."""
    d = tempfile.mkdtemp(prefix="tarnwick-proxy-metrics-")
    try:
        subprocess.run([sys.executable, TEXTFILE, d], input=output.encode(), timeout=60,
                       capture_output=True, check=True)
        with open(os.path.join(d, "tarnwick.prom")) as f:
            return f.read()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def pool_barrier(pool, test):
    """Waits until the test pool has taken a connection of the test's own on each port: a
    connection the miner made before it would be in the pool's output by then. Gives the line
    of its own line-protocol connection."""
    with socket.create_connection(tuple(pool.line.rsplit(":", 1)), 10) as s:
        own = "connect 127.0.0.1:%d " % s.getsockname()[1]
        test.assertIsNotNone(pool.out.wait_for(lambda l: l.startswith(own), 30),
                             pool.out.snapshot())
    urllib.request.urlopen(pool.http + "/work?login=barrier", timeout=30).read()
    test.assertIsNotNone(pool.out.wait_for(
        lambda l: l.startswith("http miner barrier polling"), 30), pool.out.snapshot())
    return own


def pool_contacts(pool, own):
    """The test pool's lines that tell of a connection other than the barrier's."""
    return [l for l in pool.out.snapshot()
            if (l.startswith("connect ") or l.startswith("http miner "))
            and "barrier" not in l and not l.startswith(own)]


@unittest.skipUnless(MICROSOCKS and TINYPROXY,
                     "microsocks or tinyproxy is not installed (scripts/install-deps.sh)")
class ThroughRealProxies(unittest.TestCase):
    """The miner through microsocks and tinyproxy to the bundled test pool."""

    @classmethod
    def setUpClass(cls):
        cls.socks = Microsocks("alice", "s3cr@t")
        cls.http = Tinyproxy("alice", "s3cr-t")

    @classmethod
    def tearDownClass(cls):
        cls.socks.close()
        cls.http.close()

    def urls(self):
        return {
            "socks5": "socks5://alice:" + SECRET + "@" + self.socks.addr,
            "socks5h": "socks5h://alice:" + SECRET + "@" + self.socks.addr,
            "http": "http://alice:s3cr-t@" + self.http.addr,
        }

    def test_mines_through_each_proxy_over_each_protocol_and_never_shows_the_password(self):
        pool = TestPoolProcess("--tls-port", "0", "--share-target", SHARE_TARGET)
        self.addCleanup(pool.close)
        targets = {
            "line": ["-pool", pool.line],
            "tls": ["-pool", "stratum+ssl://" + pool.tls, "-tls-fingerprint", pool.sha256],
            "http": ["-http", pool.http],
        }
        for kind, url in self.urls().items():
            for protocol, args in targets.items():
                with self.subTest(proxy=kind, protocol=protocol):
                    proxy = self.http if kind == "http" else self.socks
                    addr = proxy.addr
                    miner = Miner("-proxy", url, *args, "-user", "1S01px", "-worker", "w1")
                    self.addCleanup(miner.close)
                    miner.wait_for(r"^connecting through proxy %s://%s$"
                                   % (kind, re.escape(addr)))
                    if protocol == "tls":
                        # The pool's certificate, checked by its pin, inside the tunnel.
                        miner.wait_for(r"^tls: TLSv1\.[23], certificate sha256 %s$"
                                       % pool.sha256)
                    if protocol != "http":
                        miner.wait_for(r"^logged in to ")
                    miner.wait_for(lambda l: '"accepted":1,' in l, timeout=60)
                    self.assertEqual(miner.stop(), 0)
                    self.assertRegex(miner.summary(), r"^exit: accepted=\d+ rejected=0 ")
                    # The proxy made the pool's connection.
                    port = (pool.tls if protocol == "tls" else
                            pool.line if protocol == "line" else pool.http).rsplit(":", 1)[1]
                    self.assertTrue(wait_until(
                        lambda: ("connected to 127.0.0.1:" + port) in proxy.output()
                        or ("CONNECT 127.0.0.1:" + port) in proxy.output(), 10),
                        proxy.output()[-2000:])
                    everything = "\n".join([miner.output(), *miner.errors])
                    for secret in ("s3cr", "alice"):
                        self.assertNotIn(secret, everything)
                        self.assertNotIn(secret, metrics_of(miner.output()))

    def test_a_wrong_password_ends_each_session_and_the_pool_sees_no_connection(self):
        pool = TestPoolProcess()
        self.addCleanup(pool.close)
        wrong = {
            "socks5": "socks5://alice:wr0ng%40pw@" + self.socks.addr,
            "http": "http://alice:wr0ngpw@" + self.http.addr,
        }
        cases = [(kind, protocol) for kind in wrong for protocol in ("line", "http")]
        for kind, protocol in cases:
            with self.subTest(proxy=kind, protocol=protocol):
                addr = (self.http if kind == "http" else self.socks).addr
                args = ["-pool", pool.line] if protocol == "line" else ["-http", pool.http]
                miner = Miner("-proxy", wrong[kind], *args, "-user", "1S01px")
                self.addCleanup(miner.close)
                if protocol == "line":
                    want = ("pool connection lost: proxy %s: authentication failed; "
                            "reconnecting in 1s" % addr)
                else:
                    want = "getwork: proxy %s: authentication failed" % addr
                miner.wait_for(lambda l, w=want: l.endswith(" " + w))
                self.assertEqual(miner.stop(), 0)
                self.assertNotIn("wr0ng", "\n".join([miner.output(), *miner.errors]))
        own = pool_barrier(pool, self)
        self.assertEqual(pool_contacts(pool, own), [])


class ThroughHostileProxies(unittest.TestCase):
    """Each case of the refusal table against the miner's line path: the line it ends the
    session with, and a pool that is never dialled. The socks cases go through socks5h:// with
    a user name and password, the http ones through http://."""

    REASONS = {
        "socks-method-not-offered": "chose the authentication method 1, which was not offered",
        "socks-no-acceptable-method": "accepts none of the authentication methods offered "
                                      "(none, user name and password)",
        "socks-not-socks5": "not a SOCKS5 proxy (it answers in HTTP: use http://)",
        "socks-truncated-greeting": "closed the connection in the middle of its reply to the "
                                    "greeting",
        "socks-auth-failed": "authentication failed",
        "socks-truncated-auth": "closed the connection in the middle of its reply to the user "
                                "name and password",
        "socks-truncated-reply": "closed the connection in the middle of its reply to the "
                                 "connection request",
        "socks-truncated-name": "closed the connection in the middle of its reply to the "
                                "connection request",
        "socks-unknown-address-type": "its reply has the unknown address type 5",
        "http-401": "authentication failed",
        "http-407": "authentication failed",
        "http-huge-header": "its reply header is longer than 16384 bytes",
        "http-truncated": "closed the connection in the middle of its reply",
        "http-not-http": 'not an HTTP proxy (its reply begins "\\x05")',
    }
    REFUSALS = {
        "http-403": "403 Forbidden",
        "http-502": "502 Bad Gateway",
        "socks-reply-1": "general SOCKS server failure",
        "socks-reply-2": "connection not allowed by ruleset",
        "socks-reply-3": "network unreachable",
        "socks-reply-4": "host unreachable",
        "socks-reply-5": "connection refused",
        "socks-reply-6": "TTL expired",
        "socks-reply-7": "command not supported",
        "socks-reply-8": "address type not supported",
    }

    def setUp(self):
        self.pool = LinePool(lambda conn, n: None)
        self.addCleanup(self.pool.close)

    def run_case(self, url, addr, want, timeout=30):
        """Runs the miner through `url` until its loss line `want`; then the pool has taken
        no connection but the test's own."""
        miner = Miner("-proxy", url, "-pool", self.pool.addr, "-user", "1S01px")
        self.addCleanup(miner.close)
        miner.wait_for(lambda l: l.endswith(" pool connection lost: " + want +
                                            "; reconnecting in 1s"), timeout=timeout)
        self.assertEqual(miner.stop(), 0)
        self.assertNotIn("s3cret", "\n".join([miner.output(), *miner.errors]))
        return miner

    def barrier(self):
        before = len(self.pool.conns)
        socket.create_connection(tuple(self.pool.addr.rsplit(":", 1)), 10).close()
        self.assertTrue(wait_until(lambda: len(self.pool.conns) > before, 30))
        return len(self.pool.conns)

    def test_each_refusal_is_said_and_the_pool_never_dialled(self):
        self.assertEqual(set(self.REASONS) | set(self.REFUSALS),
                         {c for c in CASES if not c.endswith("-stall")})
        for case in sorted(CASES):
            if case.endswith("-stall"):
                continue
            with self.subTest(case=case), HostileProxy(case) as proxy:
                scheme = "http" if case.startswith("http-") else "socks5h"
                url = "%s://alice:s3cret@%s" % (scheme, proxy.addr)
                if case in self.REFUSALS:
                    want = "proxy %s refused the connection to %s: %s" % (
                        proxy.addr, self.pool.addr, self.REFUSALS[case])
                else:
                    want = "proxy %s: %s" % (proxy.addr, self.REASONS[case])
                self.run_case(url, proxy.addr, want)
                self.assertEqual(proxy.errors, [])
                self.assertGreaterEqual(len(proxy.conns), 1)
        self.assertEqual(self.barrier(), 1)

    def test_an_unreachable_proxy_is_said_and_the_pool_never_dialled(self):
        addr = closed_port()
        for scheme in ("socks5", "http"):
            with self.subTest(scheme=scheme):
                self.run_case("%s://alice:s3cret@%s" % (scheme, addr), addr,
                              "proxy %s: connect: Connection refused" % addr)
        self.assertEqual(self.barrier(), 1)

    def test_a_stalled_proxy_ends_at_the_dials_time_out(self):
        proxies = {case: HostileProxy(case) for case in ("socks-stall", "http-stall")}
        for p in proxies.values():
            self.addCleanup(p.close)
        miners = {}
        for case, p in proxies.items():
            scheme = "http" if case.startswith("http-") else "socks5"
            miners[case] = Miner("-proxy", "%s://%s" % (scheme, p.addr), "-pool", self.pool.addr,
                                 "-user", "1S01px")
            self.addCleanup(miners[case].close)
        for case, miner in miners.items():
            with self.subTest(case=case):
                want = ("pool connection lost: proxy %s: handshake timed out after 15s; "
                        "reconnecting in 1s" % proxies[case].addr)
                miner.wait_for(lambda l, w=want: l.endswith(" " + w), timeout=90)
                self.assertEqual(miner.stop(), 0)
        self.assertEqual(self.barrier(), 1)


if __name__ == "__main__":
    unittest.main()
