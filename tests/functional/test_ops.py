"""Running the miner unattended, and the documents that ship with it.

The example systemd unit's ExecStart line is run as written (through the shell it names), with
the installed path replaced by the built binary and the pool by a bundled test pool on
127.0.0.1: it must keep mining, with the miner itself as the main process, and end with status 0
on SIGTERM. The manual page must render without warnings and describe every option the program
lists."""

import json
import os
import re
import shlex
import signal
import subprocess
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("TARNWICK_BUILD_DIR", os.path.join(ROOT, "build", "release"))
MINER = os.path.join(BUILD, "src", "cmd", "tarnwick", "tarnwick")
TESTPOOL = os.path.join(BUILD, "src", "testpool", "tarnwick-testpool")
UNIT = os.path.join(ROOT, "contrib", "systemd", "tarnwick.service")
MAN_PAGE = os.path.join(ROOT, "docs", "tarnwick.1")
README = os.path.join(ROOT, "README.md")

INSTALLED_MINER = "/usr/bin/tarnwick"
MINING_SECONDS = 22  # at least 20 s of mining, and past the first 15-second statistics step
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")


def service_settings(text):
    """The [Service] section of a unit as a dict of key -> value (the last one wins)."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


class Lines:
    """Collects a child's standard output line by line; waits are bounded."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def snapshot(self):
        with self.cond:
            return list(self.lines)


def messages(lines):
    return [m.group(1) for m in map(STAMP.match, lines) if m]


def statuses(lines):
    return [json.loads(l) for l in lines if l.startswith("{")]


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


class UnitCommandLine(unittest.TestCase):
    def setUp(self):
        if not os.access(TESTPOOL, os.X_OK):
            self.skipTest("tarnwick-testpool is not built in " + BUILD)
        # A share about every 10000 nonces: several a second on a small, busy machine, and
        # not a flood on a large one.
        self.pool = subprocess.Popen(
            [TESTPOOL, "--port", "0", "--http-port", "0", "--job-interval", "10",
             "--share-target", "4000000000000000", "--duration", "120"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self._stop, self.pool)
        self.pool_out = Lines(self.pool.stdout)
        listening = self.pool_out.wait_for(lambda l: l.startswith("listening "), 15)
        self.assertIsNotNone(listening, "the test pool did not start: %s" % self.pool_out.snapshot())
        self.pool_addr = re.search(r"line-json=(\S+)", listening).group(1)

    @staticmethod
    def _stop(proc, group=False):
        if group and group_alive(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
        elif proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def test_unit_command_line_mines_and_stops_on_sigterm(self):
        with open(UNIT) as f:
            settings = service_settings(f.read())
        exec_start = settings["ExecStart"]
        # systemd would expand specifiers (%) and variables ($) that a shell reads otherwise:
        # with neither, the command systemd runs is exactly the one run here.
        self.assertNotIn("%", exec_start)
        self.assertNotIn("$", exec_start)
        argv = shlex.split(exec_start.lstrip("-@:+!"))
        self.assertTrue(os.path.isabs(argv[0]) and os.access(argv[0], os.X_OK), argv)
        script = argv[-1]
        pool_arg = re.search(r"-pool\s+(\S+)", script)
        self.assertIsNotNone(pool_arg, script)
        self.assertEqual(script.count(INSTALLED_MINER), 1, script)
        script = script.replace(INSTALLED_MINER, shlex.quote(MINER))
        script = script.replace(pool_arg.group(1), self.pool_addr)
        argv[-1] = script

        nice = int(settings.get("Nice", "0"))

        # As systemd starts it: standard input /dev/null (which would stop a miner reading it),
        # the unit's priority, and a process group of its own standing for its control group.
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=(lambda: os.nice(nice)) if nice else None)
        pgid = proc.pid
        self.addCleanup(self._stop, proc, group=True)
        out = Lines(proc.stdout)

        self.assertIsNotNone(out.wait_for(lambda l: "logged in to " in l, 30), out.snapshot())
        # The service's main process is the miner itself, reading a pipe that stays open.
        self.assertEqual(os.path.realpath("/proc/%d/exe" % proc.pid), os.path.realpath(MINER))
        self.assertTrue(os.readlink("/proc/%d/fd/0" % proc.pid).startswith("pipe:"))

        started = time.monotonic()
        while time.monotonic() - started < MINING_SECONDS:
            self.assertIsNone(proc.poll(), "the miner ended early: %s" % out.snapshot()[-5:])
            time.sleep(0.5)

        before = out.snapshot()
        msgs = messages(before)
        self.assertTrue(any(m.startswith("new job ") for m in msgs), msgs)
        rates = [m for m in msgs if m.startswith("hashrate ")]
        self.assertTrue(rates, msgs)
        self.assertNotRegex(rates[0], r"^hashrate 0 H/s")
        last = statuses(before)[-1]
        self.assertTrue(last["connected"], last)
        self.assertGreater(last["accepted"], 0, last)
        self.assertEqual(last["rejected"], 0, last)

        # SIGTERM to the main process alone: the miner must handle it itself, not merely
        # notice its input ending.
        os.kill(proc.pid, signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)
        after = out.snapshot()
        exits = [m for m in messages(after) if m.startswith("exit: ")]
        self.assertEqual(len(exits), 1, after[-5:])
        self.assertRegex(exits[0], r"^exit: accepted=[1-9]\d* rejected=0 blocks=\d+$")
        self.assertTrue(after[-1].startswith("{"), after[-3:])
        self.assertFalse(statuses(after)[-1]["connected"])

        # What is left of the unit (the endless writer) goes with the rest of the group, as
        # systemd's control-group kill does.
        os.killpg(pgid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while group_alive(pgid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(group_alive(pgid))
        self.assertEqual(proc.stderr.read(), b"")  # its writers are all gone now

        pool_lines = self.pool_out.snapshot()
        self.assertFalse(any(l.startswith("share rejected") for l in pool_lines), pool_lines)


class Documents(unittest.TestCase):
    def test_manual_page_renders_without_warnings(self):
        if subprocess.run(["sh", "-c", "command -v man"], capture_output=True).returncode:
            self.skipTest("man is not installed")
        r = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True,
                           env=dict(os.environ, MANWIDTH="80"),
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), "")
        self.assertIn(b"EXIT STATUS", r.stdout)

    def test_documents_name_every_option_the_program_lists(self):
        r = subprocess.run([MINER, "-h"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        listed = re.findall(r"^  -(\w+) (?:int|string)$", r.stderr.decode(), re.M)
        self.assertEqual(len(listed), 6, r.stderr)
        with open(MAN_PAGE) as f:
            page = f.read()
        with open(README) as f:
            readme = f.read()
        for name in listed:
            self.assertRegex(page, r"\.BI? \\-%s\b" % name, "manual page lacks -" + name)
            self.assertIn("  -%s " % name, readme, "README lacks -" + name)

    def test_unit_passes_systemd_checks(self):
        if subprocess.run(["sh", "-c", "command -v systemd-analyze"],
                          capture_output=True).returncode:
            self.skipTest("systemd-analyze is not installed")
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", UNIT], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode().strip(), "")


if __name__ == "__main__":
    unittest.main()
