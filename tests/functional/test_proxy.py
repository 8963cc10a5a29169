"""-proxy: the value is read at start (a malformed one is one line and status 2, which never
shows the password), and the proxies the later tests mine through: microsocks and tinyproxy as
the helpers start them, refusing a wrong password the way the miner's reasons expect, and the
scripted hostile proxy playing each case of the refusal table."""

import base64
import socket
import subprocess
import threading
import unittest

from poolutil import MINER_CMD, wait_until
from proxyutil import CASES, MICROSOCKS, TINYPROXY, HostileProxy, Microsocks, Tinyproxy, read_exact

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


if __name__ == "__main__":
    unittest.main()
