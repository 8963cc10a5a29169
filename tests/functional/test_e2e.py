"""The real miner against the bundled test pool, which checks every share with the project's
own proof of work: over the line protocol and over HTTP, every share is accepted."""

import os
import re
import signal
import subprocess
import threading
import time
import unittest

import unitfile

from poolutil import CHILD_ENV, TESTPOOL, Miner

# About one nonce in a hundred reaches this, so shares come several times a second.
SHARE_TARGET = "700000000000000"


class TestPool:
    def __init__(self):
        self.proc = subprocess.Popen(
            [TESTPOOL, "--port", "0", "--http-port", "0", "--share-target", SHARE_TARGET,
             "--job-interval", "2", "--duration", "120"],
            stdout=subprocess.PIPE, text=True, env=CHILD_ENV)
        self.lines = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(20):
            raise AssertionError("test pool did not start:\n" + "\n".join(self.lines))
        m = re.search(r"line=(\S+) http=(\S+)", self.lines[-1])
        self.line_addr, self.http_url = m.group(1), "http://" + m.group(2)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.startswith("listening "):
                self.ready.set()

    def finish(self):
        """Stops the pool and gives its summary line."""
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)
        time.sleep(0.2)
        return self.lines[-1]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


@unittest.skipUnless(os.path.exists(TESTPOOL), "test pool not built")
class EndToEndTest(unittest.TestCase):
    def test_every_share_is_verified_and_accepted(self):
        pool = TestPool()
        self.addCleanup(pool.close)
        mined = 0
        for mode, where in (("-pool", pool.line_addr), ("-http", pool.http_url)):
            with self.subTest(mode=mode):
                with Miner(mode, where, "-user", "1S01e2e", "-worker", "w" + mode[1:],
                           threads=2) as miner:
                    # Mine across at least one job change.
                    first = miner.wait_for("^new job j")
                    miner.wait_for("^new job j", start=first + 1, timeout=30)
                    miner.wait_for(lambda l: '"accepted":3,' in l, timeout=60)
                    self.assertEqual(miner.stop(), 0)
                    exit_line = miner.summary()
                    m = re.match(r"^exit: accepted=(\d+) rejected=0 blocks=\d+$", exit_line)
                    self.assertIsNotNone(m, exit_line)
                    mined += int(m.group(1))
        summary = pool.finish()
        m = re.match(r"^summary: jobs=\d+ logins=1 shares=(\d+) accepted=(\d+) rejected=0 "
                     r"blocks=\d+$", summary)
        self.assertIsNotNone(m, "\n".join(pool.lines))
        # A share in flight when a miner stopped is counted by the pool only.
        self.assertEqual(m.group(1), m.group(2))
        self.assertGreaterEqual(int(m.group(2)), mined)
        self.assertTrue(any("(127.0.0.1:" in l and ", http)" in l for l in pool.lines))


@unittest.skipUnless(os.path.exists(TESTPOOL), "test pool not built")
class TestPoolCommandLineTest(unittest.TestCase):
    def test_version_and_option_errors(self):
        with open(os.path.join(unitfile.ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(tarnwick VERSION (\S+)", f.read()).group(1)
        r = subprocess.run([TESTPOOL, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "tarnwick-testpool %s\n" % version, ""))
        # An unknown option given last, a missing value, a stray argument: getopt's own line or
        # ours, then the usage, status 2.
        for args, said in ((["--port", "0", "--nope"], "unrecognized option '--nope'"),
                           (["--port"], "option '--port' requires an argument"),
                           (["--port=0", "stray"], "unexpected argument 'stray'"),
                           (["--tls-port", "65536"], "bad value 65536 for --tls-port"),
                           (["--tls-port", "0", "--tls-cert", "c.pem"],
                            "--tls-cert and --tls-key go together"),
                           (["--tls-cert", "c.pem", "--tls-key", "k.pem"],
                            "--tls-cert needs --tls-port")):
            r = subprocess.run([TESTPOOL, *args], capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "")
            first, usage = r.stderr.splitlines()[:2]
            self.assertTrue(first.endswith(said), first)
            self.assertEqual(usage, "usage: tarnwick-testpool [options]")


if __name__ == "__main__":
    unittest.main()
