"""The line protocol's session of the real miner against pools scripted here, on 127.0.0.1."""

import array
import fcntl
import re
import termios
import time
import unittest

from poolutil import NEVER, LinePool, Miner, job, login_reply, notify, reply

USER, WORKER = "1S01abc", "rig1"
LOGIN = ('{"id":1,"jsonrpc":"2.0","method":"login","params":["1S01abc","rig1","tarnwick/0.3.0"]}')
SUBMIT = re.compile(r'^\{"id":(\d+),"jsonrpc":"2\.0","method":"submit",'
                    r'"params":\["(\w+)","(0|[1-9][0-9]*)"\]\}$')


def unsent(sock):
    """Bytes the socket has not sent yet."""
    n = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, n)
    return n[0]


class LineSessionTest(unittest.TestCase):
    def start(self, script, *extra):
        pool = LinePool(script)
        self.addCleanup(pool.close)
        miner = Miner("-pool", pool.addr, "-user", USER, "-worker", WORKER, *extra)
        self.addCleanup(miner.close)
        return pool, miner

    def counted_statuses(self, miner):
        """Status records written by the session (those of the statistics step left out)."""
        out, prev = [], ""
        for line in miner.output().splitlines():
            if line.startswith("{") and "hashrate " not in prev:
                out.append(line)
            prev = line
        return out

    def test_replies_are_counted_by_the_state_table(self):
        seen = {}

        def script(conn, n):
            seen["login"] = conn.readline()
            # Unreadable lines before the login reply are skipped, not taken as that reply.
            for junk in ("not json", "", '{"id":1} tail'):
                conn.send(junk)
            conn.send(login_reply(job("J1")), end="\r\n")
            answers = [
                reply({"accepted": True, "block": False, "status": "OK"}),
                reply(error={"code": -1, "message": "low difficulty\x1b[31m"}),
                reply({"accepted": True, "block": True, "status": "OK"}),
                reply({"accepted": False}),  # refused without an error: counted nowhere
                reply(True),                 # a result that is no ShareResult: counted nowhere
                reply(error="a string"),     # an error that is no error object: counted nowhere
            ]
            seen["submits"] = []
            for a in answers:
                seen["submits"].append(conn.readline())
                conn.send(a)
            conn.send(reply({"status": "KEEPALIVED"}))
            seen["answered"] = True
            while conn.readline() is not None:  # further shares are read and left unanswered
                pass

        pool, miner = self.start(script)
        miner.wait_for("^logged in to %s as 1S01abc.rig1$" % re.escape(pool.addr))
        miner.wait_for("^BLOCK accepted by pool!$")
        deadline = time.monotonic() + 30
        while "answered" not in seen and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # let the last replies be read
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(pool.errors, [])

        self.assertEqual(seen["login"], LOGIN)
        ids = []
        for line in seen["submits"]:
            m = SUBMIT.match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(m.group(2), "J1")
            self.assertLess(int(m.group(3)), 2 ** 64)
            ids.append(int(m.group(1)))
        self.assertEqual(ids, [2, 3, 4, 5, 6, 7])

        msgs = miner.messages()
        self.assertIn(r"share rejected: low difficulty\x1b[31m", msgs)
        self.assertEqual(miner.summary(), "exit: accepted=2 rejected=1 blocks=1")
        records = self.counted_statuses(miner)
        self.assertEqual(len(records), 5, records)
        expected = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (2, 1, 1)]
        for rec, (acc, rej, blk) in zip(records, expected):
            self.assertRegex(rec, r'^\{"accepted":%d,"blocks":%d,"connected":true,"hashrate":'
                             r'[0-9.e+-]+,"rejected":%d,"type":"status","uptime_sec":\d+\}$'
                             % (acc, blk, rej))
        self.assertIn('"connected":false', records[-1])
        # The block line comes before the record that counts the block.
        out = miner.output().splitlines()
        block_at = next(i for i, l in enumerate(out) if l.endswith("BLOCK accepted by pool!"))
        first_block_record = next(i for i, l in enumerate(out) if '"blocks":1' in l)
        self.assertLess(block_at, first_block_record)

    def test_pool_that_never_answers_the_login(self):
        """Jobs are mined and shares submitted while the miner stays disconnected; long lines,
        CR LF ends, empty and garbage lines are read as lines."""
        seen = {}
        big = job("BIG", extra="x" * 200000)

        def script(conn, n):
            seen["login"] = conn.readline()
            conn.send("\r\n")
            conn.send("{garbage", end="\r\n")
            conn.send('{"id":1,"error":"a string"} tail')
            conn.send(notify(big), end="\r\n")
            seen["submit"] = conn.readline()
            while conn.readline() is not None:
                pass

        pool, miner = self.start(script)
        miner.wait_for("^new job BIG height=9262262 share_diff=7$")
        deadline = time.monotonic() + 30
        while "submit" not in seen and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(pool.errors, [])
        self.assertEqual(seen["login"], LOGIN)
        m = SUBMIT.match(seen["submit"])
        self.assertIsNotNone(m, seen["submit"])
        self.assertEqual((m.group(1), m.group(2)), ("2", "BIG"))
        self.assertFalse(any(s["connected"] for s in miner.statuses()))
        self.assertFalse(any(m.startswith("logged in") for m in miner.messages()))

    def test_refused_login_ends_the_process_with_status_2(self):
        def refusing(error):
            def script(conn, n):
                conn.readline()
                conn.send({"id": 1, "jsonrpc": "2.0", "error": error, "result": None})
                conn.readline(60)  # the pool keeps the connection
            return script

        def error_to_an_early_share(conn, n):
            conn.readline()
            conn.send(notify(job("J1")))
            conn.readline()  # a share, sent before any login reply
            conn.send(reply(error={"code": 23, "message": "stale share"}))
            conn.readline(10)

        # Any "error" but null or false in the login reply refuses it: an error object shows its
        # message, a text itself, any other value its JSON text; each escaped as every pool text.
        cases = (
            (refusing({"code": -1, "message": "unknown\nuser"}), r"login failed: unknown\nuser"),
            (error_to_an_early_share, "login failed: stale share"),
            (refusing("Unauthenticated: unknown wallet"),
             "login failed: Unauthenticated: unknown wallet"),
            (refusing("bad\x1b[31m wallet"), r"login failed: bad\x1b[31m wallet"),
            (refusing(-32001), "login failed: -32001"),
            (refusing(True), "login failed: true"),
            (refusing(["E1", 2]), 'login failed: ["E1",2]'),
            (refusing({"code": "E1", "message": "no"}), 'login failed: {"code":"E1","message":"no"}'),
        )
        for script, text in cases:
            with self.subTest(text=text):
                pool, miner = self.start(script)
                self.assertEqual(miner.wait(30), 2)
                self.assertEqual(miner.messages()[-1], text)
                self.assertEqual(miner.statuses(), [])

    def test_nothing_follows_the_refusal_of_a_login(self):
        # The submitter keeps writing shares while the refusal is read, and the pool closes at
        # once, so that its writes fail: the refusal must still be the last line, every time.
        # A long refusal keeps the session busy writing it while the submitter fails.
        for text, rounds in (("stale share", 50), ("x" * (1 << 20), 10)):
            def script(conn, n):
                conn.readline()
                conn.send(notify(job("J1")))
                conn.readline()  # a share
                conn.send(reply(error={"code": 23, "message": text}))
                # Closed once the miner has all of it: the shares left unread then reset the
                # connection, which the submitter's next write meets.
                deadline = time.monotonic() + 10
                while unsent(conn.sock) > 0 and time.monotonic() < deadline:
                    time.sleep(0.001)

            for round_ in range(rounds):
                pool = LinePool(script)
                miner = Miner("-pool", pool.addr, "-user", USER, "-worker", WORKER, threads=2)
                try:
                    rc = miner.wait(30)
                    last = [m[:40] for m in miner.messages()[-1:]]
                    statuses = miner.statuses()
                finally:
                    miner.close()
                    pool.close()
                self.assertEqual((len(text), round_, rc, last, statuses),
                                 (len(text), round_, 2, [("login failed: " + text)[:40]], []))

    def test_lost_connection_backs_off_and_logs_in_again(self):
        seen = {"logins": [], "early_submit": None}

        def script(conn, n):
            seen["logins"].append(conn.readline())
            if n == 0:
                conn.send(login_reply(job("J1")))
                conn.readline()  # mining has begun; now lose the connection
            elif n == 1:
                # Shares queued while disconnected go out right after the login.
                seen["early_submit"] = conn.readline()
            else:
                conn.send(login_reply(job("J1")))
                while conn.readline() is not None:
                    pass

        pool, miner = self.start(script)
        i = miner.wait_for(r"^pool connection lost: .+; reconnecting in 1s$")
        lost = miner.output().splitlines()
        self.assertIn('"connected":false', lost[i - 1])
        miner.wait_for(r"^pool connection lost: .+; reconnecting in 2s$", start=i + 1)
        j = miner.wait_for("^logged in to ", start=i + 1)
        # The work was cleared with the connection, so the same job is new again.
        miner.wait_for("^new job J1 ", start=j + 1)
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(pool.errors, [])
        self.assertEqual(seen["logins"], [LOGIN] * 3)
        m = SUBMIT.match(seen["early_submit"] or "")
        self.assertIsNotNone(m, seen["early_submit"])
        self.assertEqual(m.group(1), "2")
        t = pool.accept_times
        self.assertGreaterEqual(t[1] - t[0], 0.9)
        self.assertGreaterEqual(t[2] - t[1], 1.9)

    def test_a_pool_that_logs_in_without_work_is_left_after_a_minute(self):
        """About a minute: the pool takes the login without a job, never sends one and answers
        keep-alives; the session ends a minute after the login reply and the miner reconnects
        as after any loss."""
        replied = []

        def script(conn, n):
            conn.readline()
            conn.send(login_reply())
            replied.append(time.monotonic())
            while True:
                req = conn.request(150)
                if req is None:
                    return
                if req["method"] == "keepalived":
                    conn.send(reply({"status": "KEEPALIVED"}))

        pool, miner = self.start(script)
        i = miner.wait_for("^logged in to ")
        i = miner.wait_for(r"^pool connection lost: no job within 60 s of the login; "
                           r"reconnecting in 1s$", start=i, timeout=120)
        self.assertGreaterEqual(time.monotonic() - replied[0], 60)
        miner.wait_for("^logged in to ", start=i, timeout=20)
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(pool.errors, [])
        self.assertFalse([m for m in miner.messages() if m.startswith("new job")])

    def test_stop_during_a_session_and_during_the_wait(self):
        def logged_in(conn, n):
            conn.readline()
            conn.send(login_reply(job("J1", share_target=NEVER)))
            while conn.readline() is not None:
                pass

        def hang_up(conn, n):
            conn.readline()

        for script, ready in ((logged_in, "^new job J1 "),
                              (hang_up, "reconnecting in 2s$")):
            with self.subTest(ready=ready):
                pool, miner = self.start(script)
                miner.wait_for(ready)
                connections = len(pool.conns)
                self.assertEqual(miner.stop(), 0)
                msgs = miner.messages()
                self.assertEqual(miner.summary(), "exit: accepted=0 rejected=0 blocks=0")
                self.assertEqual(sum("reconnecting in" in m for m in msgs),
                                 0 if script is logged_in else 2)
                self.assertEqual(len(pool.conns), connections)

    def test_endless_line_ends_the_session(self):
        """A line is read whole however long, but not beyond 16 MiB: past that the session
        ends instead of the miner's memory."""
        def script(conn, n):
            conn.readline()
            if n == 0:
                try:
                    conn.send("x" * (17 << 20), end="")
                except OSError:
                    pass
            conn.readline(20)

        pool, miner = self.start(script)
        miner.wait_for(r"^pool connection lost: read: line longer than 16777216 bytes; "
                       r"reconnecting in 1s$")
        self.assertEqual(miner.stop(), 0)

    def test_a_pool_that_stops_reading(self):
        """The submitter's write times out after 15 s: the share it held is said to be lost,
        the session ends with the write's own error, and the shares the workers dropped at the
        full queue meanwhile are counted at the statistics step."""
        jid = "J" * 16384  # long submissions fill the socket buffers at once

        def script(conn, n):
            conn.readline()
            conn.send(login_reply(job(jid)))
            if n == 0:
                time.sleep(40)  # reads nothing more
            else:
                conn.readline(60)

        pool = LinePool(script, rcvbuf=4096)
        self.addCleanup(pool.close)
        miner = Miner("-pool", pool.addr, "-user", USER, "-worker", WORKER)
        self.addCleanup(miner.close)
        lost = miner.wait_for(r"^share lost: job J+ nonce (0|[1-9][0-9]*): write: timed out$",
                              timeout=40)
        miner.wait_for("^pool connection lost: write: timed out; reconnecting in 1s$",
                       start=lost)
        miner.wait_for(r"^share queue full: [1-9][0-9]* shares dropped$", timeout=40)
        self.assertEqual(miner.stop(), 0)

    def test_keepalive_shares_the_request_counter(self):
        """Waits for the first keep-alive, a minute after the login."""
        seen = {"ids": []}

        def script(conn, n):
            conn.readline()
            conn.send(login_reply(job("J1")))
            for _ in range(3):
                seen["ids"].append(int(SUBMIT.match(conn.readline()).group(1)))
            conn.send(notify(job("J2", share_target=NEVER)))
            while True:
                line = conn.readline(90)
                m = SUBMIT.match(line)
                if m is None:
                    break
                seen["ids"].append(int(m.group(1)))
            seen["keepalive"] = line
            conn.send(reply(error={"code": -1, "message": "unknown method"}))
            while conn.readline() is not None:
                pass

        pool, miner = self.start(script)
        miner.wait_for("^share rejected: unknown method$", timeout=100)
        self.assertEqual(miner.stop(), 0)
        self.assertEqual(pool.errors, [])
        ids = seen["ids"]
        self.assertEqual(ids, list(range(2, 2 + len(ids))))
        self.assertEqual(seen["keepalive"],
                         '{"id":%d,"jsonrpc":"2.0","method":"keepalived","params":[]}'
                         % (ids[-1] + 1))
        self.assertEqual(miner.summary(), "exit: accepted=0 rejected=1 blocks=0")


if __name__ == "__main__":
    unittest.main()
