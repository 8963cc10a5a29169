"""The program as a user meets it: options, the benchmark, the usage line and the ways to stop.
Mining-mode runs point -pool at a closed port on 127.0.0.1; every run is bounded in time."""

import os
import re
import resource
import signal
import socket
import subprocess
import time
import unittest

from poolutil import MINER, closed_port

BANNER = "tarnwick 0.3.0 - KORU Heron quorl CPU miner"
SELFTEST = "quorl self-test OK (real shard1 block verified)"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
RESULT = re.compile(r"^bench: threads=(\d+) hashes=(\d+) -> (\d+) H/s total, (\d+) H/s per thread$")
EXIT = re.compile("^" + STAMP + r"exit: accepted=0 rejected=0 blocks=0$")
CLOSED_STATUS = ('{"accepted":0,"blocks":0,"connected":false,"hashrate":0,"rejected":0,'
                 '"type":"status","uptime_sec":')


def run(*args, stdin=subprocess.DEVNULL, timeout=60):
    return subprocess.run([MINER, *args], stdin=stdin, capture_output=True, timeout=timeout,
                          text=True)


def mine(*args):
    """A mining run whose standard input stays open until the test closes it."""
    return subprocess.Popen([MINER, "-pool", closed_port(), "-threads", "1", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, timeout=20):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return out.splitlines(), err


class Options(unittest.TestCase):
    def test_help_lists_options_with_defaults(self):
        for flag in ("-h", "--help"):
            r = run(flag)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stdout, "")
            lines = r.stderr.splitlines()
            self.assertEqual(lines[0], "Usage of %s:" % MINER)
            self.assertEqual([l.split()[0] for l in lines[1::2]],
                             ["-bench", "-http", "-pool", "-threads", "-user", "-worker",
                              "-tls-fingerprint", "-version", "-proxy"])
            self.assertIn("    \tCPU threads (default %d)" % len(os.sched_getaffinity(0)), lines)
            self.assertIn('    \tpool stratum host:port (default "localhost:3341")', lines)

    def test_error_line_then_listing(self):
        for args, line in ((["-threads", "9223372036854775808"],
                            'invalid value "9223372036854775808" for flag -threads: '
                            "value out of range"),
                           (["-nope"], "flag provided but not defined: -nope"),
                           (["-user"], "flag needs an argument: -user"),
                           (["---x"], "bad flag syntax: ---x")):
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr.splitlines()[:2], [line, "Usage of %s:" % MINER])

    def test_version_alone_on_standard_output(self):
        # Before anything else: no banner, no self-test, no look at the endpoints.
        for args in (["-version"], ["--version"], ["-pool", "tcp://x:1", "--version=true"]):
            r = run(*args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "tarnwick 0.3.0\n", ""), args)

    def test_words_after_the_options_are_named_at_start(self):
        # Parsing still stops at the first word that is not an option; one log line right
        # after the self-test says what was not read, in either mode. Standard error and the
        # status are those of the same run without the words.
        before = ": options come before any other word"
        processors = len(os.sched_getaffinity(0))
        for args, ignored, then in (
                (["-pool", closed_port(), "-user", "1S01abc", "rig1", "-pool", "127.0.0.1:3342",
                  "-threads", "1"],
                 'ignoring "rig1 -pool 127.0.0.1:3342 -threads 1"' + before,
                 "mining with %d thread" % processors),
                (["-bench", "1", "-threads", "1", "--", "-threads", "2"],
                 'ignoring "-threads 2": options end at --', "new job bench "),
                (["-bench", "1", "-threads", "1", "a\tb"], 'ignoring "a\\tb"' + before,
                 "new job bench ")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                lines = r.stdout.splitlines()
                self.assertEqual(lines[:2], [BANNER, SELFTEST])
                self.assertRegex(lines[2], "^" + STAMP + re.escape(ignored) + "$")
                self.assertRegex(lines[3], "^" + STAMP + re.escape(then))
        # Without such words there is no such line.
        r = run("-bench", "1", "-threads", "1", "--")
        self.assertNotIn("ignoring", r.stdout)

    def test_missing_user_prints_usage(self):
        r = run("-pool", closed_port())
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.splitlines(), [
            BANNER, SELFTEST,
            "usage: tarnwick -pool localhost:3341 -user 1S01<your address> [-worker rig1] "
            "[-threads N]"])

    def test_endpoint_that_can_never_work_ends_the_run_at_start(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            listener.setblocking(False)
            value = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
            r = run("-pool", value, "-user", "abc", "-threads", "1")
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stdout.splitlines(), [BANNER, SELFTEST])
            self.assertEqual(r.stderr, 'invalid -pool value "%s": expected host:port (the '
                             'scheme "tcp" is not supported: use stratum+tcp:// or '
                             'stratum+ssl://)\n' % value)
            with self.assertRaises(BlockingIOError):
                listener.accept()  # no connection was tried
        # The benchmark uses no pool, so its endpoint is not looked at.
        self.assertEqual(run("-bench", "1", "-threads", "1", "-pool", value).returncode, 0)

    def test_a_pin_that_cannot_apply_ends_the_run_at_start(self):
        pin = "ab" * 32
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            listener.setblocking(False)
            addr = "127.0.0.1:%d" % listener.getsockname()[1]
            for args, line in (
                    (["-pool", addr, "-tls-fingerprint", pin],
                     "-tls-fingerprint applies only to TLS endpoints, and -pool has none "
                     "(stratum+ssl://, stratum+tls:// or stratum+tcps://)"),
                    # With -http, -pool is not used: its TLS endpoint does not count.
                    (["-pool", "stratum+ssl://" + addr, "-http", "http://" + addr,
                      "-tls-fingerprint", pin],
                     "-tls-fingerprint applies only to TLS endpoints, and -http has none "
                     "(https://)"),
                    (["-pool", "stratum+ssl://" + addr, "-tls-fingerprint", ""],
                     'invalid -tls-fingerprint value "": expected a SHA-256 fingerprint of 64 '
                     'hex digits (colons optional)')):
                r = run(*args, "-user", "abc", "-threads", "1")
                self.assertEqual(r.returncode, 2, args)
                self.assertEqual(r.stdout.splitlines(), [BANNER, SELFTEST])
                self.assertEqual(r.stderr, line + "\n")
                with self.assertRaises(BlockingIOError):
                    listener.accept()  # no connection was tried

    def test_thread_count_values(self):
        for value, threads in (("0", 1), ("-5", 1), ("010", 8), ("0x10", 16)):
            r = run("-bench", "1", "-threads", value)
            self.assertEqual(r.returncode, 0, value)
            m = RESULT.match(r.stdout.splitlines()[-1])
            self.assertTrue(m, r.stdout)
            self.assertEqual(int(m.group(1)), threads, value)

    def test_unstartable_worker_threads_end_cleanly(self):
        # More threads than the system grants: a message and a non-zero status, no abort. The
        # child's address space is capped so that it runs out after a few dozen threads rather
        # than taking the whole machine's process table.
        def cap_memory():
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
            resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))

        for mode in (["-bench", "1"], ["-user", "abc", "-pool", closed_port()]):
            r = subprocess.run([MINER, "-threads", "100000000", *mode], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=60,
                               preexec_fn=cap_memory)
            if "Sanitizer" in r.stderr:
                self.skipTest("a sanitizer's shadow memory does not fit under the cap")
            self.assertEqual(r.returncode, 4, mode)
            # A worker that started but found no memory for its buffers may say so too.
            self.assertRegex(r.stdout, "(?m)^" + STAMP + "cannot start worker thread \\d+: ")


class Bench(unittest.TestCase):
    def test_output_is_exactly_four_lines(self):
        r = run("-bench", "1", "-threads", "1")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[:2], [BANNER, SELFTEST])
        self.assertRegex(lines[2], "^" + STAMP + "new job bench height=9262262 share_diff=0$")
        m = RESULT.match(lines[3])
        self.assertTrue(m, lines[3])
        threads, hashes, total, per = map(int, m.groups())
        self.assertEqual(threads, 1)
        self.assertGreater(hashes, 0)
        self.assertEqual(total, round(hashes / 1.0))
        self.assertEqual(per, total)


class Stop(unittest.TestCase):
    def assert_clean_exit(self, lines):
        exits = [l for l in lines if EXIT.match(l)]
        self.assertEqual(len(exits), 1, lines)
        after = lines[lines.index(exits[0]) + 1:]
        self.assertTrue(after and after[-1].startswith(CLOSED_STATUS), lines)

    def test_end_of_input_stops(self):
        r = run("-pool", closed_port(), "-user", "abc.rig1", "-threads", "1",
                stdin=subprocess.DEVNULL, timeout=20)
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:2], [BANNER, SELFTEST])
        self.assert_clean_exit(lines)

    def test_stop_line(self):
        p = mine("-user", "abc")
        p.stdin.write("  STOP \r\n")
        p.stdin.flush()
        # The input stays open: only the line can have stopped the miner.
        lines, _ = finish(p)
        self.assertEqual(p.returncode, 0)
        self.assert_clean_exit(lines)

    def test_other_lines_do_not_stop(self):
        p = mine("-user", "abc")
        p.stdin.write("stop now\n\nstopp\n")
        p.stdin.flush()
        time.sleep(2)
        self.assertIsNone(p.poll())
        p.stdin.write("\u017ftop\n")  # a long s folds to s
        p.stdin.flush()
        lines, _ = finish(p)
        self.assertEqual(p.returncode, 0)
        self.assert_clean_exit(lines)

    def read_until(self, p, text, timeout=30):
        """The lines up to the first that holds text (bounded: the pool client logs a line
        at least every 32 s and the statistics step every 15 s)."""
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            seen.append(line.rstrip("\n"))
            if text in line:
                return seen
        p.kill()
        self.fail("no %r in %r" % (text, seen))

    def test_signals_stop_once(self):
        for signals in ((signal.SIGINT, signal.SIGINT), (signal.SIGTERM,)):
            p = mine("-user", "abc")
            # The pool client's first line shows that start-up has blocked the signals for
            # the main thread's signal queue; from then on they no longer end the process.
            seen = self.read_until(p, "pool connection lost")
            for s in signals:
                p.send_signal(s)
            lines, _ = finish(p)
            self.assertEqual(p.returncode, 0, signals)
            self.assert_clean_exit(seen + lines)

    def test_statistics_step_after_15_seconds(self):
        p = subprocess.Popen([MINER, "-pool", closed_port(), "-threads", "0", "-user", "abc"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        seen = self.read_until(p, " hashrate ")
        record = p.stdout.readline()
        lines, _ = finish(p)  # closes the input, which stops the miner
        self.assertRegex(seen[-1], "^" + STAMP + r"hashrate 0 H/s \(0 per thread, 1 threads\) "
                         r"\| accepted 0 rejected 0 blocks 0 \| up 1[56]s$")
        self.assertRegex(record, '^{"accepted":0,"blocks":0,"connected":false,"hashrate":0,'
                         '"rejected":0,"type":"status","uptime_sec":1[45]}$')
        self.assert_clean_exit(lines)


if __name__ == "__main__":
    unittest.main()
