"""Running the miner unattended, and the documents that ship with it.

The systemd unit's ExecStart line is run as systemd would run it (through the shell it
names, with the settings of /etc/default/tarnwick in the environment), with the installed path
replaced by the built binary and the pool by a bundled test pool on 127.0.0.1: it must keep
mining, with the miner itself as the main process, and end with status 0 on SIGTERM. The
settings become exactly the options they name; a missing miner ends with a status that the unit
does not restart. The manual pages must render without warnings and describe every option the
program lists, and the unit's sandbox must rate as well hardened."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import unitfile
from poolutil import (BUILD, MINER, STAMP, TESTPOOL, Lines, closed_port, group_alive,
                      wait_until)
from unitfile import INSTALLED_MINER, UNIT, service_settings

ROOT = unitfile.ROOT
MAN_PAGES = [os.path.join(ROOT, "docs", p) for p in
             ("tarnwick.1", "tarnwick-testpool.1", "tarnwick-textfile.1")]
MAN_PAGE = MAN_PAGES[0]
README = os.path.join(ROOT, "README.md")

MINING_SECONDS = 22  # at least 20 s of mining, and past the first 15-second statistics step


def messages(lines):
    return [m.group(1) for m in map(STAMP.match, lines) if m]


def statuses(lines):
    return [json.loads(l) for l in lines if l.startswith("{")]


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
        self.pool_addr = re.search(r"line=(\S+)", listening).group(1)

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
        settings = service_settings(unitfile.read_unit())
        self.assertEqual(settings.get("EnvironmentFile"), "/etc/default/tarnwick")
        argv = unitfile.command(settings["ExecStart"], {INSTALLED_MINER: MINER})
        self.assertTrue(os.path.isabs(argv[0]) and os.access(argv[0], os.X_OK), argv)
        env = unitfile.environment({"TARNWICK_USER": "1S01dfdbe4d921d507032cb83ee04bb7efc4fd9a51",
                                    "TARNWICK_POOL": self.pool_addr})

        nice = int(settings.get("Nice", "0"))

        # As systemd starts it: standard input /dev/null (which would stop a miner reading it),
        # the unit's priority, and a process group of its own standing for its control group.
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True, env=env,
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
        self.assertTrue(out.wait_end(15), out.snapshot()[-5:])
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


class UnitSettings(unittest.TestCase):
    """The settings file's variables become exactly the options they name."""

    def run_unit(self, miner, settings, exec_start=None, textfile=None):
        """Runs the unit's command line (or the drop-in's, `exec_start`, with `textfile` in place
        of tarnwick-textfile); gives (status, standard output, standard error)."""
        replace = {INSTALLED_MINER: miner}
        if textfile is not None:
            replace[unitfile.INSTALLED_TEXTFILE] = textfile
        argv = unitfile.command(exec_start or service_settings(unitfile.read_unit())["ExecStart"],
                                replace)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True,
                                env=unitfile.environment(settings))
        try:
            proc.wait(timeout=30)
        finally:
            # The endless writer of the miner's input, which holds standard error open.
            if group_alive(proc.pid):
                os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate(timeout=10)
        return proc.returncode, out.decode(), err.decode()

    def fake(self, name, body):
        path = os.path.join(self.tmp(), name)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)
        return path

    def test_settings_compose_the_command_line(self):
        fake = self.fake("tarnwick",
                         "#!/usr/bin/python3\nimport json, sys\nprint(json.dumps(sys.argv[1:]))\n")
        # The drop-in's filter, as a plain copy of its input.
        textfile = self.fake("tarnwick-textfile", "#!/bin/sh\nexec cat\n")
        user, pool = "1S01abc.rig1", "p.example:3341"
        cases = [
            ({"TARNWICK_USER": user, "TARNWICK_POOL": pool}, ["-user", user, "-pool", pool]),
            ({"TARNWICK_USER": user, "TARNWICK_POOL": pool, "TARNWICK_THREADS": "",
              "TARNWICK_HTTP": ""}, ["-user", user, "-pool", pool]),
            ({"TARNWICK_USER": user, "TARNWICK_POOL": pool, "TARNWICK_THREADS": "4",
              "TARNWICK_WORKER": "w 2"},
             ["-user", user, "-pool", pool, "-worker", "w 2", "-threads", "4"]),
            ({"TARNWICK_USER": user, "TARNWICK_HTTP": "http://p.example:8341/"},
             ["-user", user, "-http", "http://p.example:8341/"]),
            ({"TARNWICK_USER": user, "TARNWICK_POOL": "stratum+ssl://p.example:5555",
              "TARNWICK_TLS_FINGERPRINT": "AB:CD"},
             ["-user", user, "-pool", "stratum+ssl://p.example:5555", "-tls-fingerprint",
              "AB:CD"]),
            ({"TARNWICK_USER": user, "TARNWICK_POOL": pool,
              "TARNWICK_PROXY": "socks5h://u:p%40ss@127.0.0.1:1080"},
             ["-user", user, "-pool", pool, "-proxy", "socks5h://u:p%40ss@127.0.0.1:1080"]),
            # Values are never read by the shell as code or as more than one word.
            ({"TARNWICK_USER": "$(touch x) *", "TARNWICK_POOL": "*", "TARNWICK_THREADS": "-5"},
             ["-user", "$(touch x) *", "-pool", "*", "-threads", "-5"]),
        ]
        # Without a payout address or a pool the miner is not run: one line for the journal
        # naming what is missing, and a status that is not restarted.
        then = " in /etc/default/tarnwick: set %s there, then systemctl restart tarnwick\n"
        missing = [
            ({}, "TARNWICK_USER and TARNWICK_POOL (or TARNWICK_HTTP) are not set" +
             then % "the payout address and the pool"),
            ({"TARNWICK_USER": "", "TARNWICK_POOL": pool},
             "TARNWICK_USER is not set" + then % "the payout address"),
            ({"TARNWICK_HTTP": "http://p.example:8341"},
             "TARNWICK_USER is not set" + then % "the payout address"),
            ({"TARNWICK_USER": user}, "TARNWICK_POOL (or TARNWICK_HTTP) is not set" +
             then % "the pool"),
            ({"TARNWICK_USER": user, "TARNWICK_POOL": "", "TARNWICK_HTTP": ""},
             "TARNWICK_POOL (or TARNWICK_HTTP) is not set" + then % "the pool"),
        ]
        # The unit's command line, and the metrics drop-in's, which must say the same.
        for name, line in (("unit", None), ("drop-in", unitfile.dropin_exec_start())):
            filter_ = textfile if line else None
            for settings, want in cases:
                with self.subTest(line=name, settings=settings):
                    rc, out, err = self.run_unit(fake, settings, line, filter_)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(json.loads(out), want)
            for settings, said in missing:
                with self.subTest(line=name, settings=settings):
                    self.assertEqual(self.run_unit(fake, settings, line, filter_), (78, "", said))
        # Every setting the unit reads is in the shipped settings file.
        used = set(re.findall(r"\$\$\{?(TARNWICK_\w+)", unitfile.read_unit()))
        self.assertEqual(used, set(unitfile.default_settings()))

    def test_settings_file_examples_are_values_the_miner_takes(self):
        """Each example of the settings file, given to the real miner as the unit would give
        it, passes the miner's checks (which end a run at once with status 2); the miner then
        stops at the end of its input. The pool examples show a TLS endpoint and a list. Their
        hosts and ports become closed ports of 127.0.0.1, so that nothing else is reached."""
        options = {"TARNWICK_POOL": "-pool", "TARNWICK_HTTP": "-http", "TARNWICK_WORKER": "-worker",
                   "TARNWICK_THREADS": "-threads", "TARNWICK_TLS_FINGERPRINT": "-tls-fingerprint",
                   "TARNWICK_PROXY": "-proxy"}
        examples = []
        with open(unitfile.DEFAULTS) as f:
            for line in f:
                m = re.match(r"^#(TARNWICK_\w+)=(.+)$", line.strip())
                if m:
                    examples.append((m.group(1), m.group(2)))
        self.assertEqual(set(n for n, _ in examples), set(options))
        pools = [v for n, v in examples if n == "TARNWICK_POOL"]
        self.assertTrue(any(v.startswith("stratum+ssl://") for v in pools), pools)
        self.assertTrue(any("," in v for v in pools), pools)
        pin = dict(examples)["TARNWICK_TLS_FINGERPRINT"]
        for name, value in examples:
            with self.subTest(setting=name, value=value):
                local = re.sub(r"[\w-]+(\.[\w-]+)+:\d+", lambda _: closed_port(), value)
                self.assertNotIn("example", local)
                args = ["-user", "1S01abc", options[name], local]
                if name == "TARNWICK_POOL" and "ssl://" in value:
                    args += ["-tls-fingerprint", pin]
                if name == "TARNWICK_TLS_FINGERPRINT":
                    args += ["-pool", "stratum+ssl://127.0.0.1:1"]
                r = subprocess.run([MINER, "-threads", "1", *args], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (0, ""), r.stdout)
                self.assertIn("stopping: end of standard input", r.stdout)

    def test_permanent_failures_do_not_restart_for_ever(self):
        text = unitfile.read_unit()
        settings = service_settings(text)
        rc, _, err = self.run_unit(os.path.join(self.tmp(), "missing"),
                                   {"TARNWICK_USER": "a", "TARNWICK_POOL": "p.example:3341"})
        self.assertEqual(rc, 127, err)
        prevent = settings["RestartPreventExitStatus"].split()
        for status in ("2", "3", "78", "126", "127"):
            self.assertIn(status, prevent)
        self.assertEqual(settings["Restart"], "on-failure")
        # Whatever else keeps failing ends within a start limit.
        self.assertRegex(text, r"(?m)^StartLimitBurst=\d+$")
        self.assertRegex(text, r"(?m)^StartLimitIntervalSec=\S+$")

    def tmp(self):
        d = tempfile.mkdtemp(prefix="tarnwick-unit-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


def run_quiet(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


class ServiceFiles(unittest.TestCase):
    """The unit as installed under a prefix, the metrics drop-in, and the package's maintainer
    scripts (with stand-ins for systemd's tools)."""

    def tmp(self):
        d = tempfile.mkdtemp(prefix="tarnwick-service-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def test_install_names_the_prefix_it_was_installed_under(self):
        if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
            self.skipTest("no configured build in " + BUILD)
        for prefix, etc, unitdir in (("/opt/tw", "/opt/tw/etc", "/opt/tw/lib/systemd/system"),
                                     ("/usr", "/etc", "/lib/systemd/system")):
            with self.subTest(prefix=prefix):
                dest = self.tmp()
                r = run_quiet(["cmake", "--install", BUILD, "--prefix", prefix],
                              env=dict(os.environ, DESTDIR=dest))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(dest + unitdir + "/tarnwick.service") as f:
                    unit = f.read()
                settings = service_settings(unit)
                self.assertEqual(settings["EnvironmentFile"], etc + "/default/tarnwick")
                self.assertTrue(os.path.isfile(dest + settings["EnvironmentFile"]))
                miners = re.findall(r"exec (/\S+)", settings["ExecStart"])
                self.assertEqual(miners, [prefix + "/bin/tarnwick"])
                self.assertTrue(os.access(dest + miners[0], os.X_OK))
                self.assertIn("not set in %s/default/tarnwick:" % etc, settings["ExecStart"])
                with open(dest + prefix + "/share/doc/tarnwick/examples/metrics.conf") as f:
                    dropin = f.read()
                self.assertIn("exec %s/bin/tarnwick-textfile " % prefix, dropin)
                self.assertIn("exec %s/bin/tarnwick " % prefix, dropin)
                self.assertNotIn("/usr/bin/" if prefix != "/usr" else "/usr/local", unit + dropin)

                # A second install keeps the administrator's settings.
                with open(dest + settings["EnvironmentFile"], "a") as f:
                    f.write("TARNWICK_USER=mine\n")
                r = run_quiet(["cmake", "--install", BUILD, "--prefix", prefix],
                              env=dict(os.environ, DESTDIR=dest))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(dest + settings["EnvironmentFile"]) as f:
                    self.assertTrue(f.read().endswith("TARNWICK_USER=mine\n"))

    def test_metrics_dropin_passes_systemd_checks(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        with open(unitfile.DROPIN) as f:
            dropin = f.read()
        # Without its empty ExecStart= the drop-in would add a second command line, which
        # systemd refuses: that also shows that verify reads the drop-in at all.
        broken = re.sub(r"(?m)^ExecStart=\n", "", dropin)
        self.assertNotEqual(broken, dropin)
        for text, ok in ((dropin, True), (broken, False)):
            with self.subTest(ok=ok):
                d = self.tmp()
                shutil.copy(UNIT, d)
                os.mkdir(os.path.join(d, "tarnwick.service.d"))
                with open(os.path.join(d, "tarnwick.service.d", "metrics.conf"), "w") as f:
                    f.write(text)
                r = run_quiet(["systemd-analyze", "verify", "--man=no",
                               os.path.join(d, "tarnwick.service")],
                              env=dict(os.environ, SYSTEMD_UNIT_PATH=d + ":"))
                if ok:
                    self.assertEqual((r.returncode, r.stderr.strip()), (0, ""))
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("more than one ExecStart", r.stderr)

    def run_maintainer_script(self, name, args, lines, systemd, was_enabled=False):
        """Runs cmake/deb/NAME with stand-ins that log each call, on a settings file as shipped
        with `lines` added; gives (calls, stdout)."""
        d = self.tmp()
        settings = os.path.join(d, "default-tarnwick")
        shutil.copy(unitfile.DEFAULTS, settings)
        with open(settings, "a") as f:
            f.write(lines)
        run_dir = os.path.join(d, "run-systemd-system")
        if systemd:
            os.mkdir(run_dir)
        with open(os.path.join(ROOT, "cmake", "deb", name)) as f:
            script = f.read()
        script = script.replace("/etc/default/tarnwick", settings)
        script = script.replace("/run/systemd/system", run_dir)
        log = os.path.join(d, "calls")
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
            path = os.path.join(d, tool)
            with open(path, "w") as f:
                # debian-installed and was-enabled answer from the test's case.
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\n'
                        'case "$*" in *debian-installed*|*was-enabled*) exit %d;; esac\n'
                        % (tool, log, 0 if was_enabled else 1))
            os.chmod(path, 0o755)
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(script)
        env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}
        env["PATH"] = d + ":" + env["PATH"]
        r = run_quiet(["sh", path] + args, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = r.stdout.replace(settings, "/etc/default/tarnwick")
        if not os.path.exists(log):
            return [], out
        with open(log) as f:
            return f.read().splitlines(), out

    def test_maintainer_scripts(self):
        unit = " tarnwick.service"
        helper, invoke = "deb-systemd-helper ", "deb-systemd-invoke "
        reload = "systemctl --system daemon-reload"
        fresh = [helper + "debian-installed" + unit, helper + "update-state" + unit]
        note = ("tarnwick: set TARNWICK_USER and TARNWICK_POOL (or TARNWICK_HTTP) in "
                "/etc/default/tarnwick, then run: systemctl enable --now tarnwick\n")
        user, pool, http = "TARNWICK_USER=1S01abc\n", 'TARNWICK_POOL="p:3341"\n', \
            "TARNWICK_HTTP=http://p:8341\n"
        upgraded = [helper + "debian-installed" + unit, helper + "unmask" + unit,
                    helper + "--quiet was-enabled" + unit, helper + "enable" + unit,
                    helper + "update-state" + unit, reload, invoke + "try-restart" + unit]
        cases = [
            # (script, arguments, settings added, systemd runs, was enabled, calls, note shown)
            ("postinst", ["configure"], "", True, False, fresh + [reload], True),
            ("postinst", ["configure"], 'TARNWICK_USER=""\n' + pool, True, False,
             fresh + [reload], True),
            # A payout address alone does not make a service that mines.
            ("postinst", ["configure"], user, True, False, fresh + [reload], True),
            ("postinst", ["configure"], 'TARNWICK_USER="1S01abc"\n' + pool, True, False,
             fresh + [reload, invoke + "start" + unit], False),
            ("postinst", ["configure"], user + http, True, False,
             fresh + [reload, invoke + "start" + unit], False),
            ("postinst", ["configure"], user + pool, False, False, fresh, False),
            ("postinst", ["configure", "0.2.0"], user + pool, True, True, upgraded, False),
            # Configured before a pool was required: restarted (it then stops and says why),
            # and the upgrade says what to set.
            ("postinst", ["configure", "0.2.0"], user, True, True, upgraded, True),
            ("postinst", ["configure", "0.2.0"], "", False, False, fresh, False),
            ("prerm", ["remove"], "", True, False, [invoke + "stop" + unit], False),
            ("prerm", ["remove"], "", False, False, [], False),
            ("prerm", ["upgrade", "0.3.1"], "", True, False, [], False),
            ("postrm", ["remove"], "", True, False, [reload, helper + "mask" + unit], False),
            ("postrm", ["remove"], "", False, False, [helper + "mask" + unit], False),
            ("postrm", ["purge"], "", False, False,
             [helper + "purge" + unit, helper + "unmask" + unit], False),
            ("postrm", ["upgrade", "0.3.1"], "", True, False, [], False),
        ]
        for name, args, lines, systemd, enabled, want, noted in cases:
            with self.subTest(script=name, args=args, settings=lines, systemd=systemd):
                calls, out = self.run_maintainer_script(name, args, lines, systemd, enabled)
                self.assertEqual(calls, want)
                self.assertEqual(out, note if noted else "")


class InstallDeps(unittest.TestCase):
    """scripts/install-deps.sh starts no service: while it installs, a policy-rc.d of its own
    denies every start, unless the system has one already. apt-get, dpkg-query and sudo are
    stand-ins here, and the policy file's path points into a scratch directory."""

    def run_script(self, existing_policy):
        d = tempfile.mkdtemp(prefix="tarnwick-deps-")
        self.addCleanup(shutil.rmtree, d, True)
        policy = os.path.join(d, "policy-rc.d")
        if existing_policy is not None:
            with open(policy, "w") as f:
                f.write(existing_policy)
            os.chmod(policy, 0o755)
        with open(os.path.join(ROOT, "scripts", "install-deps.sh")) as f:
            script = f.read()
        self.assertEqual(script.count("/usr/sbin/policy-rc.d"), 1)
        with open(os.path.join(d, "install-deps.sh"), "w") as f:
            f.write(script.replace("/usr/sbin/policy-rc.d", policy))
        fakes = {
            "dpkg-query": "exit 1\n",  # nothing is installed
            "sudo": 'exec "$@"\n',
            # What a maintainer script's invoke-rc.d would be told during the install.
            "apt-get": 'case " $* " in *" install "*)\n'
                       '  [ -x "%s" ] && "%s"; echo "policy $?" >>"%s/log";; esac\n'
                       % (policy, policy, d),
        }
        for name, body in fakes.items():
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        r = subprocess.run(["bash", os.path.join(d, "install-deps.sh")], capture_output=True,
                           text=True, timeout=60,
                           env=dict(os.environ, PATH=d + ":" + os.environ["PATH"]))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(d, "log")) as f:
            during = f.read()
        if not os.path.exists(policy):
            return during, None
        with open(policy) as f:
            return during, f.read()

    def test_no_service_starts_while_the_dependencies_install(self):
        # 101: the action is forbidden. A policy of the system's own is kept as it was, even
        # one that allows starts.
        for existing, want in ((None, 101), ("#!/bin/sh\nexit 101\n", 101),
                               ("#!/bin/sh\nexit 0\n", 0)):
            with self.subTest(existing=existing):
                during, after = self.run_script(existing)
                self.assertEqual(during, "policy %d\n" % want)
                self.assertEqual(after, existing)


def readme_sessions():
    """The README's shell sessions with the test pool: each indented block that starts one
    after a "$" prompt, as its lines without the indent."""
    with open(README) as f:
        text = f.read()
    sessions = []
    for block in re.findall(r"(?m)(?:^    .*\n)+", text):
        lines = [l[4:] for l in block.splitlines()]
        if any(l.startswith("$ tarnwick-testpool ") for l in lines):
            sessions.append(lines)
    return sessions


def shown_pattern(line):
    """A regular expression for a line of output a document shows: "..." stands for any text,
    and each number or fingerprint for any other."""
    out = []
    for part in re.split(r"(\.\.\.|(?:[0-9A-F]{2}:)+[0-9A-F]{2}|\d+)", line):
        if part == "...":
            out.append(".*")
        elif re.fullmatch(r"(?:[0-9A-F]{2}:)+[0-9A-F]{2}", part):
            out.append("[0-9A-F:]+")
        elif part.isdigit():
            out.append(r"\d+")
        else:
            out.append(re.escape(part))
    return "".join(out)


class Documents(unittest.TestCase):
    def test_manual_pages_render_without_warnings(self):
        if subprocess.run(["sh", "-c", "command -v man"], capture_output=True).returncode:
            self.skipTest("man is not installed")
        for page in MAN_PAGES:
            with self.subTest(page=os.path.basename(page)):
                r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                                   env=dict(os.environ, MANWIDTH="80"), timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr.decode(), "")
                self.assertIn(b"EXIT STATUS", r.stdout)

    def test_documents_name_every_option_the_program_lists(self):
        r = subprocess.run([MINER, "-h"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        # A yes-or-no option has no type word.
        listed = re.findall(r"^  -([\w-]+)(?: int| string)?$", r.stderr.decode(), re.M)
        self.assertEqual(len(listed), 9, r.stderr)
        with open(MAN_PAGE) as f:
            page = f.read()
        with open(README) as f:
            readme = f.read()
        for name in listed:
            self.assertRegex(page, r"\.BI? \\-%s\b" % name.replace("-", r"\\-"),
                             "manual page lacks -" + name)
            self.assertRegex(readme, r"(?m)^ {6}-%s(?: int| string)?$" % name,
                             "README's listing lacks -" + name)

    def test_readme_test_pool_sessions_run_as_written(self):
        """The README's sessions with the test pool (the guided one, TLS pinning and fail-over)
        typed into a shell as they stand, on free ports in place of the ones written: the
        programs by name on PATH, `stop` typed to each miner once its pool has accepted one of
        its shares, and every line of output shown there seen in that order ("..." for any
        text, any number for a number). No pool line reaches the terminal."""
        if not os.access(TESTPOOL, os.X_OK):
            self.skipTest("tarnwick-testpool is not built in " + BUILD)
        sessions = readme_sessions()
        self.assertEqual(len(sessions), 3, sessions)
        for session in sessions:
            with self.subTest(session=session[0]):
                self.run_session(session)

    def run_session(self, lines):
        d = tempfile.mkdtemp(prefix="tarnwick-readme-")
        self.addCleanup(shutil.rmtree, d, True)
        written = sorted(set(re.findall(r"\b(?:3341|3342|8341|8342|5555)\b", "\n".join(lines))))
        ports = {p: closed_port().rsplit(":", 1)[1] for p in written}
        lines = [re.sub(r"\b(?:3341|3342|8341|8342|5555)\b", lambda m: ports[m.group(0)], l)
                 for l in lines]
        path = os.pathsep.join([os.path.dirname(MINER), os.path.dirname(TESTPOOL),
                                os.environ["PATH"]])
        shell = subprocess.Popen(["bash"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, cwd=d, start_new_session=True,
                                 env=dict(os.environ, PATH=path))
        self.addCleanup(UnitCommandLine._stop, shell, True)  # with the pools it left running
        self.addCleanup(shell.stdin.close)
        out = Lines(shell.stdout)
        seen = [0]  # output lines matched so far

        def type_(text):
            shell.stdin.write(text.encode() + b"\n")
            shell.stdin.flush()

        def expect(pattern, timeout=150):
            def at():
                got = out.snapshot()
                for k in range(seen[0], len(got)):
                    if re.fullmatch(pattern, got[k]):
                        return k
                return None
            self.assertTrue(wait_until(lambda: at() is not None, timeout),
                            (pattern, out.snapshot()[seen[0]:][-20:]))
            seen[0] = at() + 1

        def accepted():
            n = 0
            for name in os.listdir(d):
                if name.endswith(".log"):
                    with open(os.path.join(d, name), errors="replace") as f:
                        n += sum(1 for l in f if l.startswith("share accepted"))
            return n

        i, n = 0, 0
        while i < len(lines):
            command, i = lines[i][2:], i + 1
            shown = []
            while i < len(lines) and not lines[i].startswith("$ "):
                shown.append(lines[i])
                i += 1
            miner = command.split()[0] == "tarnwick"
            before, start = accepted(), len(out.snapshot())
            type_(command)
            if miner and "stop" not in shown:
                shown.append("stop")
            for line in shown:
                if line == "...":
                    continue
                if line == "stop":
                    self.assertTrue(wait_until(lambda: accepted() > before, 150), out.snapshot())
                    type_("stop")
                    continue
                expect(shown_pattern(line))
            if miner:
                # Its exit line: it reads no more input, which is the shell's again.
                self.assertTrue(wait_until(lambda: any(
                    " exit: accepted=" in l for l in out.snapshot()[start:]), 30), out.snapshot())
            n += 1
            type_("echo __done_%d__" % n)
            expect("__done_%d__" % n)
        type_("exit")
        self.assertEqual(shell.wait(timeout=30), 0)
        self.assertFalse([l for l in out.snapshot() if l.startswith(("share accepted", "login "))])

    def test_testpool_page_names_every_option_the_testpool_lists(self):
        if not os.access(TESTPOOL, os.X_OK):
            self.skipTest("tarnwick-testpool is not built in " + BUILD)
        r = subprocess.run([TESTPOOL, "--help"], capture_output=True, timeout=30)
        listed = set(re.findall(r"^\s+--([\w-]+)", r.stdout.decode(), re.M)) - {"help"}
        self.assertGreaterEqual(len(listed), 7, r.stdout)
        with open(MAN_PAGES[1]) as f:
            page = f.read()
        for name in listed:
            pattern = r"\.BI? \\-\\-%s\b" % name.replace("-", r"\\-")
            self.assertTrue(re.search(pattern, page), "manual page lacks --" + name)

    def test_unit_passes_systemd_checks(self):
        if subprocess.run(["sh", "-c", "command -v systemd-analyze"],
                          capture_output=True).returncode:
            self.skipTest("systemd-analyze is not installed")
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", UNIT], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode().strip(), "")


    def test_unit_sandbox_rates_at_most_2(self):
        if subprocess.run(["sh", "-c", "command -v systemd-analyze"],
                          capture_output=True).returncode:
            self.skipTest("systemd-analyze is not installed")
        r = subprocess.run(["systemd-analyze", "security", "--offline=true", UNIT],
                           capture_output=True, timeout=60)
        m = re.search(rb"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, r.stdout.decode())


if __name__ == "__main__":
    unittest.main()
