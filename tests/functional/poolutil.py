"""Helpers for the pool tests: the miner as a child process, and pools scripted in the test
(line protocol and HTTP) on 127.0.0.1 ephemeral ports. Every wait is bounded."""

import http.server
import json
import os
import re
import shlex
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("TARNWICK_BUILD_DIR",
                       os.path.normpath(os.path.join(HERE, "..", "..", "build", "release")))
MINER = os.path.join(BUILD, "src", "cmd", "tarnwick", "tarnwick")
TESTPOOL = os.path.join(BUILD, "src", "testpool", "tarnwick-testpool")
# A cross build's programs run under an emulator (qemu-aarch64): the command line that starts
# them begins with it. The build's test settings give it in TARNWICK_EMULATOR.
EMULATOR = shlex.split(os.environ.get("TARNWICK_EMULATOR", ""))
MINER_CMD = [*EMULATOR, MINER]
TESTPOOL_CMD = [*EMULATOR, TESTPOOL]
# Sanitizer builds reserve address space up front: they cannot run under an address-space limit.
SANITIZED = os.path.basename(os.path.normpath(BUILD)) in ("asan", "tsan")

# A real block header: the one the start-up self-test checks, read from the file the build
# compiles into the program.
with open(os.path.join(HERE, "..", "..", "src", "pow", "selftest_header.json"), encoding="utf-8") as f:
    HEADER = json.load(f)

# Targets: every determinant of a 30 x 30 matrix of 0, 1 and 2 lies within +-1.5e31, so the
# first makes every nonce a share and the second is never reached.
EVERY_NONCE = "-1000000000000000000000000000000000"
NEVER = "1" + "0" * 40

CHILD_ENV = dict(os.environ)

STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")


def job(job_id="J1", share_target=EVERY_NONCE, block_target=NEVER, **extra):
    j = {"job_id": job_id, "height": 9262262, "header": HEADER, "share_target": share_target,
         "block_target": block_target, "share_diff": 7}
    j.update(extra)
    return j


def login_reply(first_job=None):
    """A line-protocol login reply, with the first job when one is given."""
    result = {"status": "OK"}
    if first_job is not None:
        result["job"] = first_job
    return {"id": 1, "jsonrpc": "2.0", "error": None, "result": result}


def reply(result=None, error=None):
    """A line-protocol reply to a share."""
    return {"id": 0, "jsonrpc": "2.0", "error": error, "result": result}


def notify(j):
    """A line-protocol job notification."""
    return {"jsonrpc": "2.0", "method": "job", "params": j}


def closed_port():
    """A 127.0.0.1 port that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "127.0.0.1:%d" % port


def message(line):
    """The message of a log line without its time stamp, or None for any other line."""
    m = STAMP.match(line)
    return m.group(1) if m else None


def status(line):
    """The parsed status record, or None when the line is not one."""
    if not line.startswith("{"):
        return None
    try:
        rec = json.loads(line)
    except ValueError:
        return None
    return rec if rec.get("type") == "status" else None


def end_child(proc):
    """Kills a child that still runs, reaps it and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(10)
    for f in (proc.stdin, proc.stdout, proc.stderr):
        try:
            if f is not None:
                f.close()
        except (OSError, ValueError):
            pass


def wait_until(pred, timeout):
    """Whether pred() became true within `timeout` seconds (looked at every 50 ms)."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


class Lines:
    """Collects a child's standard output line by line; waits are bounded."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def snapshot(self):
        with self.cond:
            return list(self.lines)

    def wait_end(self, timeout):
        """Whether the stream ended within `timeout` seconds: every writer gone and every line
        read. A child that has ended may still have lines in the pipe that are not read yet."""
        self.reader.join(timeout)
        return not self.reader.is_alive()


class Miner:
    """The miner as a child process; its standard output is collected line by line. `prefix`
    runs it under another program (strace); `env` adds to its environment."""

    def __init__(self, *args, threads=1, preexec_fn=None, prefix=(), env=None):
        self.proc = subprocess.Popen([*prefix, *MINER_CMD, "-threads", str(threads), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=dict(CHILD_ENV, **(env or {})),
                                     preexec_fn=preexec_fn)
        self.lines = []
        self.errors = []  # standard error, read all the time so that the child never blocks
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read_errors(self):
        for raw in self.proc.stderr:
            self.errors.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def wait_for(self, pred, timeout=30, start=0):
        """Index of the first line from `start` on that matches: a regular expression searched
        in log messages, or a predicate on the whole line. Fails after `timeout` seconds."""
        if isinstance(pred, str):
            rx = re.compile(pred)
            test = lambda line: (message(line) is not None and rx.search(message(line)))
        else:
            test = pred
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if test(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no line matching %r; output:\n%s\nstderr:\n%s"
                                         % (pred, "\n".join(self.lines),
                                            "\n".join(self.errors[-50:])))
                self.cond.wait(min(left, 0.2))

    def messages(self):
        with self.cond:
            return [m for m in map(message, self.lines) if m is not None]

    def summary(self):
        """The exit summary line's message ("exit: accepted=..."), or None."""
        found = [m for m in self.messages() if m.startswith("exit: ")]
        return found[-1] if found else None

    def statuses(self):
        with self.cond:
            return [s for s in map(status, self.lines) if s is not None]

    def stop(self, timeout=20):
        """Writes "stop" and gives the exit status."""
        try:
            self.proc.stdin.write(b"stop\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        return self.wait(timeout)

    def wait(self, timeout=20):
        rc = self.proc.wait(timeout)
        self.reader.join(timeout)
        return rc

    def close(self):
        end_child(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class LineConn:
    """One accepted connection of a scripted line-protocol pool."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def readline(self, timeout=30):
        """The next line without its line feed, or None at the end of the stream."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no line from the miner")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return None
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def request(self, timeout=30):
        """The next request, parsed, or None at the end of the stream."""
        line = self.readline(timeout)
        return None if line is None else json.loads(line)

    def send(self, obj, end="\n"):
        text = obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":"))
        self.sock.sendall(text.encode() + end.encode())

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class LinePool:
    """A line-protocol pool on 127.0.0.1 that runs `script(conn, n)` on its own thread for the
    n-th accepted connection (0 first) and closes the connection when the script returns."""

    def __init__(self, script, rcvbuf=None):
        self.script = script
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:  # small: a pool that stops reading stalls the miner's writes soon
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.addr = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.conns = []
        self.accept_times = []
        self.errors = []
        self.done = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done.is_set():
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            conn = LineConn(sock)
            n = len(self.conns)
            self.conns.append(conn)
            self.accept_times.append(time.monotonic())
            threading.Thread(target=self._run, args=(conn, n), daemon=True).start()

    def _run(self, conn, n):
        try:
            self.script(conn, n)
        except Exception as e:  # reported by the test through self.errors
            if not self.done.is_set():
                self.errors.append(repr(e))
        finally:
            conn.close()

    def close(self):
        self.done.set()
        try:
            self.listener.close()
        except OSError:
            pass
        for c in self.conns:
            c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TestPoolProcess:
    """The bundled test pool as a child process on 127.0.0.1 ephemeral ports, started with the
    extra `args`; `line` and `http` are its endpoints, `out` its standard output. With
    "--tls-port", `tls` is the TLS endpoint and `sha256` its certificate's fingerprint."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([*TESTPOOL_CMD, "--port", "0", "--http-port", "0",
                                      "--duration", "300", *args],
                                     stdout=subprocess.PIPE, env=CHILD_ENV)
        self.out = Lines(self.proc.stdout)
        listening = self.out.wait_for(lambda l: l.startswith("listening "), 20)
        if listening is None:
            end_child(self.proc)
            raise AssertionError("test pool did not start: %s" % self.out.snapshot())
        m = re.search(r" line=(\S+) http=(\S+)", listening)
        self.line, self.http = m.group(1), "http://" + m.group(2)
        m = re.search(r" tls=(\S+) sha256=((?:[0-9A-F]{2}:){31}[0-9A-F]{2})$", listening)
        self.tls, self.sha256 = (m.group(1), m.group(2)) if m else (None, None)

    def close(self):
        end_child(self.proc)


DROP = "drop"  # an HTTP reply that closes the connection without answering
ENDLESS = "endless"  # (ENDLESS, body): a 200 reply whose body never ends


class HTTPPool:
    """An HTTP pool on 127.0.0.1. `on_get(n, path)` and `on_post(n, path, headers, body)` give,
    for the n-th request of their kind, (status, body bytes), (ENDLESS, body bytes), DROP, or a
    float: hang that many seconds (or until the pool is closed) and then drop."""

    def __init__(self, on_get, on_post=None):
        pool = self
        self.gets, self.posts = [], []
        self.released = threading.Event()
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, reply):
                if reply == DROP:
                    self.close_connection = True
                    return
                if isinstance(reply, float):
                    pool.released.wait(reply)
                    self.close_connection = True
                    return
                if reply[0] == ENDLESS:  # the body, then spaces until the miner hangs up
                    self.send_response(200)
                    self.end_headers()
                    deadline = time.monotonic() + 60
                    try:
                        self.wfile.write(reply[1])
                        while time.monotonic() < deadline and not pool.released.is_set():
                            self.wfile.write(b" " * (1 << 20))
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                code, body = reply
                try:
                    self.send_response(code)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:  # the miner may hang up before the end of a long body
                    self.close_connection = True

            def do_GET(self):
                with pool.lock:
                    n = len(pool.gets)
                    pool.gets.append((time.monotonic(), self.path))
                self.answer(on_get(n, self.path))

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with pool.lock:
                    n = len(pool.posts)
                    pool.posts.append((self.path, dict(self.headers), body))
                self.answer(on_post(n, self.path, self.headers, body) if on_post else DROP)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.server.serve_forever, args=(0.1,), daemon=True).start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Replies of a RawHTTPPool, byte for byte. After its body a reply keeps the connection for the
# next request (KEEP), closes it (CLOSE), or holds it open, reading nothing, until the pool
# is closed (STALL).
KEEP, CLOSE, STALL = "keep", "close", "stall"


class RawReply:
    def __init__(self, head, parts, then=KEEP, pause=0.0):
        self.head, self.parts, self.then, self.pause = head, parts, then, pause


def fixed(body, length=None, then=KEEP, status=200):
    """A reply with a Content-Length header, which may differ from the body's length."""
    head = b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n\r\n" % (
        status, len(body) if length is None else length)
    return RawReply(head, [body], then)


def chunked(parts, then=KEEP, pause=0.0):
    """A chunked reply, one chunk per element of `parts` (which may never end), `pause`
    seconds apart; a finite one ends with the last chunk."""
    def frames():
        for p in parts:
            yield b"%x\r\n%s\r\n" % (len(p), p)
        yield b"0\r\n\r\n"
    return RawReply(b"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n", frames(), then, pause)


class RawHTTPPool:
    """An HTTP/1.1 pool on 127.0.0.1 that writes the replies it is given byte for byte.
    `on_get(n, path)` and `on_post(n, path, body)` give, for the n-th request of their kind,
    a RawReply or DROP (close without answering). `requests` lists (connection number, method,
    path, body) in order of arrival."""

    def __init__(self, on_get, on_post=None):
        self.on_get, self.on_post = on_get, on_post
        self.requests = []
        self.lock = threading.Lock()
        self.tcp = LinePool(self._serve)
        self.url = "http://" + self.tcp.addr

    def requests_of(self, method):
        with self.lock:
            return [r for r in self.requests if r[1] == method]

    def _serve(self, conn, n):
        sock = conn.sock
        sock.settimeout(30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = sock.makefile("rb")
        try:
            while not self.tcp.done.is_set():
                line = f.readline()
                if not line:
                    return
                method, path = line.decode().split()[:2]
                length = 0
                while True:
                    h = f.readline()
                    if h in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = h.decode().partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                body = f.read(length)
                with self.lock:
                    k = len([r for r in self.requests if r[1] == method])
                    self.requests.append((n, method, path, body))
                if method == "GET":
                    reply = self.on_get(k, path)
                else:
                    reply = self.on_post(k, path, body) if self.on_post else DROP
                if reply == DROP:
                    return
                sock.sendall(reply.head)
                deadline = time.monotonic() + 60
                for part in reply.parts:
                    if self.tcp.done.is_set() or time.monotonic() > deadline:
                        return
                    sock.sendall(part)
                    if reply.pause:
                        time.sleep(reply.pause)
                if reply.then == STALL:
                    self.tcp.done.wait(60)
                if reply.then != KEEP:
                    return
        except OSError:  # the miner hung up
            pass

    def close(self):
        self.tcp.close()
