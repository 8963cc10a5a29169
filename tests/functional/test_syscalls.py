"""The miner lives inside the system-call filter of its systemd unit.

The miner runs under strace through a whole session against a line-protocol pool scripted here
on 127.0.0.1: login, shares (one of them a block), the pool closing the connection, the
reconnect and a second login, more shares, a statistics step, and the stop by SIGTERM as
systemd sends it; and through an HTTP session with a failed poll and shares. Every system call that any of its threads made must be in the set that
`systemd-analyze syscall-filter` gives for the unit's allowed groups (@system-service) and in
none of the groups the unit takes away again."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import unitfile
from poolutil import DROP, HTTPPool, LinePool, Miner, job, login_reply, reply

# About one share in 10000 nonces: a few a second, and a trace that stays small.
SHARE_TARGET = "4000000000000000"

def filter_groups():
    """Every group that `systemd-analyze syscall-filter` lists -> its members (names and
    @groups)."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.split()[0], set())
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.split()[0])
        elif not line.strip():
            current = None
    return groups


def expand(names, groups):
    """The system-call names of a list of names and @groups, groups expanded recursively."""
    calls, todo, seen = set(), list(names), set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name.startswith("@"):
            todo.extend(groups[name])
        else:
            calls.add(name)
    return calls


def unit_filter():
    """The unit's SystemCallFilter= lines: (allowed names, names taken away again)."""
    allow, deny = [], []
    for line in unitfile.read_unit().splitlines():
        if line.startswith("SystemCallFilter="):
            value = line.split("=", 1)[1].strip()
            if value.startswith("~"):
                deny.extend(value[1:].split())
            else:
                allow.extend(value.split())
    return allow, deny


CALL = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z_][a-z0-9_]*)[( ]")


def traced_calls(path):
    """The names of the system calls in an `strace -f -o` file."""
    calls = set()
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if m:
                calls.add(m.group(1))
    return calls


def children(pid):
    """The pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


class SyscallFilter(unittest.TestCase):
    def setUp(self):
        for tool in ("strace", "systemd-analyze"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed (scripts/install-deps.sh installs it)" % tool)
        probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True,
                               timeout=30)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: %s" % probe.stderr.decode().strip())

    def trace(self, *args):
        """The miner under strace with these options; gives it and the trace file's path."""
        tmp = tempfile.mkdtemp(prefix="tarnwick-strace-")
        self.addCleanup(shutil.rmtree, tmp, True)
        trace = os.path.join(tmp, "trace")
        miner = Miner(*args, "-user", "1S01abc", "-worker", "rig1", threads=2,
                      prefix=["strace", "-f", "-qq", "-e", "trace=all", "-o", trace])
        self.addCleanup(miner.close)
        return miner, trace

    def stop_and_check(self, miner, trace):
        """Stops the miner with SIGTERM, as systemd does, and checks every call it made."""
        pids = children(miner.proc.pid)
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGTERM)
        self.assertEqual(miner.wait(30), 0, miner.output())
        self.assertRegex(miner.summary(), r"^exit: accepted=[1-9]")

        allow, deny = unit_filter()
        self.assertIn("@system-service", allow)
        groups = filter_groups()
        allowed = expand(["@system-service"], groups) & expand(allow, groups)
        denied = expand(deny, groups)
        calls = traced_calls(trace)
        self.assertIn("connect", calls)  # the trace really covers the session
        self.assertEqual(sorted(calls - allowed), [],
                         "outside @system-service and the unit's allow list")
        self.assertEqual(sorted(calls & denied), [], "in a group the unit denies")

    def test_line_session_stays_within_the_units_filter(self):
        state = {"logins": 0}

        def script(conn, n):
            if conn.readline() is None:
                return
            state["logins"] += 1
            conn.send(login_reply(job("J%d" % (n + 1), share_target=SHARE_TARGET)))
            answered = 0
            while n > 0 or answered < 3:  # the first connection ends after three shares
                if conn.readline() is None:
                    return
                conn.send(reply({"accepted": True, "block": answered == 1, "status": "OK"}))
                answered += 1

        pool = LinePool(script)
        self.addCleanup(pool.close)
        miner, trace = self.trace("-pool", pool.addr)
        first = miner.wait_for("^logged in to ", timeout=60)
        miner.wait_for("^pool connection lost: ", timeout=30, start=first)
        miner.wait_for("^logged in to ", timeout=30, start=first + 1)
        miner.wait_for("^hashrate ", timeout=40)
        self.stop_and_check(miner, trace)
        self.assertGreaterEqual(state["logins"], 2)
        self.assertEqual(pool.errors, [])

    def test_http_session_stays_within_the_units_filter(self):
        work = json.dumps(job("H1", share_target=SHARE_TARGET)).encode()

        def on_get(n, path):
            return DROP if n == 1 else (200, work)  # one failed poll, then the pool is back

        def on_post(n, path, headers, data):
            return (200, b'{"accepted":true,"block":false,"error":""}')

        pool = HTTPPool(on_get, on_post)
        self.addCleanup(pool.close)
        miner, trace = self.trace("-http", pool.url)
        miner.wait_for("^getwork: ", timeout=60)
        miner.wait_for(lambda l: l.startswith('{"accepted":2,'), timeout=30)
        self.stop_and_check(miner, trace)


if __name__ == "__main__":
    unittest.main()
