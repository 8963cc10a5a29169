"""Fail-over over a -http list, on 127.0.0.1: a primary that hangs up on every poll for its
first seconds, a backup, the return to the primary at the next try of the bases ahead (every
60 s), and the shares of each base's job, posted to that base only."""

import json
import re
import threading
import time
import unittest

from poolutil import DROP, HTTPPool, Miner, job, message, status, wait_until

USER, WORKER = "1S01fo", "w1"
SHARE_TARGET = "700000000000000"  # about one nonce in a hundred
PROBE_EVERY = 60
ACCEPTED = (200, b'{"accepted":true}')


def compact_job(job_id, **fields):
    return json.dumps(job(job_id, **fields), separators=(",", ":")).encode()


class Base:
    """An HTTP pool that answers polls with job `job_id` (or, for the first `down_for` seconds,
    hangs up) and notes the job id of every share posted to it."""

    def __init__(self, job_id, down_for=0.0):
        self.jobs, self.lock = [], threading.Lock()
        until = time.monotonic() + down_for
        body = json.dumps(job(job_id, share_target=SHARE_TARGET)).encode()

        def on_get(n, path):
            return DROP if time.monotonic() < until else (200, body)

        def on_post(n, path, headers, data):
            with self.lock:
                self.jobs.append(json.loads(data)["job_id"])
            return ACCEPTED
        self.pool = HTTPPool(on_get, on_post)
        self.url = self.pool.url

    def posted(self):
        with self.lock:
            return list(self.jobs)

    def close(self):
        self.pool.close()


class HTTPFailOverTest(unittest.TestCase):
    def test_failed_primary_backup_and_return(self):
        """About 65 s."""
        primary, backup = Base("A1", down_for=4), Base("B1")
        self.addCleanup(primary.close)
        self.addCleanup(backup.close)
        a, b = primary.url, backup.url
        miner = Miner("-http", a + "," + b, "-user", USER, "-worker", WORKER)
        self.addCleanup(miner.close)

        i = miner.wait_for(r"^getwork: .+; switching from %s to %s$" % (re.escape(a), re.escape(b)),
                           timeout=20)
        on_backup = miner.wait_for(r"^new job B1 ", start=i, timeout=5)
        since = time.monotonic()
        self.assertTrue(wait_until(lambda: len(backup.posted()) >= 3, 20))

        back = miner.wait_for(r"^switching back from %s to %s$" % (re.escape(b), re.escape(a)),
                              start=on_backup, timeout=PROBE_EVERY + 30)
        self.assertLess(time.monotonic() - since, PROBE_EVERY + 20)
        miner.wait_for(r"^new job A1 ", start=back, timeout=5)
        self.assertTrue(wait_until(lambda: len(primary.posted()) >= 3, 20))
        self.assertEqual(miner.stop(), 0)

        self.assertEqual(set(primary.posted()), {"A1"})
        self.assertEqual(set(backup.posted()), {"B1"})
        # Connected from the first job on, across the return, until the exit's last record.
        connected = [s["connected"] for s in miner.statuses()]
        self.assertEqual(connected[-1], False)
        self.assertNotIn(False, connected[:-1])

    def test_a_base_that_answers_without_a_job_is_left(self):
        """A primary whose 200 replies hold no job that can be mined: the list moves on to the
        backup, says what the reply held, and the primary's tries every 60 s do not take the
        miner back while it answers so (the first case only, about 65 s)."""
        no_header = "bad job header: header: unexpected end of JSON input"
        cases = [
            ("an error text", b'{"error":"maintenance"}', [no_header],
             'the pool answered without a job: "maintenance"'),
            ("a job with a bad target", compact_job("A1", share_target="abc"),
             ["bad job targets"], "the pool answered without a job"),
            ("no job at all", b"<html>ok</html>", [], "the pool answered without a job"),
        ]
        for k, (name, reply, refused, held) in enumerate(cases):
            with self.subTest(name):
                primary, backup = HTTPPool(lambda n, path: (200, reply)), Base("B1")
                self.addCleanup(primary.close)
                self.addCleanup(backup.close)
                a, b = primary.url, backup.url
                miner = Miner("-http", a + "," + b, "-user", USER, "-worker", WORKER)
                self.addCleanup(miner.close)

                i = miner.wait_for(r"^getwork: .+; switching from ", timeout=20)
                said = [m for m in map(message, miner.lines[:i + 1]) if m is not None]
                self.assertEqual(said[1:],
                                 refused + ["getwork: %s; switching from %s to %s" % (held, a, b)])
                on_backup = miner.wait_for(r"^new job B1 ", start=i, timeout=5)
                self.assertTrue(wait_until(lambda: len(backup.posted()) >= 3, 20))
                if k == 0:
                    # The try of the primary, then two polls of the backup: a return to the
                    # primary would have come between them.
                    self.assertTrue(wait_until(lambda: len(primary.gets) >= 2, PROBE_EVERY + 20))
                    at = primary.gets[1][0]
                    self.assertTrue(wait_until(
                        lambda: len([t for t, _ in backup.pool.gets if t > at]) >= 2, 20))
                self.assertEqual(miner.stop(), 0)

                self.assertEqual([m for m in miner.messages() if m.startswith("switching back")],
                                 [])
                self.assertEqual(primary.posts, [])
                self.assertEqual(set(backup.posted()), {"B1"})
                # Not connected before the backup's job.
                records = [l for l in miner.lines[:on_backup] if status(l)]
                self.assertNotIn(True, [status(l)["connected"] for l in records])
                self.assertTrue(miner.statuses()[-2]["connected"])


if __name__ == "__main__":
    unittest.main()
