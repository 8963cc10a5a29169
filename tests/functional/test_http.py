"""HTTP work polling of the real miner against pools scripted here, on 127.0.0.1."""

import collections
import itertools
import json
import os
import re
import resource
import threading
import time
import unittest
import urllib.error
import urllib.request

from poolutil import (CLOSE, DROP, ENDLESS, NEVER, STALL, TESTPOOL, HTTPPool, Miner, RawHTTPPool,
                      RawReply, TestPoolProcess, chunked, fixed, job, message, status, wait_until)

USER, WORKER = "1S01ab c", "rig1"
BODY = re.compile(r'^\{"job_id":"J1","login":"1S01ab c","nonce":"(0|[1-9][0-9]*)",'
                  r'"worker":"rig1"\}$')


def body(obj):
    return json.dumps(obj).encode()


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


# Shapes of a reply around a JSON value v: (name, reply, whether v is read, whether the next
# exchange comes on the same connection, None when either is fine).
SHAPES = [
    ("v, then a stall under a Content-Length 100000 bytes longer",
     lambda v: fixed(v, length=len(v) + 100000, then=STALL), True, False),
    ("v, then endless chunks of spaces",
     lambda v: chunked(itertools.chain([v], itertools.repeat(b" " * 65536))), True, None),
    ("an endless chunked value, cut at 16 MiB",
     lambda v: chunked(itertools.chain([b'{"a":"'], itertools.repeat(b"x" * 65536))), False, None),
    ("a Content-Length 2 bytes shorter than v, the rest left on the connection",
     lambda v: fixed(v, length=len(v) - 2), False, False),
    ("a Content-Length 10 bytes longer than v, then a close",
     lambda v: fixed(v, length=len(v) + 10, then=CLOSE), True, None),
    ("v followed by garbage", lambda v: fixed(v + b' and then {"other": text'), True, None),
    ("exactly v", lambda v: fixed(v), True, True),
    ("a bare number, then the end", lambda v: fixed(b"12"), False, True),
    ("white space only", lambda v: fixed(b" \r\n\t "), False, None),
    ("v one byte a chunk", lambda v: chunked([v[i:i + 1] for i in range(len(v))], pause=0.001),
     True, None),
    ("v and a line feed under an exact Content-Length", lambda v: fixed(v + b"\n"), True, True),
    ("v, then CR LF and spaces, a moment apart",
     lambda v: RawReply(b"HTTP/1.1 200 X\r\nContent-Length: %d\r\n\r\n" % (len(v) + 4),
                        [v, b"\r\n", b"  "], pause=0.05), True, True),
    ("v, then a line feed declared but never sent",
     lambda v: fixed(v, length=len(v) + 1, then=STALL), True, False),
    ("v and a line feed under a Content-Length 100000 bytes longer",
     lambda v: fixed(v + b"\n", length=len(v) + 100001, then=STALL), True, False),
    ("v, a line feed and garbage", lambda v: fixed(v + b"\nx"), True, False),
]


class HTTPTest(unittest.TestCase):
    def start(self, on_get, on_post=None, base_suffix=""):
        pool = HTTPPool(on_get, on_post)
        self.addCleanup(pool.close)
        miner = Miner("-http", pool.url + base_suffix, "-user", USER, "-worker", WORKER)
        self.addCleanup(miner.close)
        return pool, miner

    def session_output(self, miner):
        """Log messages and status records of the poller and submitter, in order, without the
        statistics step's line and record."""
        out, prev = [], ""
        for line in miner.output().splitlines():
            msg = message(line)
            if msg is not None and not msg.startswith("hashrate "):
                out.append(msg)
            elif line.startswith("{") and "hashrate " not in prev:
                out.append(json.loads(line)["connected"])
            prev = line
        return out

    def test_polling_and_the_connected_flag(self):
        quiet = job("J1", share_target=NEVER)
        replies = [
            DROP,                                            # no reply: getwork line
            (404, b"not found"), (503, b"busy"),             # ignored
            (200, b""),                                      # nothing happens
            (200, b"null"),                                  # empty Job: refused, but connected
            DROP,                                            # disconnected again
            (200, body(quiet) + b' and then {"other": text'),  # the job is the first value
        ]

        def on_get(n, path):
            return replies[n] if n < len(replies) else (200, body(quiet))

        pool, miner = self.start(on_get, base_suffix="/pool///")
        miner.wait_for("^new job J1 height=9262262 share_diff=7$", timeout=60)
        # two more plain successful polls
        self.assertTrue(wait_until(lambda: len(pool.gets) >= len(replies) + 2, 30), pool.gets)
        self.assertEqual(miner.stop(), 0)

        paths = {p for _, p in pool.gets}
        self.assertEqual(paths, {"/pool/work?login=1S01ab%20c"})
        gaps = [b[0] - a[0] for a, b in zip(pool.gets, pool.gets[1:])]
        self.assertGreaterEqual(min(gaps), 1.9)

        out = self.session_output(miner)
        self.assertEqual(len(out), 15, out)
        self.assertRegex(out[0], r"^mining with 1 thread \((AVX-512|AVX2|arm64|SVE|portable) kernel\)$")
        out = out[1:]
        url = pool.url + "/pool/work"
        self.assertRegex(out[0], "^getwork: .+")
        self.assertEqual(out[1:3], ["getwork: HTTP 404 from %s; polling goes on" % url,
                                    "getwork: HTTP 503 from %s; polling goes on" % url])
        self.assertRegex(out[3], "^bad job header: ")
        self.assertEqual(out[4:7], ["getwork: the pool answered without a job", True, False])
        self.assertRegex(out[7], "^getwork: .+")
        self.assertEqual(out[8:], ["getwork: polling works again",
                                   "new job J1 height=9262262 share_diff=7", True,
                                   "stopping: stop typed",
                                   "exit: accepted=0 rejected=0 blocks=0", False])

    def test_submissions_and_the_lenient_reply(self):
        answers = [
            (500, b"<html><body><h1>Internal Server Error</h1></body></html>"),
            (200, b'{"accepted":true,"block":true}'),
            (200, b'{"accepted":false,"error":"stale\\u0007"}'),
            (200, b'{"accepted":"yes","block":true,"error":"typed"}'),
            (200, b""),
        ]

        def on_get(n, path):
            return (200, body(job("J1")))

        def on_post(n, path, headers, data):
            return answers[n] if n < len(answers) else DROP  # later shares get no reply

        pool, miner = self.start(on_get, on_post)
        miner.wait_for("^share lost: job J1 nonce (0|[1-9][0-9]*): .+")
        self.assertEqual(miner.stop(), 0)

        for path, headers, data in pool.posts:
            self.assertEqual(path, "/submit")
            self.assertEqual(headers.get("Content-Type"), "application/json")
            self.assertRegex(data.decode(), BODY)
        msgs = miner.messages()
        self.assertEqual([m for m in msgs if m.startswith("share rejected")],
                         ["share rejected: ", r"share rejected: stale\x07",
                          "share rejected: typed", "share rejected: "])
        self.assertFalse(any("BLOCK" in m for m in msgs))
        self.assertEqual(miner.summary(), "exit: accepted=1 rejected=4 blocks=1")
        # One record for the first job and one per answered share, then the exit record.
        records = [r for r in self.session_output(miner) if isinstance(r, bool)]
        self.assertEqual(records, [True] * 6 + [False])

    def test_endless_body_after_the_job(self):
        """A reply body is read as far as its first value, not until the time-out."""
        reply = (ENDLESS, body(job("J1", share_target=NEVER)))
        pool, miner = self.start(lambda n, path: reply)
        miner.wait_for("^new job J1 ")
        self.assertEqual(miner.stop(), 0)
        self.assertFalse(any(m.startswith("getwork") for m in miner.messages()))

    def test_reply_shapes(self):
        """The first poll and the first submission get a reply of each shape; later ones get
        plain replies. A value is used as soon as it is whole, a reply without a whole value
        reads as no job and as a rejection, and neither costs the next exchange."""
        j1, j2 = compact(job("J1")), compact(job("J2"))
        second = fixed(b'{"accepted":false,"error":"second"}')
        for name, shape, read, same in SHAPES:
            with self.subTest(name):
                pool = RawHTTPPool(
                    lambda n, path: shape(j1) if n == 0 else fixed(j2),
                    lambda n, path, data: (shape(b'{"accepted":true}') if n == 0
                                           else second if n == 1 else DROP))
                miner = Miner("-http", pool.url, "-user", USER, "-worker", WORKER)
                try:
                    miner.wait_for("^new job J2 ")
                    miner.wait_for("^share rejected: second$")
                    self.assertEqual(miner.stop(), 0)
                finally:
                    miner.close()
                    pool.close()
                msgs = miner.messages()
                self.assertFalse([m for m in msgs if m.startswith("getwork")])
                self.assertEqual("new job J1 height=9262262 share_diff=7" in msgs, read)
                # Later shares are dropped ("share lost: ..."); none before the second verdict.
                verdicts = [m for m in msgs if m.startswith(("share rejected", "share lost"))]
                want = ["share rejected: second"] if read else ["share rejected: ",
                                                                "share rejected: second"]
                self.assertEqual(verdicts[:len(want)], want)
                self.assertEqual(miner.summary(), "exit: accepted=%d rejected=%d blocks=0"
                                 % ((1, 1) if read else (0, 2)))
                gets = pool.requests_of("GET")
                if same is not None:
                    self.assertEqual(gets[0][0] == gets[1][0], same)

    def test_a_share_goes_out_at_most_once(self):
        """The second POST on each connection is read and then answered by a close: the pool
        may have counted it, so it is not sent again but logged as lost, and the POSTs after it
        go on connections of their own."""
        dropped = []

        def on_post(n, path, data):
            with pool.lock:
                posts = [r for r in pool.requests if r[1] == "POST"]
            if len([r for r in posts[:n + 1] if r[0] == posts[n][0]]) == 2:
                dropped.append(n)
                return DROP
            return fixed(b'{"accepted":true}')

        pool = RawHTTPPool(lambda n, path: fixed(compact(job("J1"))), on_post)
        self.addCleanup(pool.close)
        miner = Miner("-http", pool.url, "-user", USER, "-worker", WORKER)
        self.addCleanup(miner.close)
        deadline = time.monotonic() + 30
        while (not dropped or len(pool.requests_of("POST")) < dropped[0] + 20) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        miner.wait_for("^share lost: |^submit: ", timeout=5)
        before_stop = len(pool.requests_of("POST"))
        self.assertEqual(miner.stop(), 0)

        posts = pool.requests_of("POST")
        nonces = [json.loads(r[3])["nonce"] for r in posts]
        twice = [n for n, k in collections.Counter(nonces).items() if k > 1]
        self.assertEqual(twice, [])
        self.assertEqual(len(dropped), 1)
        lost = [m for m in miner.messages() if m.startswith(("share lost: ", "submit"))]
        self.assertEqual(lost, ["share lost: job J1 nonce %s: the connection closed before a "
                                "reply (the request is not sent twice)" % nonces[dropped[0]]])
        later = [r[0] for r in posts[dropped[0] + 1:]]
        self.assertGreaterEqual(len(later), 19)
        self.assertEqual(len(set(later)), len(later))
        # The submitter goes on until the process ends, and one exchange may be under way
        # when the stop comes: those are not counted.
        accepted = re.fullmatch(r"exit: accepted=(\d+) rejected=0 blocks=0", miner.summary())
        self.assertIsNotNone(accepted, miner.summary())
        self.assertGreaterEqual(int(accepted.group(1)), before_stop - 2)
        self.assertLessEqual(int(accepted.group(1)), len(posts) - 1)

    def test_failures_say_their_cause(self):
        """libcurl's own texts for these name another cause."""
        with self.subTest("a header line over libcurl's limit"):
            big_header = RawReply(b"HTTP/1.1 200 X\r\nX-Big: " + b"a" * (100 << 10) +
                                  b"\r\nContent-Length: 2\r\n\r\n", [b"{}"], then=CLOSE)
            pool = RawHTTPPool(lambda n, path: big_header)
            self.addCleanup(pool.close)
            miner = Miner("-http", pool.url, "-user", USER, "-worker", WORKER)
            self.addCleanup(miner.close)
            at = miner.wait_for("^getwork: ")
            self.assertEqual(miner.stop(), 0)
            self.assertEqual(message(miner.lines[at]), "getwork: a reply header line is longer "
                             "than libcurl's limit of 100 KiB")

        with self.subTest("no descriptor left while the pool is up"):
            # Each poll needs a new connection here, and between polls the lowest free
            # descriptor is the next one the miner opens.
            pool, miner = self.start(lambda n, path: (200, body(job("J1", share_target=NEVER))))
            miner.wait_for("^new job J1 ")
            open_fds = {int(fd) for fd in os.listdir("/proc/%d/fd" % miner.proc.pid)}
            lowest_free = min(set(range(len(open_fds) + 1)) - open_fds)
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.prlimit(miner.proc.pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
            at = miner.wait_for("^getwork: ")
            resource.prlimit(miner.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
            self.assertEqual(message(miner.lines[at]),
                             "getwork: cannot open a socket: Too many open files")
            miner.wait_for("^new job J1 |^getwork: polling works again$", start=at)
            self.assertEqual(miner.stop(), 0)

    def test_failed_polls_say_so_once(self):
        """A run of polls with the same trouble logs one line, a change logs again, and the
        first poll that brings a job after it says so."""
        line_reply = RawReply(b'{"id":1,"jsonrpc":"2.0","error":{"code":-1,"message":"x"}}\n', [],
                              then=CLOSE)
        quiet = fixed(compact(job("J1", share_target=NEVER)))
        maintenance = fixed(b'{"error":"maintenance"}')
        polls = [line_reply, line_reply, fixed(b"", status=404), fixed(b"nope", status=404),
                 fixed(b"", status=503), quiet, line_reply, quiet, maintenance, maintenance,
                 fixed(b'{"error":{"code":1,"message":"up\\ngrade"}}'), quiet]
        pool = RawHTTPPool(lambda n, path: polls[n] if n < len(polls) else quiet)
        self.addCleanup(pool.close)
        miner = Miner("-http", pool.url + "/work/", "-user", USER, "-worker", WORKER)
        self.addCleanup(miner.close)
        self.assertTrue(wait_until(lambda: len(pool.requests_of("GET")) >= len(polls) + 1, 60))
        self.assertEqual(miner.stop(), 0)
        url = pool.url + "/work/work"
        not_http = ("getwork: %s does not speak HTTP (a line-protocol port is given with -pool); "
                    "polling goes on" % url)
        again = "getwork: polling works again"
        # After each run of failed polls the same job is taken again: the pool may have
        # restarted and numbered its jobs anew. A reply without a job is still one received.
        new_job = "new job J1 height=9262262 share_diff=7"
        no_header = "bad job header: header: unexpected end of JSON input"
        self.assertEqual(self.session_output(miner)[1:], [
            not_http,
            "getwork: HTTP 404 from %s; polling goes on" % url,
            "getwork: HTTP 503 from %s; polling goes on" % url,
            again, new_job, True,
            False, not_http, again, new_job, True,
            no_header, 'getwork: the pool answered without a job: "maintenance"', no_header,
            no_header, 'getwork: the pool answered without a job: "up\\ngrade"', again, new_job,
            "stopping: stop typed", "exit: accepted=0 rejected=0 blocks=0", False])

    @unittest.skipUnless(os.path.exists(TESTPOOL), "test pool not built")
    def test_a_restarted_pool_that_numbers_its_jobs_again(self):
        """Polls are passed on to a test pool, then fail twice, then go to a second test pool:
        as a pool that restarted, it numbers its jobs from j1 again, with another header, and
        accepts only shares that meet that header."""
        pools = [TestPoolProcess("--share-target", "700000000000000", "--job-interval", "600")
                 for _ in range(2)]
        for p in pools:
            self.addCleanup(p.close)
        lock = threading.Lock()
        state = {"upstream": pools[0].http, "fail": 0}

        def forward(path, data=None):
            with lock:
                url = state["upstream"] + path
            req = urllib.request.Request(url, data=data,
                                         headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=15) as r:
                    return (r.status, r.read())
            except urllib.error.HTTPError as e:
                return (e.code, e.read())
            except OSError:
                return DROP

        def on_get(n, path):
            with lock:
                if state["fail"] > 0:
                    state["fail"] -= 1
                    return DROP
            return forward(path)

        pool, miner = self.start(on_get, lambda n, path, headers, data: forward(path, data))
        first = miner.wait_for("^new job j1 ")
        miner.wait_for(lambda l: (status(l) or {}).get("accepted", 0) >= 2, timeout=60)
        with lock:
            state["upstream"], state["fail"] = pools[1].http, 2
        back = miner.wait_for("^getwork: polling works again$", start=first, timeout=30)
        miner.wait_for("^new job j1 ", start=back, timeout=5)
        accepted = lambda: [l for l in pools[1].out.snapshot() if l.startswith("share accepted")]
        self.assertTrue(wait_until(lambda: len(accepted()) >= 3, 60),
                        "\n".join(pools[1].out.snapshot()[-20:]))
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(len([m for m in miner.messages() if m.startswith("getwork: ")]), 3)

    def test_hanging_pool_times_out_after_15s(self):
        def on_get(n, path):
            return 40.0 if n == 0 else (404, b"")

        pool, miner = self.start(on_get)
        miner.wait_for("^getwork: .+", timeout=40)
        waited = time.monotonic() - pool.gets[0][0]
        self.assertGreaterEqual(waited, 14)
        self.assertEqual(miner.stop(), 0)


if __name__ == "__main__":
    unittest.main()
