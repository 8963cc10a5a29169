"""HTTP work polling of the real miner against pools scripted here, on 127.0.0.1."""

import itertools
import json
import re
import time
import unittest

from poolutil import (CLOSE, DROP, ENDLESS, NEVER, STALL, HTTPPool, Miner, RawHTTPPool, chunked,
                      fixed, job, message)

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
        while len(pool.gets) < len(replies) + 2:  # two more plain successful polls
            time.sleep(0.1)
        self.assertEqual(miner.stop(), 0)

        paths = {p for _, p in pool.gets}
        self.assertEqual(paths, {"/pool/work?login=1S01ab%20c"})
        gaps = [b[0] - a[0] for a, b in zip(pool.gets, pool.gets[1:])]
        self.assertGreaterEqual(min(gaps), 1.9)

        out = self.session_output(miner)
        self.assertEqual(len(out), 11, out)
        self.assertRegex(out[0], r"^mining with 1 thread \((AVX2|arm64|SVE|portable) kernel\)$")
        out = out[1:]
        self.assertRegex(out[0], "^getwork: .+")
        self.assertRegex(out[1], "^bad job header: ")
        self.assertEqual(out[2:4], [True, False])
        self.assertRegex(out[4], "^getwork: .+")
        self.assertEqual(out[5:], ["new job J1 height=9262262 share_diff=7", True,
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
        miner.wait_for("^submit: .+")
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
                # Later shares are dropped ("submit: ..."); none before the second verdict.
                verdicts = [m for m in msgs if m.startswith(("share rejected", "submit"))]
                want = ["share rejected: second"] if read else ["share rejected: ",
                                                                "share rejected: second"]
                self.assertEqual(verdicts[:len(want)], want)
                self.assertEqual(miner.summary(), "exit: accepted=%d rejected=%d blocks=0"
                                 % ((1, 1) if read else (0, 2)))
                gets = pool.requests_of("GET")
                if same is not None:
                    self.assertEqual(gets[0][0] == gets[1][0], same)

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
