"""Metrics for node_exporter's textfile collector: contrib/prometheus/tarnwick-textfile.

The filter is fed scripted lines: it must pass every byte through at once, write the metrics
file atomically on each status record, and keep going (reporting once per failing episode)
when its directory is missing or full. Then the whole chain runs as the example unit wires it:
the miner against the bundled test pool, its output through the filter, and node_exporter
serving the file on 127.0.0.1; the scraped values must be those of the miner's last status
record."""

import json
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import unitfile
from poolutil import MINER, TESTPOOL, Lines, closed_port, end_child, group_alive, status

TEXTFILE = os.path.join(unitfile.ROOT, "contrib", "prometheus", "tarnwick-textfile")
NAMES = {"hashrate": "tarnwick_hashrate_hashes_per_second",
         "accepted": "tarnwick_shares_accepted_total",
         "rejected": "tarnwick_shares_rejected_total", "blocks": "tarnwick_blocks_total",
         "connected": "tarnwick_connected", "uptime_sec": "tarnwick_uptime_seconds"}
TYPES = {"hashrate": "gauge", "accepted": "counter", "rejected": "counter", "blocks": "counter",
         "connected": "gauge", "uptime_sec": "gauge"}


def record(accepted=0, blocks=0, connected=True, hashrate=0, rejected=0, uptime=0):
    return json.dumps({"accepted": accepted, "blocks": blocks, "connected": connected,
                       "hashrate": hashrate, "rejected": rejected, "type": "status",
                       "uptime_sec": uptime}, separators=(",", ":")).encode()


def samples(text):
    """metric name -> value text, for the unlabelled samples of an exposition text."""
    return dict(re.findall(r"(?m)^([a-z_]+) (\S+)$", text))


def expected(rec):
    """The sample values a status record must give."""
    out = {}
    for key, name in NAMES.items():
        v = rec[key]
        out[name] = float(v) if isinstance(v, float) else int(v)
    return out


class Filter:
    """tarnwick-textfile DIR as a child, fed line by line."""

    def __init__(self, test, directory, preexec=None):
        self.proc = subprocess.Popen([sys.executable, TEXTFILE, directory],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        test.addCleanup(self.close)
        self.test = test

    def feed(self, line):
        """Writes a line and asserts that the same bytes come out before anything else is
        written."""
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        got = b""
        deadline = time.monotonic() + 10
        while len(got) < len(line) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                got += chunk
        self.test.assertEqual(got, line)

    def finish(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        rc = self.proc.wait(timeout=10)
        return rc, rest, self.proc.stderr.read().decode()

    def close(self):
        end_child(self.proc)


class TextfileFilter(unittest.TestCase):
    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="tarnwick-metrics-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def read_prom(self, d, accepted):
        """The metrics file once it shows `accepted` shares (it is written after the copy)."""
        deadline = time.monotonic() + 10
        while True:
            try:
                with open(os.path.join(d, "tarnwick.prom")) as f:
                    text = f.read()
                if samples(text).get("tarnwick_shares_accepted_total") == str(accepted):
                    return text
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                self.fail("no metrics file with %d accepted shares in %s" % (accepted, d))
            time.sleep(0.05)

    def test_passes_lines_through_and_writes_each_status(self):
        d = self.tmpdir()
        f = Filter(self, d)
        rec = record(accepted=3, blocks=1, hashrate=1234.5333333333333, rejected=2, uptime=930)
        lines = [b"tarnwick 0.3.0 - KORU Heron quorl CPU miner\n",
                 b"2026-12-31 07:06:43 new job j1 height=9262263 share_diff=1333333\n",
                 b"\xff\xfe not text\r\n",
                 b'{"type":"other","accepted":99}\n',  # JSON, but no status record
                 b'{"accepted":"x","type":"status"}\n',  # status records it cannot read
                 record(accepted=5, hashrate=1.0).replace(b"1.0", b"NaN") + b"\n",
                 rec + b"\n"]
        for line in lines:
            f.feed(line)
        text = self.read_prom(d, 3)
        self.assertEqual(samples(text), {n: str(v) for n, v in {
            "tarnwick_hashrate_hashes_per_second": "1234.5333333333333",
            "tarnwick_shares_accepted_total": 3, "tarnwick_shares_rejected_total": 2,
            "tarnwick_blocks_total": 1, "tarnwick_connected": 1,
            "tarnwick_uptime_seconds": 930}.items()})
        for key, name in NAMES.items():
            self.assertIn("# TYPE %s %s\n" % (name, TYPES[key]), text)
            self.assertRegex(text, r"(?m)^# HELP %s \S" % name)
        self.assertEqual(os.stat(os.path.join(d, "tarnwick.prom")).st_mode & 0o777, 0o644)

        # A signal to the whole group leaves it running: the miner's last lines still come.
        f.proc.send_signal(signal.SIGTERM)
        f.proc.send_signal(signal.SIGINT)
        f.feed(record(accepted=4, connected=False, hashrate=1e21, uptime=931) + b"\n")
        f.proc.stdin.write(b"a last line without its line feed")
        rc, rest, err = f.finish()
        self.assertEqual((rc, rest, err), (0, b"a last line without its line feed", ""))
        last = samples(self.read_prom(d, 4))
        self.assertEqual(last["tarnwick_connected"], "0")
        self.assertEqual(last["tarnwick_hashrate_hashes_per_second"], "1e+21")
        self.assertEqual(os.listdir(d), ["tarnwick.prom"])  # no temporary file left behind

    def test_missing_directory_is_reported_once_per_episode(self):
        d = os.path.join(self.tmpdir(), "metrics")
        f = Filter(self, d)
        for i in range(3):
            f.feed(record(accepted=i) + b"\n")
        os.mkdir(d)
        f.feed(record(accepted=7) + b"\n")
        self.read_prom(d, 7)
        shutil.rmtree(d)
        for i in range(3):
            f.feed(record(accepted=8 + i) + b"\n")
        rc, rest, err = f.finish()
        self.assertEqual((rc, rest), (0, b""))
        lines = err.splitlines()
        self.assertEqual(len(lines), 3, err)
        self.assertRegex(lines[0], r"^tarnwick-textfile: cannot write .*tarnwick\.prom: ")
        self.assertRegex(lines[1], r"^tarnwick-textfile: writing .*tarnwick\.prom again$")
        self.assertRegex(lines[2], r"^tarnwick-textfile: cannot write ")

    def test_full_directory_does_not_hold_up_the_output(self):
        d = self.tmpdir()
        # A file size limit makes every write of the metrics file fail as on a full disk.
        f = Filter(self, d, preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64)))
        for i in range(5):
            f.feed(record(accepted=i, hashrate=12345.678) + b"\n")
            f.feed(b"2026-12-31 07:06:58 a log line\n")
        rc, rest, err = f.finish()
        self.assertEqual((rc, rest), (0, b""))
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(os.listdir(d), [])


def scrape(url, timeout=2):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


class MinerToNodeExporter(unittest.TestCase):
    """The chain as the unit's metrics drop-in wires it, scraped through node_exporter from the
    collector directory that the tmpfiles.d entries link the metrics file into."""

    def setUp(self):
        self.exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
        if self.exporter is None:
            self.skipTest("node_exporter is not installed (scripts/install-deps.sh installs "
                          "prometheus-node-exporter)")
        if shutil.which("systemd-tmpfiles") is None:
            self.skipTest("systemd-tmpfiles is not installed (scripts/install-deps.sh installs "
                          "systemd)")
        for path in (MINER, TESTPOOL):
            if not os.access(path, os.X_OK):
                self.skipTest("%s is not built" % path)
        self.dir = tempfile.mkdtemp(prefix="tarnwick-textfile-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)

        def stop():
            if kw.get("start_new_session") and group_alive(proc.pid):
                os.killpg(proc.pid, signal.SIGKILL)
            elif proc.poll() is None:
                proc.kill()
            proc.wait(10)
            proc.stdout.close()
        self.addCleanup(stop)
        return proc, Lines(proc.stdout)

    def test_scraped_values_are_the_last_status_record(self):
        pool, pool_out = self.start([TESTPOOL, "--port", "0", "--http-port", "0",
                                     "--job-interval", "10", "--share-target",
                                     "4000000000000000", "--duration", "120"])
        listening = pool_out.wait_for(lambda l: l.startswith("listening "), 15)
        self.assertIsNotNone(listening, pool_out.snapshot())
        pool_addr = re.search(r"line=(\S+)", listening).group(1)

        # The tmpfiles.d entries, applied as at boot, with scratch directories for the
        # service's runtime directory and the collector's.
        run_dir = os.path.join(self.dir, "run")
        collector = os.path.join(self.dir, "collector")
        os.mkdir(collector)
        with open(unitfile.TMPFILES) as f:
            entries = f.read().replace("/run/tarnwick", run_dir).replace(
                "/var/lib/prometheus/node-exporter", collector)
        r = subprocess.run(["systemd-tmpfiles", "--create", "-"], input=entries.encode(),
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

        addr = closed_port()
        url = "http://%s/metrics" % addr
        self.start([self.exporter, "--web.listen-address=" + addr,
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + collector])
        # Before the service's first record (as right after a boot) the link leads to an empty
        # file: no tarnwick metrics yet, and no scrape error.
        text = None
        deadline = time.monotonic() + 20
        while text is None and time.monotonic() < deadline:
            try:
                text = scrape(url)
            except OSError:
                time.sleep(0.2)
        self.assertIsNotNone(text, "node_exporter did not answer")
        self.assertEqual(samples(text).get("node_textfile_scrape_error"), "0", text)
        self.assertNotIn("tarnwick_", text)

        argv = unitfile.command(unitfile.dropin_exec_start(), {unitfile.INSTALLED_MINER: MINER,
                                           unitfile.INSTALLED_TEXTFILE: TEXTFILE,
                                           "/run/tarnwick": run_dir})
        env = unitfile.environment({"TARNWICK_USER": "1S01abc.rig1", "TARNWICK_POOL": pool_addr,
                                    "TARNWICK_THREADS": "2"})
        miner, out = self.start(argv, env=env, start_new_session=True)

        # While it mines: the file is there and node_exporter serves it.
        self.assertIsNotNone(out.wait_for(lambda l: l.startswith('{"accepted":1,'), 60),
                             out.snapshot())
        self.assertIsNotNone(out.wait_for(lambda l: " hashrate " in l, 30), out.snapshot())
        got = {}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                got = samples(scrape(url))
            except OSError:
                got = {}
            if got.get("tarnwick_connected") == "1":
                break
            time.sleep(0.2)
        self.assertEqual(got.get("tarnwick_connected"), "1", got)

        # Stopped as systemd stops the unit: SIGTERM to every process. The filter still passes
        # the miner's last lines on and writes the last record, then ends with its input.
        os.killpg(miner.pid, signal.SIGTERM)
        self.assertEqual(miner.wait(timeout=20), 0)
        deadline = time.monotonic() + 20
        while group_alive(miner.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(group_alive(miner.pid))
        self.assertTrue(out.wait_end(20), out.snapshot()[-5:])
        records = [s for s in map(status, out.snapshot()) if s is not None]
        last = records[-1]
        self.assertFalse(last["connected"])
        self.assertGreater(last["hashrate"], 0, last)

        text = scrape(url)
        got = samples(text)
        self.assertEqual(got.get("node_textfile_scrape_error"), "0", text)
        values = {name: float(got[name]) if "hashrate" in name else int(got[name])
                  for name in NAMES.values()}
        self.assertEqual(values, expected(last))


if __name__ == "__main__":
    unittest.main()
