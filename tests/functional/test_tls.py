"""TLS pool connections of the real miner, on 127.0.0.1: the bundled test pool's TLS port with
its self-signed certificate, and TLS servers scripted here with Python's ssl module, whose
certificates (a throw-away CA and leaves signed by it) openssl makes at test time."""

import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

from poolutil import (MINER, TESTPOOL, LineConn, LinePool, Miner, TestPoolProcess, job,
                      login_reply, notify)

USER, WORKER = "1S01tls", "w1"
# About one nonce in a hundred reaches this, so shares come several times a second.
SHARE_TARGET = "700000000000000"
LOGIN = '{"id":1,"jsonrpc":"2.0","method":"login","params":["1S01tls","w1","tarnwick/0.3.0"]}'
OTHER_PIN = "00" * 32


def openssl(cwd, *args):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def fingerprint(cert_file):
    """The SHA-256 of a PEM certificate as AB:CD:..."""
    with open(cert_file, encoding="ascii") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return ":".join("%02X" % b for b in hashlib.sha256(der).digest())


class Certs:
    """A throw-away CA and certificates, in a temporary folder removed by close()."""

    KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-tls-")
        openssl(self.dir, "req", "-x509", *self.KEY, "-keyout", "ca.key", "-out", "ca.pem",
                "-days", "2", "-subj", "/CN=tarnwick test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign")
        self.ca = os.path.join(self.dir, "ca.pem")

    def signed(self, name, san):
        """(certificate, key) paths of a leaf for `san`, signed by the CA."""
        openssl(self.dir, "req", *self.KEY, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san)
        openssl(self.dir, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem",
                "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
                "-copy_extensions", "copy", "-out", name + ".pem")
        return os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")

    def self_signed(self, name, san):
        openssl(self.dir, "req", "-x509", *self.KEY, "-keyout", name + ".key",
                "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
                "-addext", "subjectAltName=" + san)
        return os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class TLSLinePool(LinePool):
    """A scripted line-protocol pool inside TLS: `script(conn, n)` gets a LineConn over the TLS
    socket once the handshake has passed; handshakes that fail are noted in `refused`."""

    def __init__(self, script, cert, key):
        self.ctx = server_context(cert, key)
        self.refused = []
        self.handshakes = 0

        def run(conn, n):
            conn.sock.settimeout(30)
            try:
                tls = self.ctx.wrap_socket(conn.sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.refused.append(str(e))
                return
            self.handshakes += 1
            inner = LineConn(tls)
            try:
                script(inner, n)
            finally:
                inner.close()

        super().__init__(run)


class HTTPSPool:
    """An HTTPS work server with the given certificate that answers every poll with a job."""

    def __init__(self, cert, key):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = json.dumps(job("J1")).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = server_context(cert, key).wrap_socket(self.server.socket,
                                                                   server_side=True)
        self.url = "https://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, args=(0.1,), daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(shutil.which("openssl") and os.path.exists(TESTPOOL),
                     "needs the openssl command and the test pool")
class TLSTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certs()
        cls.ip_cert = cls.certs.signed("ip", "IP:127.0.0.1")
        cls.other_cert = cls.certs.signed("other", "DNS:other.example")
        cls.self_cert = cls.certs.self_signed("self", "IP:127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        cls.certs.close()

    def miner(self, *args, env=None):
        m = Miner(*args, "-user", USER, "-worker", WORKER, env=env)
        self.addCleanup(m.close)
        return m

    def test_pinned_self_signed_pool_is_mined_end_to_end(self):
        pool = TestPoolProcess("--tls-port", "0", "--share-target", SHARE_TARGET)
        self.addCleanup(pool.close)
        # The pin as a user may type it: lower case, without colons.
        miner = Miner("-pool", "stratum+ssl://" + pool.tls, "-tls-fingerprint",
                      pool.sha256.replace(":", "").lower(), "-user", USER, "-worker", WORKER,
                      threads=2)
        self.addCleanup(miner.close)
        i = miner.wait_for(r"^tls: TLSv1\.[23], certificate sha256 %s$" % pool.sha256)
        miner.wait_for(r"^logged in to stratum\+ssl://%s as 1S01tls\.w1$" % re.escape(pool.tls),
                       start=i)
        miner.wait_for(lambda l: '"accepted":3,' in l, timeout=60)
        self.assertEqual(miner.stop(), 0)
        self.assertRegex(miner.summary(), r"^exit: accepted=\d+ rejected=0 blocks=\d+$")
        lines = pool.out.snapshot()
        self.assertTrue(any(re.match(r"connect 127\.0\.0\.1:\d+ \(tls\)$", l) for l in lines))
        self.assertGreaterEqual(sum(l.startswith("share accepted") for l in lines), 3, lines)
        self.assertFalse(any(l.startswith("share rejected") for l in lines), lines)

    def test_untrusted_peers_are_refused_and_retried_without_fallback(self):
        pool = TestPoolProcess("--tls-port", "0", "--share-target", SHARE_TARGET)
        self.addCleanup(pool.close)
        other = TLSLinePool(lambda conn, n: conn.readline(), *self.other_cert)
        self.addCleanup(other.close)
        plain_seen = []

        def plain(conn, n):  # a line-protocol pool that speaks first, in plain text
            conn.send(login_reply(job()))
            plain_seen.append(conn.sock.recv(1))
        plain_pool = LinePool(plain)
        self.addCleanup(plain_pool.close)
        fp = pool.sha256
        cases = [
            ("a self-signed certificate, no pin", pool.tls, [], None,
             r"certificate verify failed: self-signed certificate \(certificate sha256 %s\)" % fp),
            ("a pin of another certificate", pool.tls, ["-tls-fingerprint", OTHER_PIN], None,
             r"certificate sha256 %s is not one of -tls-fingerprint" % fp),
            ("a CA-signed certificate for another host name", other.addr, [],
             {"SSL_CERT_FILE": self.certs.ca}, r"host name mismatch \(certificate sha256 %s\)"
             % fingerprint(self.other_cert[0])),
            ("a plain pool on the TLS endpoint", plain_pool.addr, ["-tls-fingerprint", OTHER_PIN],
             None, r"wrong version number \(a plain answer: this endpoint does not speak TLS\)"),
        ]
        for name, addr, args, env, reason in cases:
            with self.subTest(name):
                miner = self.miner("-pool", "stratum+tls://" + addr, *args, env=env)
                lost = r"^pool connection lost: tls handshake with %s: %s; reconnecting in " % (
                    re.escape(addr), reason)
                i = miner.wait_for(lost + "1s$")
                miner.wait_for(lost + "2s$", start=i + 1, timeout=20)
                self.assertEqual(miner.stop(), 0)
                self.assertFalse([m for m in miner.messages()
                                  if m.startswith(("logged in", "tls:", "new job"))])
        # Nothing reached the test pool's plain port or the scripts, and the plain pool only
        # ever saw the start of a TLS record.
        self.assertFalse([l for l in pool.out.snapshot() if "(line)" in l or "login" in l])
        self.assertEqual(other.handshakes, 0)
        self.assertTrue(plain_seen)
        self.assertEqual(set(plain_seen), {b"\x16"})

    def test_ca_signed_pool_lines_up_to_the_cap(self):
        got = []

        def script(conn, n):
            got.append(conn.readline())
            if n > 0:
                conn.send(login_reply())
                conn.readline(60)
                return
            # A login reply of 1 MiB comes in many TLS records and is read whole; a line of
            # 20 MiB ends the session at the 16 MiB cap.
            conn.send(json.dumps(login_reply(job("J1")), separators=(",", ":"))
                      .replace("{", "{" + " " * (1 << 20), 1))
            conn.send(notify(job("J2")))
            # Shares may come meanwhile: the connection stays open until the miner ends it.
            try:
                conn.sock.sendall(b"x" * (20 << 20))
                while conn.readline(60) is not None:
                    pass
            except OSError:
                pass
        pool = TLSLinePool(script, *self.ip_cert)
        self.addCleanup(pool.close)
        # The CA is trusted through OpenSSL's own variable for the system's CA file.
        miner = self.miner("-pool", "stratum+tcps://" + pool.addr,
                           env={"SSL_CERT_FILE": self.certs.ca})
        i = miner.wait_for(r"^tls: TLSv1\.3, certificate sha256 %s$"
                           % fingerprint(self.ip_cert[0]))
        i = miner.wait_for(r"^logged in to stratum\+tcps://", start=i)
        i = miner.wait_for(r"^new job J2 ", start=i)
        i = miner.wait_for(r"^pool connection lost: read: line longer than 16777216 bytes; "
                           r"reconnecting in 1s$", start=i, timeout=60)
        miner.wait_for(r"^logged in to ", start=i, timeout=20)
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(got[:2], [LOGIN, LOGIN])

    def test_tls_pool_on_a_plain_endpoint(self):
        pool = TLSLinePool(lambda conn, n: conn.readline(), *self.self_cert)
        self.addCleanup(pool.close)
        miner = self.miner("-pool", pool.addr)
        # The pool hangs up on the login line, which it took for a client hello; with bytes of
        # it still unread, the hang-up may come as a reset, which tells of TLS.
        hint = r" \(the pool may speak TLS: try stratum\+ssl://%s\)" % re.escape(pool.addr)
        i = miner.wait_for(r"^pool connection lost: read: (connection closed|Connection reset "
                           r"by peer%s); reconnecting in 1s$" % hint)
        miner.wait_for(r"^pool connection lost: ", start=i + 1, timeout=20)
        self.assertEqual(miner.stop(), 0)
        self.assertFalse([m for m in miner.messages() if m.startswith(("logged in", "tls:"))])
        self.assertEqual(pool.handshakes, 0)
        self.assertGreaterEqual(len(pool.refused), 2)

    def test_a_failed_try_to_return_to_a_tls_primary_is_said(self):
        """About a minute: a plain pool on a TLS endpoint ahead of a working backup. The miner
        mines on the backup and says why the try to return failed, once."""
        def plain(conn, n):  # speaks first, in plain text
            conn.send(login_reply(job()))
            conn.readline(5)
        primary = LinePool(plain)
        self.addCleanup(primary.close)

        def backup_script(conn, n):
            conn.readline()
            conn.send(login_reply(job("B1", share_target=SHARE_TARGET)))
            while conn.readline(150) is not None:
                pass
        backup = LinePool(backup_script)
        self.addCleanup(backup.close)
        a, b = "stratum+ssl://" + primary.addr, backup.addr
        miner = self.miner("-pool", a + "," + b)
        i = miner.wait_for(r"^logged in to %s as " % re.escape(b))
        reason = (r"tls handshake with %s: .*wrong version number \(a plain answer: this endpoint"
                  r" does not speak TLS\)" % re.escape(primary.addr))
        miner.wait_for(r"^probe of %s failed: %s; mining on %s$"
                       % (re.escape(a), reason, re.escape(b)), start=i, timeout=90)
        self.assertEqual(miner.stop(), 0)
        self.assertGreaterEqual(len(primary.conns), 2)
        self.assertFalse([m for m in miner.messages() if m.startswith("switching back")])

    def test_protocol_mix_ups_say_what_the_endpoint_speaks(self):
        """An endpoint of the other protocol: the reason the connection was lost before the
        login names what the endpoint seems to speak, and the miner goes on trying as ever.
        Other failures before the login say nothing more."""
        pool = TestPoolProcess("--tls-port", "0")
        self.addCleanup(pool.close)
        http = pool.http[len("http://"):]

        def scripted(answer, reset=False):
            """A pool that reads the login, writes `answer` and hangs up (with a reset)."""
            def script(conn, n):
                conn.readline()
                conn.sock.sendall(answer)
                if reset:
                    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                         struct.pack("ii", 1, 0))
                    conn.closed = True
                    conn.sock.close()
            p = LinePool(script)
            self.addCleanup(p.close)
            return p.addr

        tls_hint = " (the pool may speak TLS: try stratum+ssl://%s)"
        alert = scripted(b"\x15\x03\x03\x00\x02\x02\x46")  # a TLS alert record, then the end
        alert_lf = scripted(b"\x15\x03\x03\x00\x02\x02\x0a")  # one with a line feed in it
        closes, garbles = scripted(b""), scripted(b"no such method\n", reset=True)
        cases = [
            # (-pool, the reason of the lost connection)
            (http, "read: connection closed (the pool answered in HTTP: use -http http://%s)"
             % http),
            (pool.tls, "read: Connection reset by peer" + tls_hint % pool.tls),
            (alert, "read: connection closed" + tls_hint % alert),
            (alert_lf, "read: connection closed" + tls_hint % alert_lf),
            ("stratum+ssl://" + pool.line, None),  # the handshake's own reason comes first
            (closes, "read: connection closed"),
            (garbles, "read: Connection reset by peer"),
        ]
        for endpoint, reason in cases:
            with self.subTest(endpoint=endpoint):
                miner = self.miner("-pool", endpoint)
                if reason is None:
                    said = r"tls handshake with %s: .+ \(a plain answer: this endpoint does not " \
                           r"speak TLS\)" % re.escape(pool.line)
                else:
                    said = re.escape(reason)
                i = miner.wait_for(r"^pool connection lost: %s; reconnecting in 1s$" % said)
                miner.wait_for(r"^pool connection lost: %s; reconnecting in 2s$" % said,
                               start=i + 1, timeout=20)
                self.assertEqual(miner.stop(), 0)
        # A -pool value with the scheme of an HTTP pool names -http.
        r = subprocess.run([MINER, "-pool", pool.http, "-user", USER], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, 'invalid -pool value "%s": expected host:port (the scheme '
                                   '"http" is not supported: use stratum+tcp:// or '
                                   'stratum+ssl://, or -http %s for an HTTP pool)\n'
                         % (pool.http, pool.http))

    def test_handshake_that_stalls_ends_at_the_deadline(self):
        # The server answers the client hello with the first bytes of a record and nothing
        # more: the handshake waits inside a record until its 15-second deadline.
        def stall(conn, n):
            conn.sock.sendall(b"\x16\x03\x03\x00\x40" + b"\x02" * 10)
            plain_pool.done.wait(60)
        plain_pool = LinePool(stall)
        self.addCleanup(plain_pool.close)
        miner = self.miner("-pool", "stratum+ssl://" + plain_pool.addr)
        miner.wait_for(r"^pool connection lost: tls handshake with %s: timed out after 15s; "
                       r"reconnecting in 1s$" % re.escape(plain_pool.addr), timeout=45)
        self.assertEqual(miner.stop(), 0)

    def test_https_pins(self):
        pool = HTTPSPool(*self.self_cert)
        self.addCleanup(pool.close)
        fp = fingerprint(self.self_cert[0])
        cases = [
            ("pinned", [fp.lower()], r"^new job J1 "),
            ("a pin of another certificate", [OTHER_PIN + "," + OTHER_PIN.replace("0", "1")],
             r"^getwork: certificate sha256 %s is not one of -tls-fingerprint$" % fp),
            ("no pin", [], r"^getwork: SSL certificate problem: self-signed certificate$"),
        ]
        for name, pins, want in cases:
            with self.subTest(name):
                args = ["-tls-fingerprint", pins[0]] if pins else []
                miner = self.miner("-http", pool.url, *args)
                miner.wait_for(want)
                self.assertEqual(miner.stop(), 0)


if __name__ == "__main__":
    unittest.main()
