"""Proxies for the proxy tests, all on 127.0.0.1: Debian's microsocks (SOCKS5 with a user name
and password) and tinyproxy (HTTP CONNECT with Basic authentication) as child processes on
free ports, and a scripted hostile proxy that plays one refusal of the table per connection.
Every wait is bounded; each proxy is stopped by close() or at the end of a `with` block.

What the real proxies do, as checked by hand against the Debian 12 packages (microsocks 1.0.3,
tinyproxy 1.11.1) and by test_proxy.py:
- microsocks -u/-P: a greeting that offers no user name and password gets method 0xff, then
  the connection closes; a wrong password gets the RFC 1929 status 2, then the connection
  closes. Its replies to CONNECT always carry the bound address 0.0.0.0:0 (type 1); a closed
  port is reply code 5, a name it cannot resolve code 1, a command other than CONNECT code 7.
- tinyproxy BasicAuth: no Proxy-Authorization gets "407 Proxy Authentication Required", a
  wrong user name or password "401 Unauthorized"; a target it cannot reach "500 Unable to
  connect". Its "200 Connection established" and the tunnel's first bytes may come in one
  read. Its configuration takes only letters, digits, "-", "_" and "." in a BasicAuth user
  name or password (no "@", ":" or "%"): the percent-decoding of the credentials is seen
  through microsocks, whose -P takes any text.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

MICROSOCKS = shutil.which("microsocks")
TINYPROXY = shutil.which("tinyproxy")


def free_port():
    """A port of 127.0.0.1 that nothing listened on a moment ago."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(proc, port, timeout=20):
    """Whether `proc` listens on 127.0.0.1:`port` within `timeout` seconds (False as soon as it
    has ended: a port that another took since free_port)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return proc.poll() is None
        except OSError:
            time.sleep(0.05)
    return False


class _Child:
    """A proxy program on a free port of 127.0.0.1; `addr` is "127.0.0.1:PORT"."""

    name = "proxy"

    def __init__(self):
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="tarnwick-%s-" % self.name)
        self.log = os.path.join(self.dir, "out.log")
        # A port taken by someone else between free_port and the program's bind: another try.
        for _ in range(3):
            self.port = free_port()
            self.addr = "127.0.0.1:%d" % self.port
            with open(self.log, "wb") as out:
                self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=out,
                                             stderr=subprocess.STDOUT)
            if wait_listening(self.proc, self.port):
                return
            self._end()
        raise RuntimeError("%s did not listen: %s" % (self.name, self.output()))

    def command(self):
        raise NotImplementedError

    def output(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _end(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)

    def close(self):
        self._end()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Microsocks(_Child):
    """microsocks on 127.0.0.1, with a user name and password when given (-u, -P)."""

    name = "microsocks"

    def __init__(self, user=None, password=None):
        self.user, self.password = user, password
        super().__init__()

    def command(self):
        cmd = [MICROSOCKS, "-i", "127.0.0.1", "-p", str(self.port)]
        if self.user is not None:
            cmd += ["-u", self.user, "-P", self.password]
        return cmd


class Tinyproxy(_Child):
    """tinyproxy in the foreground on 127.0.0.1, from a configuration file written here: only
    127.0.0.1 may use it, CONNECT to any port, BasicAuth when a user name is given (letters,
    digits, "-", "_" and "." only, in it and in the password)."""

    name = "tinyproxy"

    def __init__(self, user=None, password=None):
        self.user, self.password = user, password
        super().__init__()

    def command(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Timeout 60", "MaxClients 32",
                 "Allow 127.0.0.1", "LogLevel Info", 'PidFile "%s"' % os.path.join(self.dir, "pid")]
        if os.getuid() == 0:  # it would otherwise keep root's rights
            lines += ["User nobody", "Group nogroup"]
        if self.user is not None:
            lines.append("BasicAuth %s %s" % (self.user, self.password))
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return [TINYPROXY, "-d", "-c", conf]


def read_exact(sock, n):
    """`n` bytes from `sock`, fewer when it closed first."""
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            break
        data += part
    return data


class ProxyConn:
    """The proxy's side of one connection: what the client sent, read as the protocol says."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(30)
        self.received = b""

    def read(self, n):
        data = read_exact(self.sock, n)
        self.received += data
        return data

    def socks_greeting(self):
        """The methods a SOCKS5 greeting offers."""
        ver, n = self.read(2)
        assert ver == 5, ver
        return list(self.read(n))

    def socks_auth(self):
        """The user name and password of an RFC 1929 request."""
        ver, ulen = self.read(2)
        assert ver == 1, ver
        user = self.read(ulen)
        return user, self.read(self.read(1)[0])

    def socks_request(self):
        """A CONNECT request: (address type, address bytes or name, port)."""
        ver, cmd, _, atyp = self.read(4)
        assert (ver, cmd) == (5, 1), (ver, cmd)
        size = {1: 4, 4: 16}.get(atyp)
        addr = self.read(size if size else self.read(1)[0])
        return atyp, addr, int.from_bytes(self.read(2), "big")

    def http_request(self):
        """The request header of an HTTP CONNECT, up to its empty line."""
        data = b""
        while not data.endswith(b"\r\n\r\n"):
            part = self.read(1)
            if not part:
                break
            data += part
        return data.decode("latin-1")

    def send(self, data):
        self.sock.sendall(data)

    def stall(self, until):
        """Holds the connection open, answering nothing, until the event `until` is set."""
        until.wait(120)


def _socks_then(reply):
    """A SOCKS5 proxy that takes the greeting (and the credentials, when offered), then
    answers the CONNECT with `reply` and closes."""
    def play(c, _stop):
        methods = c.socks_greeting()
        if 2 in methods:
            c.send(b"\x05\x02")
            c.socks_auth()
            c.send(b"\x01\x00")
        else:
            c.send(b"\x05\x00")
        c.socks_request()
        c.send(reply)
    return play


def _socks_greeting_reply(reply):
    def play(c, _stop):
        c.socks_greeting()
        c.send(reply)
    return play


def _http_reply(reply):
    def play(c, _stop):
        c.http_request()
        c.send(reply)
    return play


def _socks_auth_reply(reply):
    def play(c, _stop):
        c.socks_greeting()
        c.send(b"\x05\x02")
        c.socks_auth()
        c.send(reply)
    return play


def _stall_socks(c, stop):
    c.socks_greeting()
    c.stall(stop)


def _stall_http(c, stop):
    c.http_request()
    c.stall(stop)


def _not_offered(c, _stop):
    # Method 1 (GSSAPI) is offered by no client of ours; 2 is not offered without credentials.
    methods = c.socks_greeting()
    c.send(b"\x05\x01" if 2 in methods else b"\x05\x02")


# The refusal table: each case's name -> how the proxy plays one connection. What the miner
# must say of each is the net library's table (tests/unit/net/proxy_test.cpp).
CASES = {
    "socks-method-not-offered": _not_offered,
    "socks-no-acceptable-method": _socks_greeting_reply(b"\x05\xff"),
    "socks-not-socks5": _socks_greeting_reply(b"HTTP/1.0 400 Bad Request\r\n\r\n"),
    "socks-truncated-greeting": _socks_greeting_reply(b"\x05"),
    "socks-auth-failed": _socks_auth_reply(b"\x01\x01"),
    "socks-truncated-auth": _socks_auth_reply(b"\x01"),
    "socks-truncated-reply": _socks_then(b"\x05\x00\x00\x01\x7f\x00"),
    "socks-truncated-name": _socks_then(b"\x05\x00\x00\x03\x09abc"),
    "socks-unknown-address-type": _socks_then(b"\x05\x00\x00\x05" + bytes(6)),
    "socks-stall": _stall_socks,
    "http-401": _http_reply(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"),
    "http-407": _http_reply(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                            b"Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n"),
    "http-403": _http_reply(b"HTTP/1.1 403 Forbidden\r\n\r\n"),
    "http-502": _http_reply(b"HTTP/1.1 502 Bad Gateway\r\n\r\n"),
    "http-huge-header": _http_reply(b"HTTP/1.1 200 Connection established\r\nX-Pad: " +
                                    b"a" * (1 << 20) + b"\r\n\r\n"),
    "http-truncated": _http_reply(b"HTTP/1.1 200 Connection established\r\nVia: x"),
    "http-not-http": _http_reply(b"\x05\x00"),
    "http-stall": _stall_http,
}
for _code in range(1, 9):
    CASES["socks-reply-%d" % _code] = _socks_then(bytes([5, _code, 0, 1]) + bytes(6))


class HostileProxy:
    """A proxy on 127.0.0.1 that plays `case` (a name of CASES) on each connection, on a
    thread of its own, and then closes it. `conns` holds each connection's ProxyConn (what the
    client sent is its `received`); `errors` what went wrong on the proxy's side."""

    def __init__(self, case):
        self.play = CASES[case]
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        self.conns = []
        self.errors = []
        self.done = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done.is_set():
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            conn = ProxyConn(sock)
            self.conns.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.play(conn, self.done)
        except Exception as e:  # reported by the test through self.errors
            if not self.done.is_set():
                self.errors.append(repr(e))
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass

    def close(self):
        self.done.set()
        try:
            self.listener.close()
        except OSError:
            pass
        for c in self.conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    # By hand: python3 proxyutil.py CASE plays that case until interrupted.
    import sys
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit("usage: proxyutil.py CASE, one of: " + " ".join(sorted(CASES)))
    with HostileProxy(sys.argv[1]) as p:
        print("playing %s on %s" % (sys.argv[1], p.addr), flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
