"""Fail-over over a -pool list, on 127.0.0.1: a primary that refuses connections at first and
drops them later (the bundled test pool's --refuse-for and --drop-after), a backup scripted
here, the return to the primary at the next try of the endpoints ahead (every 60 s), and the
shares of one pool's job, which never reach another pool."""

import os
import re
import threading
import time
import unittest

from poolutil import (EVERY_NONCE, TESTPOOL, LinePool, Miner, TestPoolProcess, job,
                      login_reply, notify, reply, status, wait_until)

USER, WORKER = "1S01fo", "w1"
# About one nonce in a hundred reaches this: shares come several times a second.
SHARE_TARGET = "700000000000000"
PROBE_EVERY = 60  # the documented interval of the tries of the endpoints ahead


class Backup:
    """A scripted line-protocol pool: answers every login with job `job_id` and notes the job id
    of every share submitted to it, with the number of the connection."""

    def __init__(self, job_id="B1", share_target=SHARE_TARGET):
        self.submits, self.lock = [], threading.Lock()

        def script(conn, n):
            conn.readline()
            conn.send(login_reply(job(job_id, share_target=share_target)))
            while True:
                req = conn.request(150)
                if req is None:
                    return
                if req["method"] == "submit":
                    with self.lock:
                        self.submits.append((n, req["params"][0]))
        self.pool = LinePool(script)
        self.addr = self.pool.addr

    def jobs(self):
        with self.lock:
            return [j for _, j in self.submits]

    def close(self):
        self.pool.close()


@unittest.skipUnless(os.path.exists(TESTPOOL), "needs the test pool")
class LineFailOverTest(unittest.TestCase):
    def miner(self, pools):
        m = Miner("-pool", ",".join(pools), "-user", USER, "-worker", WORKER)
        self.addCleanup(m.close)
        return m

    def test_refused_primary_backup_return_and_drop(self):
        """About 70 s: the primary refuses for 4 s, so the miner starts on the backup, returns to
        the primary at the first try a minute later without a gap, and moves to the backup at
        once when the primary drops the connection 8 s after it was accepted."""
        primary = TestPoolProcess("--refuse-for", "4", "--drop-after", "8",
                                  "--share-target", SHARE_TARGET)
        self.addCleanup(primary.close)
        backup = Backup()
        self.addCleanup(backup.close)
        a, b = primary.line, backup.addr
        miner = self.miner([a, b])

        i = miner.wait_for(r"^pool connection lost: connect %s: .+; switching from %s to %s$"
                           % (re.escape(a), re.escape(a), re.escape(b)), timeout=10)
        on_backup = miner.wait_for(r"^logged in to %s as 1S01fo\.w1$" % re.escape(b), start=i,
                                   timeout=5)
        since = time.monotonic()
        self.assertTrue(wait_until(lambda: len(backup.jobs()) >= 3, 20), backup.submits)

        back = miner.wait_for(r"^switching back from %s to %s$" % (re.escape(b), re.escape(a)),
                              start=on_backup, timeout=PROBE_EVERY + 30)
        self.assertLess(time.monotonic() - since, PROBE_EVERY + 20)
        msgs = miner.messages()
        # The primary's login comes first, its job right after the switch.
        self.assertTrue(any(m == "logged in to %s as 1S01fo.w1" % a for m in msgs), msgs)
        miner.wait_for(r"^new job j\d+ ", start=back, timeout=5)
        self.assertIsNotNone(primary.out.wait_for(
            lambda l: l.startswith("share accepted"), 30), primary.out.snapshot())

        lost = miner.wait_for(r"^pool connection lost: .+; switching from "
                              r"%s to %s$" % (re.escape(a), re.escape(b)), start=back, timeout=30)
        miner.wait_for(r"^logged in to %s as " % re.escape(b), start=lost, timeout=5)
        self.assertEqual(miner.stop(), 0)

        # Each pool got shares of its own jobs only.
        self.assertEqual(set(backup.jobs()), {"B1"})
        self.assertFalse([l for l in primary.out.snapshot() if "job=B1" in l])
        # Connected to one pool or the other from the backup's login to the primary's drop,
        # whose record comes right before its line.
        with miner.cond:
            lines = list(miner.lines)
        between = [status(l)["connected"] for l in lines[on_backup:lost] if status(l)]
        self.assertEqual(between[-1], False)
        self.assertNotIn(False, between[:-1])
        self.assertFalse([m for m in miner.messages() if "reconnecting in" in m])

    def test_a_pool_that_logs_in_without_work_never_holds_the_miner(self):
        """About 4 minutes. The primary takes every login without a job and answers keep-alives:
        its session ends a minute after the login reply and the miner moves to the backup; the
        first try to return logs in without a job as well and fails a minute later, the miner
        staying on the backup; the second gets its job 2 s after the login reply and takes the
        miner back only then."""
        replied, job_sent = [], threading.Event()

        def primary_script(conn, n):
            conn.readline()
            conn.send(login_reply())
            replied.append(time.monotonic())
            if n == 2:
                time.sleep(2)
                job_sent.set()
                conn.send(notify(job("A2", share_target=SHARE_TARGET)))
            while True:
                req = conn.request(150)
                if req is None:
                    return
                if req["method"] == "keepalived":
                    conn.send(reply({"status": "KEEPALIVED"}))
        primary = LinePool(primary_script)
        self.addCleanup(primary.close)
        backup = Backup()
        self.addCleanup(backup.close)
        a, b = primary.addr, backup.addr
        miner = self.miner([a, b])

        lost = miner.wait_for(r"^pool connection lost: no job within 60 s of the login; "
                              r"switching from %s to %s$" % (re.escape(a), re.escape(b)),
                              timeout=120)
        self.assertGreaterEqual(time.monotonic() - replied[0], 60)
        on_backup = miner.wait_for(r"^logged in to %s as " % re.escape(b), start=lost, timeout=5)
        failed = miner.wait_for(r"^probe of %s failed: no job within 60 s of the login; "
                                r"mining on %s$" % (re.escape(a), re.escape(b)),
                                start=on_backup, timeout=PROBE_EVERY + 90)
        shares = len(backup.jobs())
        self.assertTrue(wait_until(lambda: len(backup.jobs()) > shares, 20), backup.submits)
        back = miner.wait_for(r"^switching back from %s to %s$" % (re.escape(b), re.escape(a)),
                              start=on_backup, timeout=PROBE_EVERY + 30)
        self.assertTrue(job_sent.is_set(), "switched back before the job came")
        self.assertGreater(back, failed)
        miner.wait_for(r"^new job A2 ", start=back, timeout=5)
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(len(replied), 3, replied)
        self.assertEqual(primary.errors, [])
        self.assertEqual(set(backup.jobs()), {"B1"})

    def test_shares_of_a_lost_pool_stay_behind(self):
        """A pool that stops reading fills the queue with shares of its job and then closes: the
        miner moves to the backup at once and drops those shares, counted in one line."""
        jid = "A" * 16384  # long submissions fill the socket buffers at once

        def stalls(conn, n):
            conn.readline()
            conn.send(login_reply(job(jid, share_target=EVERY_NONCE)))
            time.sleep(3)  # reads nothing, then hangs up
        primary = LinePool(stalls, rcvbuf=4096)
        self.addCleanup(primary.close)
        backup = Backup()
        self.addCleanup(backup.close)
        a, b = primary.addr, backup.addr
        miner = self.miner([a, b])
        i = miner.wait_for(r"^pool connection lost: .+; switching from %s to %s$"
                           % (re.escape(a), re.escape(b)), timeout=20)
        miner.wait_for(r"^dropped [1-9][0-9]* shares? queued for %s$" % re.escape(a), start=i,
                       timeout=10)
        self.assertTrue(wait_until(lambda: len(backup.jobs()) >= 3, 20), backup.submits)
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(set(backup.jobs()), {"B1"})


if __name__ == "__main__":
    unittest.main()
