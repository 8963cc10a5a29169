"""How the miner starts and ends: closed standard descriptors, the last word on standard output,
and a reader that stops reading. Pools are scripted here, on 127.0.0.1."""

import array
import fcntl
import json
import os
import re
import resource
import signal
import subprocess
import termios
import threading
import time
import unittest

from poolutil import (HEADER, MINER, MINER_CMD, NEVER, SANITIZED, LinePool, Miner, closed_port,
                      end_child, job, login_reply, message, notify, status)


def unread(f):
    """Bytes waiting in the pipe f reads from."""
    n = array.array("i", [0])
    fcntl.ioctl(f.fileno(), termios.FIONREAD, n)
    return n[0]


def vm_size(pid):
    """The process's mapped address space in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            if row.startswith("VmSize:"):
                return int(row.split()[1]) << 10
    raise AssertionError("no VmSize for process %d" % pid)


def assert_last_word(test, lines, reason):
    """The exit path's three lines close the output, and nothing follows them."""
    test.assertGreaterEqual(len(lines), 3, lines)
    test.assertEqual(message(lines[-3]), "stopping: " + reason, lines)
    test.assertRegex(message(lines[-2]) or "", r"^exit: accepted=\d+ rejected=\d+ blocks=\d+$")
    rec = status(lines[-1])
    test.assertTrue(rec is not None and rec["connected"] is False, lines)


class Descriptors(unittest.TestCase):
    def test_closed_standard_input_is_the_end_of_input(self):
        r = subprocess.run([*MINER_CMD, "-pool", closed_port(), "-user", "abc", "-threads", "1"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=30, preexec_fn=lambda: os.close(0))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        assert_last_word(self, lines, "end of standard input")

    def test_closed_standard_output_and_error_never_reach_the_pool(self):
        got = []
        logged_in = threading.Event()

        def script(conn, n):
            got.append(conn.readline())
            conn.send(login_reply(job("J1", share_target="-" + "9" * 33)))
            logged_in.set()
            while True:
                line = conn.readline(timeout=60)
                if line is None:
                    return
                got.append(line)

        def close_out():
            os.close(1)
            os.close(2)

        pool = LinePool(script)
        self.addCleanup(pool.close)
        p = subprocess.Popen([*MINER_CMD, "-pool", pool.addr, "-user", "abc", "-threads", "2"],
                             stdin=subprocess.PIPE, preexec_fn=close_out)
        self.addCleanup(end_child, p)
        self.assertTrue(logged_in.wait(30))
        deadline = time.monotonic() + 30
        while len(got) < 20 and time.monotonic() < deadline:
            time.sleep(0.1)
        p.stdin.close()  # the end of input stops it
        self.assertEqual(p.wait(30), 0)
        self.assertGreaterEqual(len(got), 20)
        for line in got:  # requests only: no log line or status record went to the socket
            self.assertIn(json.loads(line)["method"], ("login", "submit", "keepalived"), line)


class LastWord(unittest.TestCase):
    def test_nothing_follows_the_final_record_when_a_loss_races_the_stop(self):
        for run in range(25):
            go = threading.Event()

            def script(conn, n):
                conn.readline()
                conn.send(login_reply(job("J1", share_target=NEVER)))
                go.wait(30)
                # the connection is closed when the script returns

            with LinePool(script) as pool, Miner("-pool", pool.addr, "-user", "abc") as miner:
                miner.wait_for("^new job J1 ")
                go.set()
                if run % 2:
                    time.sleep(0.001 * (run % 7))
                self.assertEqual(miner.stop(), 0)
                assert_last_word(self, miner.lines, "stop typed")

    def test_a_refused_login_and_a_stop_signal_at_once_end_one_way(self):
        # The pool sends the refusal and SIGTERM reaches the miner at the same moment, in
        # either order: whichever the miner takes first has the last word, alone, with its
        # status; the other adds nothing.
        for run in range(40):
            proc = []
            known, sent = threading.Event(), threading.Event()  # sent: the login came
            refusal = (json.dumps({"id": 1, "jsonrpc": "2.0", "result": None,
                                   "error": {"code": -1, "message": "go away"}}) + "\n").encode()

            def script(conn, n):
                conn.readline()
                known.wait(30)  # the miner may log in before its process is known here
                sent.set()
                if run % 2:
                    conn.sock.sendall(refusal)
                    proc[0].send_signal(signal.SIGTERM)
                else:
                    proc[0].send_signal(signal.SIGTERM)
                    conn.sock.sendall(refusal)
                conn.readline(30)

            with LinePool(script) as pool:
                with Miner("-pool", pool.addr, "-user", "abc", threads=2) as miner:
                    proc.append(miner.proc)
                    known.set()
                    rc = miner.wait(30)
                    lines = list(miner.lines)
            self.assertTrue(sent.is_set(), lines)
            self.assertEqual(len(pool.conns), 1, lines)
            msgs = [message(l) for l in lines if message(l) is not None]
            if rc == 2:
                self.assertEqual(msgs[-1], "login failed: go away", lines)
                self.assertEqual([l for l in lines if status(l)], [], lines)
                self.assertFalse([m for m in msgs if m.startswith(("stopping:", "exit:"))], lines)
            else:
                self.assertEqual(rc, 0, lines)
                assert_last_word(self, lines, "SIGTERM")
                self.assertNotIn("login failed: go away", msgs, lines)

    def test_a_stalled_reader_does_not_hold_the_exit(self):
        def script(conn, n):
            conn.readline()
            conn.send(login_reply())
            # Many log lines at once: far more than the pipe holds.
            try:
                for i in range(3000):
                    conn.send({"jsonrpc": "2.0", "method": "job",
                               "params": job("J%d" % i, share_target=NEVER)})
            except OSError:
                return
            conn.readline(timeout=60)

        pool = LinePool(script)
        self.addCleanup(pool.close)
        p = subprocess.Popen([*MINER_CMD, "-pool", pool.addr, "-user", "abc", "-threads", "1"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(end_child, p)
        # Nobody reads: once the pipe is full, the miner's writes wait for the reader.
        size = fcntl.fcntl(p.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        deadline = time.monotonic() + 20
        while unread(p.stdout) < size - 8192 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(unread(p.stdout), size - 8192, "the pipe never filled")
        self.assertIsNone(p.poll())
        start = time.monotonic()
        p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("SIGTERM did not end a miner whose reader stalled")
        self.assertEqual(rc, 0)
        self.assertLess(time.monotonic() - start, 10)


@unittest.skipIf(SANITIZED, "a sanitizer build cannot run under an address-space limit")
class Memory(unittest.TestCase):
    def test_a_line_too_large_for_the_memory_left_ends_only_the_session(self):
        big = dict(job("HUGE", share_target=NEVER), extra=[0] * (7 << 20))
        line = json.dumps({"jsonrpc": "2.0", "method": "job", "params": big},
                          separators=(",", ":"))
        limited = threading.Event()

        def script(conn, n):
            conn.readline()
            conn.send(login_reply())
            if n == 0:
                limited.wait(30)
                conn.send(line)
            conn.send({"jsonrpc": "2.0", "method": "job", "params": job("OK", share_target=NEVER)})
            conn.readline(timeout=60)

        # One malloc arena: the limit below then leaves no other thread's reserve to draw on.
        with LinePool(script) as pool, \
                Miner("-pool", pool.addr, "-user", "abc", env={"MALLOC_ARENA_MAX": "1"}) as miner:
            miner.wait_for("^logged in ")
            # A few MiB more than the miner maps now: far less than the 15 MiB line needs.
            room = vm_size(miner.proc.pid) + (8 << 20)
            resource.prlimit(miner.proc.pid, resource.RLIMIT_AS, (room, room))
            limited.set()
            lost = miner.wait_for("^pool connection lost: out of memory; ", timeout=60)
            miner.wait_for("^new job OK ", timeout=60, start=lost)
            self.assertGreaterEqual(len(pool.conns), 2)
            self.assertEqual(miner.stop(), 0)
            assert_last_word(self, miner.lines, "stop typed")

    def limited_after_login(self, script, room, threads=1):
        """The miner against a LinePool(script), its address space limited after the login to
        `room` bytes more than it maps then, with one malloc arena so that no other thread's
        reserve is left to draw on. script(conn, n, limited) waits for `limited` before it
        sends what needs the memory."""
        limited = threading.Event()
        pool = LinePool(lambda conn, n: script(conn, n, limited), rcvbuf=4096)
        self.addCleanup(pool.close)
        miner = Miner("-pool", pool.addr, "-user", "abc", threads=threads,
                      env={"MALLOC_ARENA_MAX": "1"})
        self.addCleanup(miner.close)
        miner.wait_for("^logged in ")
        room += vm_size(miner.proc.pid)
        resource.prlimit(miner.proc.pid, resource.RLIMIT_AS, (room, room))
        limited.set()
        return pool, miner

    def test_a_long_job_id_costs_no_memory_per_share(self):
        # Every nonce a share, and a pool that stops reading: the queue fills with 256 shares
        # of a 1 MiB id, which must not mean 256 copies of it.
        long_id = "L" * (1 << 20)
        drained = threading.Event()

        def script(conn, n, limited):
            conn.readline()
            conn.send(login_reply())
            if n != 0:
                return
            limited.wait(30)
            conn.send(notify(job(long_id)))
            time.sleep(1.5)  # reading nothing: the queue fills
            conn.send(notify(job("END")))
            tail = b""
            deadline = time.monotonic() + 60
            while b'["END",' not in tail and time.monotonic() < deadline:
                conn.sock.settimeout(max(deadline - time.monotonic(), 0.01))
                data = conn.sock.recv(1 << 20)
                if not data:
                    return
                tail = tail[-16:] + data
            drained.set()  # every queued share went out, and one of the next job
            conn.readline(timeout=60)  # held open until the test stops the miner

        pool, miner = self.limited_after_login(script, 24 << 20)
        miner.wait_for("^new job END ", timeout=60)
        self.assertTrue(drained.wait(60), miner.output()[-2000:])
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(pool.errors, [])
        self.assertEqual([m for m in miner.messages() if "out of memory" in m], [])
        self.assertEqual(len(pool.conns), 1)  # one session throughout
        assert_last_word(self, miner.lines, "stop typed")

    def test_huge_numbers_of_a_job_never_abort_the_process(self):
        # Millions of digits in a target or in the header's Difficulty: GMP, which ends the
        # process when an allocation fails, must not be handed them. The job is taken, or
        # its session ends for want of memory; the next job is mined either way.
        digits = "9" * 6_000_000
        header = json.dumps(HEADER, separators=(",", ":"))
        assert '"Difficulty":2854297' in header and '"CreateTimestamp":1791018543' in header

        def with_header(text):
            j = json.dumps(notify(job("BIG", header="@H@")), separators=(",", ":"))
            return j.replace('"@H@"', text)

        cases = {
            "share_target": json.dumps(notify(job("BIG", share_target=digits))),
            "negative share_target": json.dumps(notify(job("BIG", share_target="-" + digits))),
            "block_target": json.dumps(notify(job("BIG", block_target=digits))),
            "Difficulty": with_header(header.replace("2854297", digits)),
            "CreateTimestamp": with_header(header.replace("1791018543", digits)),
        }
        for name, line in cases.items():
            with self.subTest(name):
                def script(conn, n, limited):
                    conn.readline()
                    if n == 0:
                        conn.send(login_reply())
                        limited.wait(30)
                        conn.send(line)
                        conn.send(notify(job("OK", share_target=NEVER)))
                    else:
                        conn.send(login_reply(job("OK", share_target=NEVER)))
                    conn.readline(timeout=60)

                pool, miner = self.limited_after_login(script, 32 << 20)
                big = miner.wait_for(lambda l: re.match(
                    r"^(new job BIG |pool connection lost: out of memory; )", message(l) or ""),
                    timeout=60)
                miner.wait_for("^new job OK ", timeout=60, start=big)
                self.assertEqual(miner.stop(), 0)
                self.assertEqual(pool.errors, [])
                self.assertEqual(miner.errors, [])
                assert_last_word(self, miner.lines, "stop typed")


if __name__ == "__main__":
    unittest.main()
