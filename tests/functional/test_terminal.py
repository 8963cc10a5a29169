"""Starting the miner as people do from a shell: as a background job of its terminal, under
nohup, and detached from any terminal. The terminal is a pseudo-terminal whose session is led
by a small job-control "shell" that this test drives; pools are closed ports on 127.0.0.1, and
every wait is bounded."""

import ctypes
import os
import platform
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from poolutil import MINER, Lines, closed_port, message, wait_until

BACKGROUND = ("standard input is the terminal and the miner runs in the background: type stop "
              "after fg, or send SIGINT or SIGTERM")

# The session leader: takes the pseudo-terminal on its standard input as its controlling
# terminal, starts the miner in a process group of its own (a background job, as a shell does
# with &), reports the miner's pid on standard error, and then obeys the commands that come on
# the descriptor named first in its arguments: "fg" and "bg" hand the terminal to the miner's group or take it back. At the end
# of the commands it waits for the miner and ends with its status.
SHELL = r"""
import fcntl, os, signal, subprocess, sys, termios
signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # a shell hands the terminal on from anywhere
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
miner = subprocess.Popen(sys.argv[2:], process_group=0,
                         preexec_fn=lambda: signal.signal(signal.SIGTTOU, signal.SIG_DFL))
sys.stderr.write("pid %d\n" % miner.pid)
sys.stderr.flush()
for command in os.fdopen(int(sys.argv[1])):
    os.tcsetpgrp(0, miner.pid if command.strip() == "fg" else os.getpgrp())
    sys.stderr.write("done\n")
    sys.stderr.flush()
sys.exit(miner.wait())
"""

# The read system call's number, for seeing that a thread waits in a read of standard input.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63}.get(platform.machine())


def state(pid):
    """The process state letter from /proc (T: stopped), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def reading_stdin(pid):
    """Whether one of the process's threads is in a read of descriptor 0."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) > 1 and fields[0] == str(READ_SYSCALL) and int(fields[1], 16) == 0:
            return True
    return False


def holders(path):
    """The pids of every process that has `path` open as its standard input."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/fd/0" % entry) == path:
                    found.append(int(entry))
            except OSError:
                pass
    return found


class BackgroundJob(unittest.TestCase):
    """A miner whose standard input is its terminal reads it only while it is in the
    foreground: in the background the terminal would stop it (SIGTTIN)."""

    def start_session(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        cmd_r, cmd_w = os.pipe()
        shell = subprocess.Popen(
            [sys.executable, "-c", SHELL, str(cmd_r), MINER, "-pool", closed_port(), "-user", "abc",
             "-threads", "1"],
            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(cmd_r,),
            start_new_session=True)
        os.close(slave)
        os.close(cmd_r)
        commands = os.fdopen(cmd_w, "w")
        self.addCleanup(self.end_session, shell, commands)
        pid = int(shell.stderr.readline().split()[1])
        return master, shell, commands, pid, Lines(shell.stdout)

    @staticmethod
    def end_session(shell, commands):
        if shell.poll() is None:
            try:
                os.killpg(shell.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            shell.kill()
        shell.wait(10)
        for f in (commands, shell.stdout, shell.stderr):
            try:
                f.close()
            except OSError:
                pass

    def command(self, shell, commands, what):
        commands.write(what + "\n")
        commands.flush()
        self.assertEqual(shell.stderr.readline(), b"done\n")

    def test_background_job_waits_for_the_foreground_then_reads_stop(self):
        for how in ("started in the background", "moved to the background while reading"):
            with self.subTest(how=how):
                master, shell, commands, pid, out = self.start_session()
                self.assertIsNotNone(out.wait_for(lambda l: "mining with" in l, 30),
                                     out.snapshot())
                if how.startswith("moved"):
                    self.command(shell, commands, "fg")
                    if READ_SYSCALL is not None:
                        self.assertTrue(wait_until(lambda: reading_stdin(pid), 20))
                    # Ctrl-Z, then bg: the terminal stops the job, the shell takes the
                    # terminal back and lets the job go on in the background.
                    os.killpg(pid, signal.SIGTSTP)
                    self.assertTrue(wait_until(lambda: state(pid) == "T", 20))
                    self.command(shell, commands, "bg")
                    os.killpg(pid, signal.SIGCONT)
                self.assertIsNotNone(out.wait_for(lambda l: message(l) == BACKGROUND, 30),
                                     out.snapshot())
                # A line typed now waits in the terminal; the miner goes on, unstopped, past
                # more than one look at the foreground.
                os.write(master, b"stop\n")
                time.sleep(2.5)
                self.assertNotIn(state(pid), ("T", "t", None), out.snapshot())
                self.assertIsNone(shell.poll())
                self.command(shell, commands, "fg")
                commands.close()
                self.assertEqual(shell.wait(30), 0, out.snapshot())
                self.assertTrue(out.wait_end(30), out.snapshot())
                lines = out.snapshot()
                msgs = [message(l) for l in lines]
                self.assertEqual(msgs.count(BACKGROUND), 1, lines)
                self.assertIn("stopping: stop typed", msgs, lines)

    def test_a_failed_read_names_its_error(self):
        argv = [MINER, "-pool", closed_port(), "-user", "abc", "-threads", "1"]
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        directory = os.open("/", os.O_RDONLY)
        self.addCleanup(os.close, directory)
        cases = [
            # nohup replaces a terminal on standard input with a descriptor that cannot be read.
            (["nohup"] + argv, slave, "Bad file descriptor (nohup?)"),
            (argv, directory, "Is a directory"),
        ]
        for cmd, stdin, error in cases:
            with self.subTest(error=error):
                r = subprocess.run(cmd, stdin=stdin, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                msgs = [message(l) for l in r.stdout.splitlines()]
                self.assertIn("stopping: standard input failed: " + error, msgs, r.stdout)


PR_SET_CHILD_SUBREAPER = 36


class Detached(unittest.TestCase):
    """The documented way to run without a terminal or a service manager: standard input a
    named pipe that the miner opens for reading and writing, so it never sees the end of its
    input while nobody else holds the pipe, and "stop" written to the pipe ends it. No other
    process is involved, so none is left behind, and a script's wait ends with the miner."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-detached-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.ctl = os.path.join(self.dir, "tarnwick.ctl")
        self.log = os.path.join(self.dir, "tarnwick.log")
        os.mkfifo(self.ctl)
        self.env = dict(os.environ, MINER=MINER, POOL=closed_port(), CTL=self.ctl, LOG=self.log)

    def logged(self, text, timeout=30):
        def found():
            with open(self.log) as f:
                return any(message(l) == text or (message(l) or "").startswith(text)
                           for l in f.read().splitlines())
        return wait_until(found, timeout)

    def test_setsid_detached_miner_stops_on_stop_and_leaves_nothing(self):
        # Orphans come to this process, which can then reap the miner and see its status.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        script = ('setsid -f "$MINER" -pool "$POOL" -user abc -threads 1 '
                  '<>"$CTL" >>"$LOG" 2>&1')
        r = subprocess.run(["bash", "-c", script], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, b""))  # the script does not wait
        # Once the miner has logged, setsid's child has made its session and become the miner
        # (before that, it may still stand in the session it was started in).
        self.assertTrue(self.logged("mining with"))
        self.assertTrue(wait_until(lambda: holders(self.ctl), 20))
        [pid] = holders(self.ctl)
        self.addCleanup(self.kill, pid)
        self.assertEqual(os.getsid(pid), pid)  # a session of its own: no terminal's hang-up
        time.sleep(1)  # nobody holds the pipe's other end: that is not the end of input
        self.assertEqual(os.waitpid(pid, os.WNOHANG), (0, 0))

        with open(self.ctl, "w") as ctl:
            ctl.write("stop\n")
        self.assertTrue(wait_until(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid, 30))
        self.assertTrue(self.logged("stopping: stop typed", 0))
        self.assertEqual(holders(self.ctl), [])

    def test_script_wait_ends_with_the_miner(self):
        script = ('"$MINER" -pool "$POOL" -user abc -threads 1 <>"$CTL" >>"$LOG" 2>&1 &\n'
                  'pid=$!\n'
                  'until grep -q "mining with" "$LOG" 2>/dev/null; do sleep 0.1; done\n'
                  'echo stop >"$CTL"\n'
                  'wait $pid\n'
                  'echo "status $?"\n')
        proc = subprocess.Popen(["bash", "-c", script], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)
        self.assertEqual((proc.returncode, out), (0, b"status 0\n"))
        self.assertTrue(self.logged("stopping: stop typed", 0))
        self.assertEqual(holders(self.ctl), [])

    @staticmethod
    def kill(pid):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


if __name__ == "__main__":
    unittest.main()
