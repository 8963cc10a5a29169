"""The systemd unit, its settings file and its metrics drop-in, read as systemd reads them, so
that tests can run their command lines as systemd would run them (with the installed paths
replaced)."""

import os
import re
import shlex

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
UNIT = os.path.join(ROOT, "contrib", "systemd", "tarnwick.service")
DEFAULTS = os.path.join(ROOT, "contrib", "systemd", "tarnwick.default")
DROPIN = os.path.join(ROOT, "contrib", "systemd", "metrics.conf")
TMPFILES = os.path.join(ROOT, "contrib", "systemd", "tarnwick-metrics.tmpfiles")
INSTALLED_MINER = "/usr/bin/tarnwick"
INSTALLED_TEXTFILE = "/usr/bin/tarnwick-textfile"


def service_lines(text):
    """The [Service] section of a unit or drop-in as (key, value) pairs in their order."""
    pairs, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            pairs.append((key.strip(), value.strip()))
    return pairs


def service_settings(text):
    """The [Service] section of a unit as a dict of key -> value (the last one wins)."""
    return dict(service_lines(text))


def read_unit():
    with open(UNIT) as f:
        return f.read()


def dropin_exec_start():
    """The command line of the unit with the metrics drop-in: the drop-in must first reset
    the unit's ExecStart with an empty one, and then give exactly one."""
    with open(DROPIN) as f:
        starts = [v for k, v in service_lines(f.read()) if k == "ExecStart"]
    assert len(starts) == 2 and starts[0] == "" and starts[1], starts
    return starts[1]


def default_settings():
    """Every TARNWICK_* name the settings file mentions (set or commented out) -> its value
    there, "" for a commented one."""
    names = {}
    with open(DEFAULTS) as f:
        for line in f:
            m = re.match(r"^#?(TARNWICK_\w+)=(.*)$", line.strip())
            if m:
                names[m.group(1)] = "" if line.startswith("#") else m.group(2)
    return names


def command(exec_start, replacements):
    """The argv systemd runs for an ExecStart value, with installed paths replaced.

    The line must use no systemd specifier (%) and no systemd variable: every "$" is the
    escaped "$$" that systemd passes on as one "$" to the shell."""
    assert "%" not in exec_start, exec_start
    assert re.search(r"(?<!\$)\$(?!\$)", exec_start.replace("$$", "")) is None, exec_start
    argv = shlex.split(exec_start.lstrip("-@:+!").replace("$$", "$"))
    script = argv[-1]
    for installed, path in replacements.items():
        whole = re.compile(re.escape(installed) + r"(?![\w-])")  # not a prefix of a longer name
        assert len(whole.findall(script)) == 1, (installed, script)
        script = whole.sub(lambda _: shlex.quote(path), script)
    argv[-1] = script
    return argv


def environment(settings):
    """The process environment with the settings file's variables replaced by `settings`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(settings)
    return env
