#!/usr/bin/env python3
"""Peak memory of the miner against a hostile line pool on 127.0.0.1, one line per figure.

Each figure starts the miner on a pool scripted here that logs it in, answers every share as
accepted and sends the lines of the figure; the peak is the process's VmHWM from
/proc/PID/status. The figures (targets, not limits that fail anything):

  (a) a 15 MiB job line (an extra member holding an array of 7.8 million zeros), -threads 1;
  (b) a job whose ExtraData is 11.5 MiB (a 15.3 MiB line), -threads 8;
  (c) one such job a second for 30 s, -threads 8, then a normal job: it must be mined, with no
      worker lost (every worker thread busy again, no out-of-memory line);
  (d) a job whose id is 8 MiB, every nonce a share, and a pool that reads nothing after it,
      -threads 8: the 256 shares waiting in the queue refer to the one id.

A watcher kills the miner when its resident size passes --ceiling MiB (default 4096), so that
a build that needs far more cannot take the machine's memory from everyone else; the figure
then reads "over the ceiling".

usage: scripts/memory-figures.py [--miner PATH] [--ceiling MIB] [--only a,b,c,d]
"""

import argparse
import base64
import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
import poolutil  # noqa: E402  (the tests' scripted pools and miner process)

MIB = 1 << 20
EXTRA_BYTES = 11 * MIB + MIB // 2  # 11.5 MiB of ExtraData
ZEROS = 7_800_000
LONG_ID = "L" * (8 * MIB)
THREADS_BIG = 8


def notify_bytes(params, tail=b""):
    """A job notification line for params; tail (raw JSON members) goes into the params."""
    body = json.dumps(params, separators=(",", ":")).encode()
    if tail:
        body = body[:-1] + b"," + tail + b"}"
    return b'{"jsonrpc":"2.0","method":"job","params":' + body + b"}\n"


def normal_job(job_id):
    return notify_bytes(poolutil.job(job_id))


class BigExtra:
    """Job lines whose header's ExtraData is EXTRA_BYTES long; the base64 text is built once."""

    def __init__(self, extra_bytes=EXTRA_BYTES):
        header = dict(poolutil.HEADER, ExtraData="@EXTRA@")
        params = json.dumps(poolutil.job("@ID@", header=header), separators=(",", ":")).encode()
        self.before_id, rest = params.split(b"@ID@")
        self.between, self.after = rest.split(b"@EXTRA@")
        self.extra = base64.b64encode(bytes(extra_bytes))

    def line(self, job_id):
        return b"".join([b'{"jsonrpc":"2.0","method":"job","params":', self.before_id,
                         job_id.encode(), self.between, self.extra, self.after, b"}\n"])


def zeros_job(job_id):
    return notify_bytes(poolutil.job(job_id), b'"pad":[' + b"0," * (ZEROS - 1) + b"0]")


class Session:
    """The pool side of one connection: logs the miner in, answers each share as accepted and
    counts the shares per job id; send() writes whole lines between the answers."""

    SUBMIT = re.compile(r'"id":(\d+).*"method":"submit","params":\["([^"]*)"')

    def __init__(self):
        self.conn = None
        self.ready = threading.Event()
        self.lock = threading.Lock()  # guards shares
        self.send_lock = threading.Lock()  # keeps the lines whole
        self.shares = {}
        self.reading = threading.Event()  # cleared: the pool stops reading
        self.reading.set()

    def script(self, conn, n):
        if n != 0:
            return  # one session per figure
        conn.readline()  # the login
        self.conn = conn
        self.send(json.dumps(poolutil.login_reply()).encode() + b"\n")
        self.ready.set()
        while self.reading.wait(600):
            line = conn.readline(timeout=600)
            if line is None:
                return
            m = self.SUBMIT.search(line)
            if not m:
                continue
            with self.lock:
                self.shares[m.group(2)] = self.shares.get(m.group(2), 0) + 1
            self.send(json.dumps({"id": int(m.group(1)), "jsonrpc": "2.0", "error": None,
                                  "result": {"accepted": True, "block": False,
                                             "status": "OK"}}).encode() + b"\n")

    def send(self, data):
        with self.send_lock:
            self.conn.sock.sendall(data)

    def count(self, job_id):
        with self.lock:
            return self.shares.get(job_id, 0)

    def wait_shares(self, job_id, timeout):
        deadline = time.monotonic() + timeout
        while self.count(job_id) == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.count(job_id)


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Watch:
    """Kills the miner when its resident size passes the ceiling; remembers that it did."""

    def __init__(self, miner, ceiling_mib):
        self.miner, self.ceiling, self.over = miner, ceiling_mib * 1024, False
        self.start, self.killed_after = time.monotonic(), None
        self.done = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.done.wait(0.02):
            rss = status_kib(self.miner.proc.pid, "VmRSS")
            if rss is not None and rss > self.ceiling:
                self.over = True
                self.killed_after = time.monotonic() - self.start
                self.miner.proc.kill()
                return


def busy_threads(pid, seconds=3.0):
    """Threads of pid that ran at least a tenth of a window of the given length (a lost worker
    does not run at all; a shared machine may slow the others)."""
    def ticks():
        out = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                out[tid] = int(fields[11]) + int(fields[12])  # utime + stime
            except (OSError, IndexError, ValueError):
                pass
        return out

    hz = os.sysconf("SC_CLK_TCK")
    t0 = ticks()
    time.sleep(seconds)
    t1 = ticks()
    return sum(1 for tid, v in t1.items() if v - t0.get(tid, v) >= seconds * hz / 10)


def run_figure(name, threads, ceiling, body):
    """Runs body(session, miner) against a fresh miner; gives (peak MiB or None, notes)."""
    session = Session()
    with poolutil.LinePool(session.script) as pool, \
            poolutil.Miner("-pool", pool.addr, "-user", "1S01abc", "-worker", name,
                           threads=threads) as miner:
        watch = Watch(miner, ceiling)
        if not session.ready.wait(30):
            return None, "the miner never logged in"
        try:
            notes = body(session, miner)
        except (AssertionError, OSError) as e:
            notes = "failed: %s" % str(e).splitlines()[0]
        peak = status_kib(miner.proc.pid, "VmHWM")
        watch.done.set()
        if watch.over:
            return None, "over the ceiling of %d MiB: killed %.1f s after its start" % (
                ceiling, watch.killed_after)
        if miner.proc.poll() is not None:
            return None, "the miner died (status %s); %s" % (miner.proc.returncode, notes)
        miner.stop()
        oom = [m for m in miner.messages() if "out of memory" in m]
        if oom:
            notes += "; " + oom[0]
        return (peak / 1024 if peak else None), notes


def one_line(session, miner, job_id, line, settle):
    """A figure of one job line: sent, logged, mined; the peak is read settle seconds later."""
    session.send(line)
    miner.wait_for("^new job %s " % job_id, timeout=120)
    shares = session.wait_shares(job_id, 60)
    time.sleep(settle)
    return "line %.1f MiB, %d shares of it accepted" % (len(line) / MIB, shares)


def figure_a(session, miner):
    return one_line(session, miner, "A1", zeros_job("A1"), 1)


def figure_b(session, miner):
    return one_line(session, miner, "B1", BigExtra().line("B1"), 2)


def figure_c(session, miner):
    big = BigExtra()
    session.send(normal_job("N0"))
    miner.wait_for("^new job N0 ")
    start = time.monotonic()
    for i in range(30):
        delay = start + i - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        session.send(big.line("C%d" % (i + 1)))
    sent = time.monotonic() - start
    session.send(normal_job("N1"))
    miner.wait_for("^new job N1 ", timeout=120)
    seen = sum(1 for m in miner.messages() if re.match(r"new job C\d+ ", m))
    shares = session.wait_shares("N1", 30)
    busy = busy_threads(miner.proc.pid)
    return ("30 lines sent in %.1f s, %d logged as new jobs; then job N1: %d shares accepted, "
            "%d threads busy (%d workers started)" % (sent, seen, shares, busy, THREADS_BIG))


def figure_d(session, miner):
    session.reading.clear()
    session.send(notify_bytes(poolutil.job(LONG_ID, share_target=poolutil.EVERY_NONCE)))
    miner.wait_for("^new job LLLL", timeout=120)
    time.sleep(3)
    return "id %.0f MiB, every nonce a share, nothing read after the job" % (len(LONG_ID) / MIB)


FIGURES = {
    "a": ("15 MiB array line, -threads 1", 1, 96, figure_a),
    "b": ("11.5 MiB ExtraData job, -threads 8", THREADS_BIG, 128, figure_b),
    "c": ("one 11.5 MiB ExtraData job a second for 30 s, -threads 8", THREADS_BIG, 192, figure_c),
    "d": ("8 MiB job id, a pool that stops reading, -threads 8", THREADS_BIG, 96, figure_d),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--miner", default=poolutil.MINER, help="the miner binary")
    ap.add_argument("--ceiling", type=int, default=4096, help="MiB at which the miner is killed")
    ap.add_argument("--only", default="a,b,c,d", help="the figures to run, e.g. b,c")
    args = ap.parse_args()
    poolutil.MINER = args.miner
    for key in args.only.split(","):
        title, threads, target, body = FIGURES[key]
        peak, notes = run_figure(key, threads, args.ceiling, body)
        shown = "%.0f MiB" % peak if peak is not None else "-"
        print("(%s) %s: peak RSS %s (target <= %d MiB); %s" % (key, title, shown, target, notes),
              flush=True)


if __name__ == "__main__":
    main()
