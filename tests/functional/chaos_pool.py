"""The chaos run: the real miner against pools that misbehave on purpose, on 127.0.0.1 only.

Line-protocol pools mix good jobs and prompt answers with dropped and reset connections,
refused connections, unreadable and half lines, lines trickled in small pieces, slow and
missing replies, long lines and one line past the miner's line cap. An HTTP pool mixes good
jobs with error statuses, junk bodies, dropped and hanging exchanges, a refusing listener and
slow replies. Each pool serves one miner process and counts exactly what it sent, so that at
the end the miner's own counters can be held against it.

The reconnect wait of the line session grows to 32 s and is never reset, so one process makes
only a handful of sessions in a few minutes: line miners are therefore run in slots, one
process living the whole run (its memory and thread count are watched) and others restarted
every `life` seconds.

Checks, per miner process: it stays up until told to stop and then exits with status 0; every
output line is a whole log line or a status record with exactly its seven keys; its reconnect
waits follow 1, 2, 4, 8, 16, 32, 32 s and are kept; its accepted, rejected and blocks counters
equal what its pool answered; it never sends a share twice, nor one for a job it was not given,
nor one for a job no nonce can meet; it sends shares in every session that gave it work for a
while; its resident memory and thread count stay flat.

Run as a program for the long version (scripts/chaos.sh); test_chaos.py runs a short one.
"""

import argparse
import http.server
import json
import os
import random
import re
import select
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

from poolutil import HEADER, MINER

# About one nonce in 2000 is a share and one in 10000 a block candidate (measured on random
# headers): a few shares a second per thread, enough to keep the pools busy.
SHARE_TARGET = "2600000000000000"
BLOCK_TARGET = "3800000000000000"
NEVER = "1" + "0" * 40  # no determinant reaches it

MAX_LINE = 16 << 20  # the miner's cap on one received line
STAMP = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
STATUS_KEYS = ["accepted", "blocks", "connected", "hashrate", "rejected", "type", "uptime_sec"]
SUBMIT = re.compile(r'^\{"id":(\d+),"jsonrpc":"2\.0","method":"submit","params":\["([^"]*)","(\d+)"\]\}$')
KEEPALIVE = re.compile(r'^\{"id":(\d+),"jsonrpc":"2\.0","method":"keepalived","params":\[\]\}$')
HTTP_SUBMIT = re.compile(r'^\{"job_id":"([^"]*)","login":"([^"]*)","nonce":"(\d+)","worker":"([^"]*)"\}$')
NONCE = re.compile(r"^(0|[1-9][0-9]*)$")
BACKOFF = [1, 2, 4, 8, 16, 32]


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def job(job_id, share_target=SHARE_TARGET, **extra):
    j = {"job_id": job_id, "height": 9262262, "header": HEADER, "share_target": share_target,
         "block_target": BLOCK_TARGET, "share_diff": 7}
    j.update(extra)
    return j


# Lines the miner cannot read as a pool message, whatever its state.
UNREADABLE = [
    b"", b"\r", b"   ", b"not json", b"{", b'{"id":1,"resu', b"[1,2,3]", b'"a string"', b"42", b"true",
    b'{"method":7}', b'{"id":1} trailing', b'{"a":1,}', b"\x00\x01\x02\x1b[31m",
    b'{"method":"job","params":{"job_id":"x"}} {"second":"value"}', b"\xff\xfe\xfd garbage",
]
# Readable messages that count nothing once the login reply has been read (before it, any of
# them would be taken as that reply, and an "error" that is no error object would refuse the
# login, so they are sent only after it).
HARMLESS = [
    b'{"id":1,"error":"a string, not an object"}',
    b'{"error":{"code":"x","message":"code is no integer"}}',
    b"null", b"{}", b'{"id":9,"result":{"accepted":false}}', b'{"id":9,"result":true}',
    b'{"id":9,"result":"OK"}', b'{"id":9,"method":"other","result":{"accepted":false}}',
    b'{"id":9,"error":null,"result":{"status":"KEEPALIVED"}}', b'{"ID":9,"RESULT":{"accepted":"yes"}}',
]
# Job notifications that the miner must refuse or skip without harm.
BAD_JOBS = [
    {"jsonrpc": "2.0", "method": "job", "params": {"job_id": "bad-header", "header": {"Height": -1},
                                                  "share_target": "1", "block_target": "1"}},
    {"jsonrpc": "2.0", "method": "job", "params": {"job_id": "bad-targets", "header": HEADER,
                                                  "share_target": "abc", "block_target": "1"}},
    {"jsonrpc": "2.0", "method": "job", "params": {"job_id": 5}},
    {"jsonrpc": "2.0", "method": "job", "params": None},
    {"jsonrpc": "2.0", "method": "job", "params": {"job_id": "num-target", "share_target": 5}},
]


def random_junk(rng, n):
    """n bytes of anything but a line feed, starting with '#' so that they are never JSON."""
    return b"#" + bytes(rng.choice([b for b in range(256) if b != 10]) for _ in range(n))


class Counts:
    """Thread-safe counters of one pool."""

    def __init__(self):
        self.lock = threading.Lock()
        self.c = {}

    def add(self, key, n=1):
        with self.lock:
            self.c[key] = self.c.get(key, 0) + n

    def get(self, key):
        with self.lock:
            return self.c.get(key, 0)

    def snapshot(self):
        with self.lock:
            return dict(self.c)


class Shares:
    """Every share a pool received, checked as it arrives."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = set()
        self.jobs = {}       # job id -> share target it was given with
        self.problems = []
        self.last = time.monotonic()  # when the last share arrived

    def offer_job(self, job_id, target):
        with self.lock:
            self.jobs[job_id] = target

    def add(self, job_id, nonce):
        with self.lock:
            self.last = time.monotonic()
            if not NONCE.match(nonce) or int(nonce) >= 1 << 64:
                self.problems.append("malformed nonce %r" % nonce)
            if job_id not in self.jobs:
                self.problems.append("share for a job never sent: %r" % job_id)
            elif self.jobs[job_id] == NEVER:
                self.problems.append("share for a job no nonce can meet: %r" % job_id)
            if (job_id, nonce) in self.seen:
                self.problems.append("share sent twice: %r %r" % (job_id, nonce))
            self.seen.add((job_id, nonce))


# --- the line-protocol pool ---------------------------------------------------------------


class LineSession:
    """One accepted connection: buffered line reading with time-outs and whole-line writes."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False
        sock.settimeout(10)

    def lines(self, timeout):
        """Complete lines received within `timeout` seconds (possibly none)."""
        out = []
        deadline = time.monotonic() + timeout
        while not self.eof:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                out.append(line.decode("utf-8", "replace"))
            left = deadline - time.monotonic()
            if out or left <= 0:
                break
            try:
                r, _, _ = select.select([self.sock], [], [], left)
            except (OSError, ValueError):
                self.eof = True
                break
            if not r:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.eof = True
            self.buf += data
        return out

    def send(self, data):
        self.sock.sendall(data)

    def rst(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    def close_gracefully(self, on_line, wait=5.0):
        """Ends the pool's side and reads what the miner still sends until it closes."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        deadline = time.monotonic() + wait
        while not self.eof and time.monotonic() < deadline:
            for line in self.lines(0.2):
                on_line(line)
        self.sock.close()


class LinePool:
    """A line-protocol pool for one miner process. `oversize_until` is the monotonic time up to
    which a line past the miner's cap may be sent (memory is judged after it)."""

    def __init__(self, name, rng, user, worker, oversize_until):
        self.name, self.rng, self.user, self.worker = name, rng, user, worker
        self.oversize_until = oversize_until
        self.counts = Counts()
        self.shares = Shares()
        self.problems = []
        self.accepts = []          # monotonic times of accepted connections
        self.calm = threading.Event()
        self.done = threading.Event()
        self.refuse_until = 0.0
        self.lock = threading.Lock()
        self.losses = 0            # connection losses the miner has seen so far (for refusals)
        self.jobseq = 0
        self.oversize_sent = False
        self.listener = None
        self.port = 0
        self._open()
        self.addr = "127.0.0.1:%d" % self.port
        self.sessions = []         # per-session summaries
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def _open(self):
        for _ in range(50):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", self.port))
            except OSError:
                s.close()
                time.sleep(0.05)
                continue
            s.listen(16)
            s.settimeout(0.05)
            self.port = s.getsockname()[1]
            self.listener = s
            return
        raise RuntimeError("cannot listen again on port %d" % self.port)

    def _accept_loop(self):
        while not self.done.is_set():
            now = time.monotonic()
            with self.lock:
                refusing = now < self.refuse_until
            if refusing:
                if self.listener is not None:
                    self.listener.close()
                    self.listener = None
                    self.counts.add("refusal windows")
                time.sleep(0.02)
                continue
            if self.listener is None:
                self._open()
            try:
                sock, _ = self.listener.accept()
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                continue
            self.accepts.append(time.monotonic())
            self.counts.add("connections")
            threading.Thread(target=self._session, args=(sock, len(self.accepts) - 1),
                             daemon=True).start()
        if self.listener is not None:
            self.listener.close()

    def next_job_id(self, n):
        self.jobseq += 1
        return "%s-%d-%d" % (self.name, n, self.jobseq)

    def _session(self, sock, n):
        try:
            self._script(LineSession(sock), n)
        except OSError:
            # The miner went away under a write: expected only once it has been told to stop.
            if not self.calm.is_set():
                self.problems.append("session %d: the miner closed the connection" % n)
            try:
                sock.close()
            except OSError:
                pass
        except Exception as e:  # a broken pool script is a failure of the run
            if not self.done.is_set():
                self.problems.append("session %d: %r" % (n, e))
            try:
                sock.close()
            except OSError:
                pass

    def _script(self, s, n):
        rng, counts = self.rng, self.counts
        info = {"n": n, "shares": 0, "work_time": 0.0, "ending": None}
        self.sessions.append(info)
        first = s.lines(10)
        if not first:
            self.problems.append("session %d: no login line" % n)
            s.sock.close()
            return
        want = compact({"id": 1, "jsonrpc": "2.0", "method": "login",
                        "params": [self.user, self.worker, "tarnwick/0.3.0"]})
        if first[0] != want:
            self.problems.append("session %d: login line %r" % (n, first[0]))
        pending = first[1:]

        calm = self.calm.is_set()
        missing_login = not calm and rng.random() < 0.12
        ending = "calm" if calm else rng.choices(
            ["graceful", "rst", "half", "early_rst", "oversize", "trickle_half"],
            [30, 20, 18, 8, 8, 8])[0]
        if ending == "oversize" and (self.oversize_sent or time.monotonic() > self.oversize_until):
            ending = "graceful"
        info["ending"] = ending

        def received(m):
            counts.add("submits received")
            self.shares.add(m.group(2), m.group(3))
            info["shares"] += 1
            if not m.group(2).startswith("%s-%d-" % (self.name, n)):
                # Found before this session: it waited in the miner's queue (at most 256).
                counts.add("shares sent from an earlier session's queue")
                info["queued"] = info.get("queued", 0) + 1
                if info["queued"] > 256:
                    self.problems.append("session %d: more shares from the queue than it holds" % n)

        def unanswered(line):
            m = SUBMIT.match(line)
            if m:
                received(m)
                counts.add("submits unanswered")

        if ending == "early_rst":
            for line in pending:
                unanswered(line)
            counts.add("dropped: reset before any reply")
            self._lost(refuse=rng.random() < 0.3)
            s.rst()
            return

        logged_in = False   # whether the miner has been sent a line it takes as the login reply
        work_since = None   # when the current good job was sent
        delayed = []        # (send time, line, kind) of slow replies
        end_at = time.monotonic() + rng.uniform(1.5, 6.0)

        def send_line(data, kind=None):
            s.send(data + b"\n")
            if kind == "accepted":
                counts.add("accepted sent")
            elif kind == "block":
                counts.add("accepted sent")
                counts.add("blocks sent")
            elif kind == "rejected":
                counts.add("rejected sent")

        def send_job(target=SHARE_TARGET, trickle=False, huge=False):
            nonlocal work_since
            jid = self.next_job_id(n)
            self.shares.offer_job(jid, target)
            extra = {}
            if huge:
                extra["padding"] = "p" * rng.randint(150000, 250000)  # a key the miner ignores
                counts.add("long lines sent")
            data = compact({"jsonrpc": "2.0", "method": "job", "params": job(jid, target, **extra)}).encode()
            if trickle:
                counts.add("lines trickled")
                cut = sorted(rng.sample(range(1, len(data)), min(8, len(data) - 1)))
                for a, b in zip([0] + cut, cut + [len(data)]):
                    s.send(data[a:b])
                    time.sleep(0.05)
                s.send(b"\n")
            else:
                send_line(data)
            if target != NEVER and work_since is None:
                work_since = time.monotonic()
            return jid

        def answer(line):
            m = SUBMIT.match(line)
            if m:
                received(m)
                if not logged_in:
                    counts.add("submits unanswered")  # an answer would be the login reply
                    return
                if self.calm.is_set():
                    send_line(b'{"id":%s,"result":{"accepted":true,"block":false}}' % m.group(1).encode(), "accepted")
                    return
                kind = rng.choices(["accepted", "block", "rejected", "refused", "odd", "none"],
                                   [70, 4, 9, 5, 3, 9])[0]
                if kind == "none":
                    counts.add("submits unanswered")
                    return
                body = {
                    "accepted": b'{"id":%s,"jsonrpc":"2.0","error":null,"result":{"accepted":true,"block":false,"status":"OK"}}',
                    "block": b'{"id":%s,"jsonrpc":"2.0","result":{"accepted":true,"block":true}}',
                    "rejected": b'{"id":%s,"error":{"code":-1,"message":"low difficulty\\n\\u001b[31m"}}',
                    "refused": b'{"id":%s,"result":{"accepted":false}}',
                    "odd": b'{"id":%s,"result":true}',
                }[kind] % m.group(1).encode()
                counted = kind if kind in ("accepted", "block", "rejected") else None
                if rng.random() < 0.15:
                    counts.add("replies delayed")
                    delayed.append((time.monotonic() + rng.uniform(0.3, 2.0), body, counted))
                else:
                    send_line(body, counted)
                return
            if KEEPALIVE.match(line):
                counts.add("keep-alives received")
                if logged_in:
                    send_line(b'{"id":0,"result":{"status":"KEEPALIVED"}}')
                return
            self.problems.append("session %d: unexpected request %r" % (n, line[:200]))

        def flush_delayed(all_now=False):
            keep = []
            for t, body, kind in delayed:
                if all_now or t <= time.monotonic():
                    send_line(body, kind)
                else:
                    keep.append((t, body, kind))
            delayed[:] = keep

        # Unreadable lines may come before the login reply: they are skipped.
        for _ in range(rng.randint(0, 3)):
            send_line(rng.choice(UNREADABLE))
            counts.add("garbage lines sent")
        if not missing_login:
            first_job = None
            if rng.random() < 0.7:
                first_job = job(self.next_job_id(n))
                self.shares.offer_job(first_job["job_id"], SHARE_TARGET)
                work_since = time.monotonic()
            send_line(compact({"id": 1, "jsonrpc": "2.0", "error": None,
                               "result": {"status": "OK", "job": first_job}}).encode())
            logged_in = True
            if first_job is None:
                send_job()
        else:
            counts.add("logins left unanswered")
            send_job()

        next_job = time.monotonic() + rng.uniform(0.8, 2.0)
        next_junk = time.monotonic() + rng.uniform(0.1, 0.8)
        for line in pending:
            answer(line)
        while not s.eof:
            now = time.monotonic()
            if self.calm.is_set():
                break
            if now >= end_at:
                break
            if now >= next_job:
                r = rng.random()
                if r < 0.08:
                    send_line(compact(rng.choice(BAD_JOBS)).encode())
                    counts.add("bad jobs sent")
                else:
                    send_job(trickle=r < 0.22, huge=0.22 <= r < 0.28)
                next_job = now + rng.uniform(0.8, 2.0)
            if now >= next_junk:
                for _ in range(rng.choice([1, 1, 1, 5])):
                    pool = UNREADABLE + (HARMLESS if logged_in else [])
                    data = rng.choice(pool) if rng.random() < 0.7 else random_junk(rng, rng.randint(1, 300))
                    if rng.random() < 0.05:
                        data = random_junk(rng, rng.randint(100000, 1000000))  # a long junk line
                        counts.add("long lines sent")
                    send_line(data)
                    counts.add("garbage lines sent")
                next_junk = now + rng.uniform(0.1, 0.8)
            flush_delayed()
            for line in s.lines(0.05):
                answer(line)
        if work_since is not None:
            info["work_time"] = time.monotonic() - work_since

        if self.calm.is_set() and not s.eof:
            # Wind down: answer everything, give the miner a job it cannot find shares for,
            # and keep the connection until the miner goes away.
            flush_delayed(all_now=True)
            send_job(target=NEVER)
            while not s.eof and not self.done.is_set():
                for line in s.lines(0.1):
                    answer(line)
            s.sock.close()
            return

        # Delayed replies not yet due are never sent.
        counts.add("submits unanswered", len(delayed))
        delayed.clear()
        refuse = rng.random() < 0.3
        if s.eof:
            counts.add("ended by the miner")
            self._lost(refuse)
            s.sock.close()
            return
        if ending in ("rst", "oversize"):
            # A quiet spell first, so that every counted reply has been read before the reset.
            quiet = time.monotonic() + 1.0
            while time.monotonic() < quiet and not s.eof:
                for line in s.lines(0.05):
                    unanswered(line)
        if ending == "graceful":
            counts.add("dropped: closed")
            self._lost(refuse)
            s.close_gracefully(unanswered)
        elif ending == "rst":
            counts.add("dropped: reset")
            self._lost(refuse)
            s.rst()
        elif ending in ("half", "trickle_half"):
            part = compact({"jsonrpc": "2.0", "method": "job", "params": job("never-whole")}).encode()
            part = part[:rng.randint(1, len(part) - 1)]
            if ending == "trickle_half":
                for i in range(0, len(part), max(1, len(part) // 6)):
                    s.send(part[i:i + max(1, len(part) // 6)])
                    time.sleep(0.05)
            else:
                s.send(part)
            counts.add("half lines sent")
            counts.add("dropped: closed after a half line")
            self._lost(refuse)
            s.close_gracefully(unanswered)
        elif ending == "oversize":
            self.oversize_sent = True
            counts.add("dropped: line past the cap")
            self._lost(refuse)
            chunk = b"#" * (1 << 20)
            try:
                for _ in range(MAX_LINE // len(chunk) + 2):
                    s.send(chunk)
            except OSError:
                pass
            s.close_gracefully(unanswered)

    def _lost(self, refuse):
        """The miner is about to see a lost session; with `refuse`, and always at the first loss
        (so that even a short run on a slow machine sees one), its next attempt is refused (the
        listener stays closed for its next wait plus half of the one after)."""
        with self.lock:
            k = self.losses
            self.losses += 1
            if (refuse or k == 0) and not self.calm.is_set():
                wait = BACKOFF[min(k, 5)]
                nxt = BACKOFF[min(k + 1, 5)]
                self.refuse_until = time.monotonic() + wait + nxt / 2.0
                self.losses += 1

    def close(self):
        self.done.set()
        self.thread.join(5)


# --- the HTTP pool --------------------------------------------------------------------------


GETWORK_EPISODE = re.compile(r"^getwork: (HTTP \d+ from .*; polling goes on|polling works again|"
                             r"the pool answered without a job(: \".*\")?)$")


class HTTPPool:
    """An HTTP pool for one miner process; every request draws its fate."""

    def __init__(self, rng, user, worker, chaos_until, junk_until):
        self.rng, self.user, self.worker = rng, user, worker
        self.chaos_until, self.junk_until = chaos_until, junk_until
        self.counts = Counts()
        self.shares = Shares()
        self.problems = []
        self.lock = threading.Lock()
        self.released = threading.Event()
        self.calm = threading.Event()
        self.jobseq = 0
        self.job_id = None
        self.job_target = SHARE_TARGET
        self.job_until = 0.0
        self.next_hang = time.monotonic() + 10
        self.refuse_until = 0.0
        self.next_refusal = time.monotonic() + rng.uniform(15, 30)
        self.port = 0
        self.server = None
        self.done = threading.Event()
        self._start_server()
        self.base = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self._refusals, daemon=True)
        self.thread.start()

    def _start_server(self):
        pool = self

        # HTTP/1.0: one exchange per connection. A client may repeat a request that died on a
        # reused connection, which would blur what was sent and what was lost.
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, code, body, counted=None):
                try:
                    self.send_response(code)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    self.wfile.flush()
                except OSError:
                    return
                if counted:
                    for key in counted:
                        pool.counts.add(key)

            def drop(self, hang=0.0):
                if hang:
                    pool.released.wait(hang)
                self.close_connection = True

            def do_GET(self):
                pool.counts.add("polls")
                if not self.path.startswith("/work?login="):
                    pool.problems.append("poll path %r" % self.path)
                fate = pool.get_fate()
                pool.counts.add("polls answered: " + fate)
                body = compact(job(*pool.current_job())).encode()
                if fate == "job":
                    self.reply(200, body)
                elif fate == "job+tail":
                    self.reply(200, body + b" trailing text {")
                elif fate == "slow":
                    time.sleep(pool.rng.uniform(0.5, 3.0))
                    self.reply(200, body)
                elif fate == "status":
                    self.reply(pool.rng.choice([404, 500, 503]), b"<html>no</html>")
                elif fate == "junk":
                    self.reply(200, pool.rng.choice([b"", b"null", b"<html>oops</html>", b"{\"job_id\":",
                                                     b"[1,2]", b'{"height":-1}', b'{"share_target":5}']))
                elif fate == "huge":
                    self.reply(200, b"#" * pool.rng.randint(1 << 20, 3 << 20))
                elif fate == "drop":
                    pool.counts.add("polls dropped")
                    self.drop()
                elif fate == "hang":
                    pool.counts.add("polls hung")
                    self.drop(hang=17.0)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8", "replace")
                pool.counts.add("submits received")
                m = HTTP_SUBMIT.match(body)
                if not m or self.path != "/submit":
                    pool.problems.append("submission %r %r" % (self.path, body[:200]))
                    self.reply(400, b"")
                    return
                if self.headers.get("Content-Type") != "application/json":
                    pool.problems.append("content type %r" % self.headers.get("Content-Type"))
                if m.group(2) != pool.user or m.group(4) != pool.worker:
                    pool.problems.append("submission names %r" % body)
                pool.shares.add(m.group(1), m.group(3))
                fate = pool.post_fate()
                pool.counts.add("submits answered: " + fate)
                if fate == "accepted":
                    self.reply(200, b'{"accepted":true,"block":false}', ["accepted sent"])
                elif fate == "block":
                    self.reply(200, b'{"accepted":true,"block":true}', ["accepted sent", "blocks sent"])
                elif fate == "slow":
                    time.sleep(pool.rng.uniform(0.5, 3.0))
                    self.reply(200, b'{"accepted":true}', ["accepted sent"])
                elif fate == "refused":
                    self.reply(200, b'{"accepted":false,"error":"low difficulty"}', ["rejected sent"])
                elif fate == "html":
                    self.reply(500, b"<html><body>Internal error</body></html>", ["rejected sent"])
                elif fate == "empty":
                    self.reply(200, b"", ["rejected sent"])
                elif fate == "wrong types":
                    self.reply(200, b'{"accepted":"yes","block":1,"error":7}', ["rejected sent"])
                elif fate == "drop":
                    pool.counts.add("submits dropped")
                    self.drop()
                elif fate == "hang":
                    pool.counts.add("submits hung")
                    self.drop(hang=17.0)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        for _ in range(50):
            try:
                self.server = Server(("127.0.0.1", self.port), Handler)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("cannot listen again on port %d" % self.port)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    def _refusals(self):
        """Now and then the listener goes away for a few seconds: connections are refused."""
        while not self.done.wait(0.1):
            now = time.monotonic()
            if now >= self.next_refusal and now + 6 < self.chaos_until and not self.calm.is_set():
                self.server.shutdown()
                self.server.server_close()
                self.counts.add("refusal windows")
                self.done.wait(self.rng.uniform(3.0, 6.0))
                if self.done.is_set():
                    return
                self._start_server()
                self.next_refusal = time.monotonic() + self.rng.uniform(25, 45)

    def current_job(self):
        with self.lock:
            now = time.monotonic()
            if self.calm.is_set() and self.job_target != NEVER:
                self.jobseq += 1
                self.job_id, self.job_target = "http-%d" % self.jobseq, NEVER
                self.shares.offer_job(self.job_id, NEVER)
            elif self.job_id is None or (now >= self.job_until and not self.calm.is_set()):
                self.jobseq += 1
                self.job_id = "http-%d" % self.jobseq
                self.shares.offer_job(self.job_id, SHARE_TARGET)
                self.job_until = now + self.rng.uniform(3, 8)
                self.job_target = SHARE_TARGET
            return self.job_id, self.job_target

    def _may_hang(self):
        now = time.monotonic()
        if now >= self.next_hang and now + 18 < self.chaos_until:
            self.next_hang = now + self.rng.uniform(25, 40)
            return True
        return False

    def get_fate(self):
        with self.lock:
            if self.calm.is_set():
                return "job"
            f = self.rng.choices(["job", "job+tail", "slow", "status", "junk", "huge", "drop", "hang"],
                                 [58, 8, 5, 10, 8, 2, 6, 3])[0]
            if f == "hang" and not self._may_hang():
                f = "job"
            if f == "huge" and time.monotonic() > self.junk_until:
                f = "junk"
            return f

    def post_fate(self):
        with self.lock:
            if self.calm.is_set():
                return "accepted"
            f = self.rng.choices(["accepted", "block", "slow", "refused", "html", "empty", "wrong types",
                                  "drop", "hang"], [66, 4, 3, 8, 4, 3, 3, 7, 2])[0]
            if f == "hang" and not self._may_hang():
                f = "accepted"
            return f

    def close(self):
        self.done.set()
        self.released.set()
        try:
            self.server.shutdown()
            self.server.server_close()
        except OSError:
            pass


# --- the miner under watch -----------------------------------------------------------------


class WatchedMiner:
    """The miner as a child process: output lines with their arrival times, and /proc samples
    of its resident memory and thread count."""

    def __init__(self, args):
        self.proc = subprocess.Popen([MINER, "-threads", "1"] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started = time.monotonic()
        self.lines = []      # (monotonic time, raw bytes without the line feed)
        self.samples = []    # (monotonic time, rss kB, threads)
        self.lock = threading.Lock()
        self.partial = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.sampler_stop = threading.Event()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _read(self):
        f = self.proc.stdout
        while True:
            raw = f.readline()
            if not raw:
                return
            with self.lock:
                if raw.endswith(b"\n"):
                    self.lines.append((time.monotonic(), raw[:-1]))
                else:
                    self.partial = raw

    def _sample(self):
        path = "/proc/%d/status" % self.proc.pid
        while not self.sampler_stop.wait(0.5):
            try:
                with open(path) as f:
                    text = f.read()
            except OSError:
                return
            rss = re.search(r"^VmRSS:\s+(\d+) kB", text, re.M)
            thr = re.search(r"^Threads:\s+(\d+)", text, re.M)
            if rss and thr:
                self.samples.append((time.monotonic(), int(rss.group(1)), int(thr.group(1))))

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=20):
        self.sampler_stop.set()
        try:
            self.proc.stdin.write(b"stop\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait(10)
            rc = "hung on stop (killed, %r)" % rc
        self.reader.join(10)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def wind_down(pool, at_least):
    """Waits `at_least` seconds, then until no share has come for a second (the queue is
    drained and every reply has been read), at most 30 s more."""
    time.sleep(at_least)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with pool.shares.lock:
            quiet = time.monotonic() - pool.shares.last
        if quiet >= 1.0:
            return
        time.sleep(0.1)


def messages(miner):
    """(time, message) of the log lines."""
    out = []
    for t, raw in miner.lines:
        if STAMP.match(raw):
            out.append((t, raw[20:].decode("utf-8", "replace")))
    return out


def check_output(miner, problems):
    """Every line whole: the banner, the self-test line, log lines and status records."""
    lines = [raw for _, raw in miner.lines]
    if miner.partial:
        problems.append("output ends in a partial line %r" % miner.partial[:100])
    if lines[:2] != [b"tarnwick 0.3.0 - KORU Heron quorl CPU miner",
                     b"quorl self-test OK (real shard1 block verified)"]:
        problems.append("start-up lines %r" % lines[:2])
    statuses = []
    for raw in lines[2:]:
        if any(b < 0x20 for b in raw):
            problems.append("control byte in output line %r" % raw[:200])
        if STAMP.match(raw):
            continue
        try:
            rec = json.loads(raw)
        except ValueError:
            problems.append("neither log line nor status record: %r" % raw[:200])
            continue
        if not isinstance(rec, dict) or list(rec) != STATUS_KEYS or rec["type"] != "status":
            problems.append("bad status record %r" % raw[:200])
        else:
            statuses.append(rec)
    return statuses


def check_backoff(miner, pool, problems):
    """The waits logged are 1, 2, 4, 8, 16, 32, 32 ... s, and the next attempt comes after each:
    the next accepted connection, or the next loss when the attempt was refused."""
    msgs = messages(miner)
    lost = [(t, m) for t, m in msgs if m.startswith("pool connection lost: ")]
    for i, (t, m) in enumerate(lost):
        want = "%ds" % BACKOFF[min(i, 5)]
        got = m.rsplit("reconnecting in ", 1)[-1]
        if got != want:
            problems.append("reconnect wait %d is %r, not %r" % (i, got, want))
            return len(lost)
        wait = BACKOFF[min(i, 5)]
        later = [a for a in pool.accepts if a > t]
        nxt = [u for u, _ in lost[i + 1:i + 2]]
        events = sorted(later[:1] + nxt)
        if not events:
            continue  # the run ended during this wait
        gap = events[0] - t
        if gap < wait - 0.3 or gap > wait + 2.5:
            problems.append("reconnect %d came %.2fs after the loss, the wait was %ds" % (i, gap, wait))
    return len(lost)


def check_flat(miner, problems, name):
    """Memory and threads over the run: no growth in the last quarter over the middle."""
    s = miner.samples
    if len(s) < 20:
        return {}
    t0, t1 = s[0][0], s[-1][0]
    span = t1 - t0

    def window(a, b):
        return [x for x in s if t0 + a * span <= x[0] <= t0 + b * span]

    mid, last = window(0.45, 0.75), window(0.75, 1.0)
    grown = max(x[1] for x in last) - max(x[1] for x in mid)
    if grown > 8 * 1024:
        problems.append("%s: resident memory grew %d kB in the last quarter" % (name, grown))
    settled = window(0.1, 1.0)
    threads = [x[2] for x in settled]
    if max(threads) - min(threads) > 2 or threads[-1] > min(threads) + 1:
        problems.append("%s: thread count moved: %d..%d, last %d" % (name, min(threads), max(threads), threads[-1]))
    return {"peak rss kB": max(x[1] for x in s), "final rss kB": s[-1][1],
            "threads min": min(threads), "threads max": max(threads), "threads final": threads[-1]}


def check_counters(miner, pool, statuses, problems, name):
    exits = [m for _, m in messages(miner) if m.startswith("exit: ")]
    if len(exits) != 1:
        problems.append("%s: %d exit summaries" % (name, len(exits)))
        return None
    m = re.match(r"exit: accepted=(\d+) rejected=(\d+) blocks=(\d+)$", exits[0])
    acc, rej, blk = (int(x) for x in m.groups())
    want = (pool.counts.get("accepted sent"), pool.counts.get("rejected sent"), pool.counts.get("blocks sent"))
    if (acc, rej, blk) != want:
        problems.append("%s: miner counted accepted/rejected/blocks %r, the pool answered %r"
                        % (name, (acc, rej, blk), want))
    if statuses:
        last = statuses[-1]
        if last["connected"] or (last["accepted"], last["rejected"], last["blocks"]) != (acc, rej, blk):
            problems.append("%s: last status record %r" % (name, last))
    return acc, rej, blk


# --- the run -------------------------------------------------------------------------------


class Run:
    def __init__(self, duration, seed, life, restarted_slots, logs=None):
        self.duration, self.seed, self.life = duration, seed, life
        self.logs = logs
        self.restarted_slots = restarted_slots
        self.rng = random.Random(seed)
        self.problems = []
        self.figures = {"duration s": duration, "seed": seed, "miner processes": 0}
        self.totals = Counts()
        self.lock = threading.Lock()

    def keep_output(self, miner, name):
        if not self.logs:
            return
        os.makedirs(self.logs, exist_ok=True)
        with open(os.path.join(self.logs, name + ".out"), "wb") as f:
            for t, raw in miner.lines:
                f.write(b"%9.3f " % (t - miner.started) + raw + b"\n")
        with open(os.path.join(self.logs, name + ".proc"), "w") as f:
            f.write("# seconds, VmRSS kB, threads\n")
            for t, rss, threads in miner.samples:
                f.write("%.1f %d %d\n" % (t - miner.started, rss, threads))

    def add_figures(self, counts, prefix):
        for k, v in counts.items():
            self.totals.add(prefix + k, v)

    def finish_line_miner(self, miner, pool, name, watch_flat):
        problems = []
        if not miner.alive():
            problems.append("%s: the miner ended by itself with %r" % (name, miner.proc.returncode))
        pool.calm.set()
        wind_down(pool, 2.0)  # the job no nonce meets is taken, the last replies are read
        rc = miner.stop()
        pool.close()
        if rc != 0:
            problems.append("%s: exit status %r" % (name, rc))
        self.keep_output(miner, name)
        statuses = check_output(miner, problems)
        problems += ["%s: %s" % (name, p) for p in pool.problems + pool.shares.problems]
        losses = check_backoff(miner, pool, problems)
        counters = check_counters(miner, pool, statuses, problems, name)
        flat = check_flat(miner, problems, name) if watch_flat else {}
        # Mining goes on whenever there is work: shares came, and every session that had work
        # long enough for a dozen shares at this miner's own average rate got some.
        work = sum(i["work_time"] for i in pool.sessions)
        shares = sum(i["shares"] for i in pool.sessions)
        if work >= 10 and shares == 0:
            problems.append("%s: %.1fs of work and no share" % (name, work))
        rate = shares / work if work > 0 else 0.0
        for info in pool.sessions:
            if info["work_time"] >= 1.0 and rate * info["work_time"] >= 12 and info["shares"] == 0:
                problems.append("%s: session %d had work for %.1fs and sent no share (%.1f a second on average)"
                                % (name, info["n"], info["work_time"], rate))
        with self.lock:
            self.problems += problems
            self.figures["miner processes"] += 1
            self.add_figures(pool.counts.snapshot(), "line: ")
            self.totals.add("line: connection losses seen by the miners", losses)
            refused = sum(1 for _, m in messages(miner) if m.startswith("pool connection lost:") and "refused" in m)
            self.totals.add("line: connections refused", refused)
            if counters:
                self.totals.add("line: accepted counted by the miners", counters[0])
            if flat:
                self.figures["long-lived line miner"] = flat

    def line_slot(self, slot, end, life):
        k = 0
        while time.monotonic() + min(life, 10) < end:
            name = "line%d.%d" % (slot, k)
            t0 = time.monotonic()
            stop_at = min(end, t0 + life)
            rng = random.Random(self.rng.random())
            user, worker = "1S01chaos%d" % slot, "w%d" % k
            pool = LinePool(name, rng, user, worker, oversize_until=t0 + 0.4 * (stop_at - t0))
            miner = WatchedMiner(["-pool", pool.addr, "-user", user, "-worker", worker])
            while time.monotonic() < stop_at and miner.alive():
                time.sleep(0.2)
            self.finish_line_miner(miner, pool, name, watch_flat=(slot == 0))
            k += 1

    def http_slot(self, end):
        name = "http"
        t0 = time.monotonic()
        rng = random.Random(self.rng.random())
        user, worker = "1S01chaoshttp", "h1"
        pool = HTTPPool(rng, user, worker, chaos_until=end - 4, junk_until=t0 + 0.4 * (end - t0))
        miner = WatchedMiner(["-http", pool.base + "///", "-user", user, "-worker", worker])
        problems = []
        while time.monotonic() < end - 4 and miner.alive():
            time.sleep(0.2)
        if not miner.alive():
            problems.append("http: the miner ended by itself with %r" % miner.proc.returncode)
        pool.calm.set()
        # The poller takes the job no nonce meets within one poll; the shares queued before it
        # are answered at once.
        wind_down(pool, 3.0)
        rc = miner.stop()
        pool.close()
        if rc != 0:
            problems.append("http: exit status %r" % (rc,))
        self.keep_output(miner, name)
        statuses = check_output(miner, problems)
        problems += ["http: %s" % p for p in pool.problems + pool.shares.problems]
        check_counters(miner, pool, statuses, problems, name)
        msgs = messages(miner)
        submit_errors = sum(1 for _, m in msgs if m.startswith("share lost: "))
        # Error statuses and their end are told apart from polls without a reply.
        getwork_errors = sum(1 for _, m in msgs if m.startswith("getwork: ")
                             and not GETWORK_EPISODE.match(m))
        lost = pool.counts.get("submits dropped") + pool.counts.get("submits hung")
        refusals = pool.counts.get("refusal windows")
        # Each dropped or hung submission is one "share lost:" line; refusals add their own.
        if submit_errors < lost or (refusals == 0 and submit_errors != lost):
            problems.append("http: %d submit errors logged, %d submissions dropped or hung"
                            % (submit_errors, lost))
        polls_lost = pool.counts.get("polls dropped") + pool.counts.get("polls hung")
        if getwork_errors < polls_lost or (refusals == 0 and getwork_errors != polls_lost):
            problems.append("http: %d getwork errors logged, %d polls dropped or hung"
                            % (getwork_errors, polls_lost))
        # The HTTP miner always has work after its first job: every statistics line after the
        # first one that covers a whole window shows hashes.
        rates = [m for _, m in msgs if m.startswith("hashrate ")]
        for r in rates[1:]:
            if r.startswith("hashrate 0 H/s"):
                problems.append("http: no hashes in a statistics window while it had work: %r" % r)
        flat = check_flat(miner, problems, name)
        with self.lock:
            self.problems += problems
            self.figures["miner processes"] += 1
            self.figures["http miner"] = flat
            self.add_figures(pool.counts.snapshot(), "http: ")
            self.totals.add("http: submit errors logged", submit_errors)
            self.totals.add("http: getwork errors logged", getwork_errors)

    def run(self):
        start = time.monotonic()
        end = start + self.duration
        threads = [threading.Thread(target=self.line_slot, args=(0, end, self.duration + 1)),
                   threading.Thread(target=self.http_slot, args=(end,))]
        for slot in range(1, 1 + self.restarted_slots):
            threads.append(threading.Thread(target=self.line_slot, args=(slot, end, self.life)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(self.duration + 120)
            if t.is_alive():
                self.problems.append("a slot did not finish")
        self.figures["wall time s"] = round(time.monotonic() - start, 1)
        self.figures.update(self.totals.snapshot())
        return self.problems, self.figures


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--duration", type=float, default=240, help="seconds of chaos (default 240)")
    ap.add_argument("--seed", type=int, default=None, help="seed of the pools' choices")
    ap.add_argument("--life", type=float, default=70, help="life of each restarted line miner")
    ap.add_argument("--slots", type=int, default=2, help="restarted line miners at a time")
    ap.add_argument("--logs", default=None, help="folder for each miner's output, with arrival times")
    a = ap.parse_args(argv)
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    if not os.access(MINER, os.X_OK):
        print("no miner at %s (set TARNWICK_BUILD_DIR)" % MINER, file=sys.stderr)
        return 2
    problems, figures = Run(a.duration, seed, a.life, a.slots, a.logs).run()
    print(json.dumps(figures, indent=1, sort_keys=True))
    for p in problems:
        print("PROBLEM: " + p)
    print("chaos run: %s (seed %d)" % ("FAILED" if problems else "ok", seed))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
