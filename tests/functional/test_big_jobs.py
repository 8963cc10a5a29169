"""Jobs whose header carries megabytes of ExtraData, from a line pool scripted here on
127.0.0.1: they are mined, the miner lives through several in a row, and the normal job after
them is mined."""

import base64
import re
import threading
import time
import unittest

from poolutil import HEADER, LinePool, Miner, job, login_reply

SUBMIT_JOB = re.compile(r'"method":"submit","params":\["([^"]*)"')


class BigJobsTest(unittest.TestCase):
    def test_big_extra_data_jobs_are_mined_and_so_is_the_next_normal_job(self):
        logged_in = threading.Event()
        shares = []  # job ids of the shares received, in order

        def script(conn, n):
            conn.readline()
            conn.send(login_reply())
            logged_in.set()
            while True:
                line = conn.readline(60)
                if line is None:
                    return
                m = SUBMIT_JOB.search(line)
                if m:
                    shares.append(m.group(1))

        def wait_share(job_id, timeout=60):
            deadline = time.monotonic() + timeout
            while job_id not in shares:
                self.assertLess(time.monotonic(), deadline, "no share of %s" % job_id)
                self.assertIsNone(miner.proc.poll(), "the miner ended")
                time.sleep(0.05)

        # 1.5 MiB of ExtraData: each nonce hashes about 11,600 Keccak blocks.
        extra = base64.b64encode(bytes(3 << 19)).decode()
        with LinePool(script) as pool, \
                Miner("-pool", pool.addr, "-user", "1S01abc", "-worker", "big", threads=4) as miner:
            self.assertTrue(logged_in.wait(30))
            conn = pool.conns[0]
            for i in range(1, 4):
                conn.send({"jsonrpc": "2.0", "method": "job",
                           "params": job("BIG%d" % i, header=dict(HEADER, ExtraData=extra))})
                miner.wait_for("^new job BIG%d height=9262262 share_diff=7$" % i)
            wait_share("BIG3")
            conn.send({"jsonrpc": "2.0", "method": "job", "params": job("N1")})
            miner.wait_for("^new job N1 ")
            wait_share("N1")
            self.assertEqual(miner.stop(), 0)
            self.assertEqual(pool.errors, [])
            self.assertFalse([m for m in miner.messages() if "out of memory" in m])


if __name__ == "__main__":
    unittest.main()
