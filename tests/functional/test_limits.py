"""What the miner does when the system gives it less than usual: a standard output that its
parent made non-blocking, too few descriptors, and a C library that refuses GMP memory. Pools
are scripted here, on 127.0.0.1."""

import os
import re
import resource
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from poolutil import (EMULATOR, HEADER, MINER, NEVER, SANITIZED, LinePool, Miner, closed_port,
                      end_child, job, login_reply, message, notify, reply, status)
from test_tls import Certs, TLSLinePool

ACCEPTED = reply({"accepted": True, "block": False, "status": "OK"})


class SlowReader:
    """Reads a pipe in small pieces with pauses, so that the writer keeps finding it full."""

    def __init__(self, fd):
        self.fd, self.data, self.lock = fd, bytearray(), threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return
            with self.lock:
                self.data += chunk
            time.sleep(0.0005)

    def wait_for(self, needle, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if needle in self.data:
                    return True
            time.sleep(0.05)
        return False

    def finish(self, timeout=30):
        self.thread.join(timeout)
        os.close(self.fd)
        return bytes(self.data)


class SharedStandardOutput(unittest.TestCase):
    def test_a_non_blocking_standard_output_gets_every_line_whole_and_in_order(self):
        # Each "new job" line is longer than the pipe holds, so no single write can take it;
        # between them come many short status records, one per accepted reply.
        ids = ["J%02d-%s" % (i, "x" * 90000) for i in range(40)]
        per_job = 15

        def script(conn, n):
            conn.readline()
            conn.send(login_reply())
            for jid in ids:
                conn.send(notify(job(jid, share_target=NEVER)))
                for _ in range(per_job):
                    conn.send(ACCEPTED)
            conn.readline(timeout=60)

        pool = LinePool(script)
        self.addCleanup(pool.close)
        r, w = os.pipe()
        os.set_blocking(w, False)  # the descriptor the miner shares with its parent
        proc = subprocess.Popen([MINER, "-pool", pool.addr, "-user", "abc", "-threads", "1"],
                                stdin=subprocess.PIPE, stdout=w, stderr=subprocess.DEVNULL)
        self.addCleanup(end_child, proc)
        os.close(w)
        reader = SlowReader(r)
        total = len(ids) * per_job
        reader.wait_for(b'{"accepted":%d,' % total, 60)
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(30), 0)
        out = reader.finish().decode()

        self.assertTrue(out.endswith("\n"), out[-200:])
        lines = out[:-1].split("\n")
        for line in lines[2:]:  # after the banner and the self-test line
            self.assertTrue(message(line) is not None or status(line) is not None, line[:200])
        # The pool thread's lines in its order: each job, then its accepted replies' records.
        events = []
        for line in lines:
            m, rec = message(line), status(line)
            if m is not None and m.startswith("new job "):
                events.append(m)
            elif rec is not None and rec["connected"] and rec["accepted"] > 0:
                if events[-1:] != [rec["accepted"]]:  # a statistics record may repeat one
                    events.append(rec["accepted"])
        expected = []
        for i, jid in enumerate(ids):
            expected.append("new job %s height=9262262 share_diff=7" % jid)
            expected.extend(range(i * per_job + 1, (i + 1) * per_job + 1))
        self.assertEqual(events, expected)
        self.assertEqual(message(lines[-3]), "stopping: stop typed")
        self.assertEqual(message(lines[-2]), "exit: accepted=%d rejected=0 blocks=0" % total)
        self.assertEqual(status(lines[-1])["connected"], False)

    def test_a_non_blocking_standard_error_gets_the_whole_message(self):
        # An endpoint error names the value: a long one makes a line longer than the pipe.
        value = "tcp://" + "h" * 100000 + ":3341"
        r, w = os.pipe()
        os.set_blocking(w, False)
        proc = subprocess.Popen([MINER, "-pool", value, "-user", "abc", "-threads", "1"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w)
        self.addCleanup(end_child, proc)
        os.close(w)
        reader = SlowReader(r)
        self.assertEqual(proc.wait(30), 2)
        err = reader.finish().decode()
        self.assertEqual(err, 'invalid -pool value "%s": expected host:port '
                         '(the scheme "tcp" is not supported: use stratum+tcp:// or '
                         'stratum+ssl://)\n' % value)


def nofile(limit):
    """A preexec_fn that leaves the child descriptors 0 to limit - 1."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


def fd_kind(pid, fd):
    """"eventfd", "signalfd", "timerfd", "socket", "pipe" ... for one descriptor."""
    target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
    return target.split(":")[-1].strip("[]") if target.startswith("anon_inode:") \
        else target.split(":")[0]


class TooFewDescriptors(unittest.TestCase):
    # What the miner holds once it is logged in, lowest first: the stop event, the share
    # queue, the signal queue and the statistics timer from start-up on, then the session's
    # socket, its event and its keep-alive timer.
    HELD = ["eventfd", "eventfd", "signalfd", "timerfd", "socket", "eventfd", "timerfd"]

    @classmethod
    def setUpClass(cls):
        # Measured rather than assumed: a limit equal to a descriptor's number takes away that
        # descriptor and no other.
        def script(conn, n):
            conn.readline()
            conn.send(login_reply())
            conn.readline(timeout=60)

        with LinePool(script) as pool, Miner("-pool", pool.addr, "-user", "abc") as miner:
            miner.wait_for("^logged in ")
            pid = miner.proc.pid
            fds = sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % pid) if int(fd) > 2)
            cls.held = [(fd, fd_kind(pid, fd)) for fd in fds]
            miner.stop()

    def limit_of(self, index):
        self.assertEqual([kind for _, kind in self.held], self.HELD, self.held)
        return self.held[index][0]

    def test_a_descriptor_refused_at_start_up_ends_the_run_with_status_4(self):
        # The stop event is left out: below it the program's loader has no descriptor either.
        for index, call, lines_before in [(1, "eventfd", 0), (2, "signalfd", 2), (3, "timerfd", 3)]:
            with self.subTest(call=call), LinePool(lambda conn, n: conn.readline()) as pool:
                r = subprocess.run([MINER, "-pool", pool.addr, "-user", "abc", "-threads", "1"],
                                   stdin=subprocess.PIPE, capture_output=True, text=True,
                                   timeout=30, preexec_fn=nofile(self.limit_of(index)))
                self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
                self.assertEqual(r.stderr, "")
                lines = r.stdout.splitlines()
                self.assertEqual(len(lines), lines_before + 1, lines)
                self.assertEqual(message(lines[-1]), "cannot start: %s: Too many open files" % call)
                self.assertEqual(pool.conns, [])

    @unittest.skipIf(SANITIZED, "a sanitizer's run-time needs descriptors before the program runs")
    def test_closed_standard_descriptors_that_cannot_be_opened_end_the_run_with_status_4(self):
        # Only descriptor 0 is allowed: standard output cannot be opened on /dev/null, and no
        # event may take its number.
        def limited():
            for fd in (0, 1, 2):
                os.close(fd)
            nofile(1)()

        r = subprocess.run([MINER, "-pool", closed_port(), "-user", "abc", "-threads", "1"],
                           timeout=30, preexec_fn=limited)
        self.assertEqual(r.returncode, 4)

    def test_a_descriptor_a_session_cannot_have_ends_the_session_and_it_reconnects(self):
        for index, call in [(4, "connect %s"), (5, "eventfd"), (6, "timerfd")]:
            got = []

            def script(conn, n):
                got.append(conn.readline())

            with self.subTest(call=call), LinePool(script) as pool, \
                    Miner("-pool", pool.addr, "-user", "abc",
                          preexec_fn=nofile(self.limit_of(index))) as miner:
                lost = "^pool connection lost: %s: Too many open files; reconnecting in %%s$" % (
                    call % pool.addr if "%s" in call else call)
                first = miner.wait_for(lost % "1s")
                miner.wait_for(lost % "2s", start=first + 1)
                self.assertEqual(miner.stop(), 0)
                self.assertEqual(message(miner.lines[-3]), "stopping: stop typed")
                self.assertEqual(miner.summary(), "exit: accepted=0 rejected=0 blocks=0")
                self.assertEqual(miner.errors, [])
                # A session without its descriptors says nothing to the pool.
                self.assertEqual(got, [None] * len(got))

    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl command")
    def test_ca_certificates_without_a_descriptor_are_named_by_the_systems_reason(self):
        # One descriptor past the session's socket: with none left, the CA certificates cannot
        # be read, whether they are kept in a file or in a folder only (the file named is then
        # missing). With one more, the same stores trust the pool.
        certs = Certs()
        self.addCleanup(certs.close)
        cert = certs.signed("ip", "IP:127.0.0.1")
        folder = os.path.join(certs.dir, "certs")
        os.mkdir(folder)
        subject = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", certs.ca],
                                 capture_output=True, text=True, check=True, timeout=60)
        shutil.copy(certs.ca, os.path.join(folder, subject.stdout.strip() + ".0"))
        stores = {"file": {"SSL_CERT_FILE": certs.ca},
                  "folder": {"SSL_CERT_FILE": os.path.join(certs.dir, "none"),
                             "SSL_CERT_DIR": folder}}
        socket_limit = self.limit_of(4)
        for (store, env), extra in [(kv, extra) for kv in stores.items() for extra in (1, 2)]:
            with self.subTest(store=store, descriptors=socket_limit + extra), \
                    TLSLinePool(lambda conn, n: conn.readline(), *cert) as pool, \
                    Miner("-pool", "stratum+ssl://" + pool.addr, "-user", "abc", env=env,
                          preexec_fn=nofile(socket_limit + extra)) as miner:
                if extra == 1:
                    lost = ("^pool connection lost: tls handshake with %s: cannot load the "
                            "system's CA certificates: Too many open files; reconnecting in %%s$"
                            % re.escape(pool.addr))
                    first = miner.wait_for(lost % "1s")
                    miner.wait_for(lost % "2s", start=first + 1)
                else:
                    miner.wait_for("^tls: TLSv1\\.3, certificate sha256 ")
                self.assertEqual(miner.stop(), 0)
                self.assertFalse([m for m in miner.messages() if "verify failed" in m])


# Preloaded into the miner: once the login request has been sent, malloc and realloc refuse
# every request made from inside the allocation functions that the program gives GMP, as a C
# library out of memory would. SHIM_LOG names a file that gets "armed" at the login and
# "refused" for each refusal.
REFUSING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef void *(*alloc_fn)(size_t);
typedef void *(*realloc_fn)(void *, size_t, size_t);
typedef void (*free_fn)(void *, size_t);
extern void *__libc_malloc(size_t);
extern void *__libc_realloc(void *, size_t);

static alloc_fn program_alloc;
static realloc_fn program_realloc;
static __thread int inside;
static volatile int armed;

static void note(const char *text) {
  const char *path = getenv("SHIM_LOG");
  int fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT, 0600) : -1;
  if (fd >= 0) {
    (void)!write(fd, text, strlen(text));
    close(fd);
  }
}

static void *wrapped_alloc(size_t n) {
  ++inside;
  void *p = program_alloc(n);
  --inside;
  return p;
}

static void *wrapped_realloc(void *p, size_t old, size_t n) {
  ++inside;
  void *q = program_realloc(p, old, n);
  --inside;
  return q;
}

void __gmp_set_memory_functions(alloc_fn a, realloc_fn r, free_fn f) {
  void (*real)(alloc_fn, realloc_fn, free_fn) =
      (void (*)(alloc_fn, realloc_fn, free_fn))dlsym(RTLD_NEXT, "__gmp_set_memory_functions");
  program_alloc = a;
  program_realloc = r;
  real(a ? wrapped_alloc : 0, r ? wrapped_realloc : 0, f);
}

static int refuse(void) {
  if (!inside || !armed) return 0;
  note("refused\n");
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t n) { return refuse() ? 0 : __libc_malloc(n); }

void *realloc(void *p, size_t n) { return refuse() ? 0 : __libc_realloc(p, n); }

ssize_t send(int fd, const void *buf, size_t len, int flags) {
  static ssize_t (*real)(int, const void *, size_t, int);
  if (!real) real = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
  if (!armed && memmem(buf, len, "\"method\":\"login\"", 16)) {
    armed = 1;
    note("armed\n");
  }
  return real(fd, buf, len, flags);
}
"""


@unittest.skipIf(SANITIZED or EMULATOR, "a sanitizer or an emulator comes before any preload")
@unittest.skipUnless(shutil.which("cc"), "needs a C compiler for the preloaded library")
class RefusedMemory(unittest.TestCase):
    def test_a_c_library_that_refuses_gmp_memory_never_ends_the_miner(self):
        # Every number of a pool's jobs: targets of up to 400 digits kept (and longer ones), a
        # negative one, and a header Difficulty of 1,000 digits.
        tmp = tempfile.mkdtemp(prefix="tarnwick-shim-")
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(tmp, "shim.c"), "w", encoding="ascii") as f:
            f.write(REFUSING_SHIM)
        shim, log = os.path.join(tmp, "shim.so"), os.path.join(tmp, "log")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(tmp, "shim.c"),
                        "-ldl"], check=True, capture_output=True, timeout=120)
        header = dict(HEADER, Difficulty=int("7" * 1000))

        def script(conn, n):
            conn.readline()
            conn.send(login_reply(job("J1", share_target="9" * 400, block_target="8" * 400,
                                      header=header)))
            conn.send(notify(job("J2", share_target="-" + "6" * 401,
                                 block_target="1" + "0" * 5000)))
            conn.readline(timeout=60)

        with LinePool(script) as pool, \
                Miner("-pool", pool.addr, "-user", "abc",
                      env={"LD_PRELOAD": shim, "SHIM_LOG": log}) as miner:
            miner.wait_for("^new job J2 height=9262262 share_diff=7$")
            self.assertEqual(miner.stop(), 0)
            self.assertEqual(miner.summary(), "exit: accepted=0 rejected=0 blocks=0")
            self.assertEqual(miner.errors, [])
        with open(log, encoding="ascii") as f:
            self.assertEqual(f.read(), "armed\n")  # and nothing was refused


if __name__ == "__main__":
    unittest.main()
