"""Telling the operator, end to end: the built daemon with metrics_file and on_event against the fake host,
in a network namespace of the test's own where 10.99.0.2 answers ping while it is an address of the
namespace and is silent while it is not, ten times faster than real time (tests/faketime.py). The metrics
file is checked by Prometheus's own promtool; the hooks are real programs."""
import pathlib
import re
import shutil
import subprocess
import threading
import time

import pytest

from conftest import yaml_config
from fakehost.harness import Daemon, clean_env

ADDR = "10.99.0.2"
PERIOD = 60
# Real seconds for start-up, and for a cycle's end after its tick (room for a slow, sanitized build).
STARTUP_TIMEOUT = 20
SLACK = 30
ANSWER = f"ip addr add {ADDR}/24 dev v1"
SILENCE = f"ip addr del {ADDR}/24 dev v1"


def sh(ns, command):
    subprocess.run([*ns.prefix, "/bin/sh", "-c", command], check=True, capture_output=True)


def start(vmkeeper_bin, workdir, fakehost, ns, fast, vms, settings, scenario=None):
    host = fakehost(dict({"users": {"root": "pw"}, "vms": vms}, **(scenario or {})), https_port=443,
                    wrap=ns.prefix)
    workdir.config(yaml_config([(vm["name"], ADDR) for vm in vms]) + settings)
    return host, Daemon(vmkeeper_bin, workdir, fast.env(clean_env({"SSL_CERT_FILE": host.ca_file})), ns.prefix)


class Snapshots:
    """Reads a file over and over in a thread of its own; keeps each content it saw, in order."""

    def __init__(self, path):
        self.path, self.seen, self.reads = path, [], 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                text = self.path.read_text()
            except FileNotFoundError:
                text = None
            if text is not None:
                self.reads += 1
                if not self.seen or self.seen[-1] != text:
                    self.seen.append(text)
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()


def value(text, sample):
    """The value of the sample line that starts with `sample` followed by a blank."""
    for line in text.splitlines():
        if line.startswith(sample + " "):
            return line.split(" ")[-1]
    return None


@pytest.mark.skipif(shutil.which("promtool") is None, reason="needs promtool (package prometheus)")
def test_metrics_follow_a_machine_that_answers_hangs_is_reset_and_answers(vmkeeper_bin, workdir, fakehost,
                                                                          pingnet, speedup, tmp_path):
    fast = speedup()
    metrics = tmp_path / "metrics"
    metrics.mkdir()
    prom = metrics / "vmkeeper.prom"
    sh(pingnet, ANSWER)
    # The reset brings the guest back; the hook that would tell of it cannot be run.
    host, daemon = start(vmkeeper_bin, workdir, fakehost, pingnet, fast, [{"id": "7", "name": "db"}],
                         f"metrics_file: {prom}\non_event: [/nonexistent/tell]\n", {"reset_hook": ANSWER})
    snaps = Snapshots(prom)
    try:
        with daemon as d:
            def cycles():
                return d.stdout.decode().count("in ping tick\n")
            assert d.wait_until(lambda: cycles() == 1 and d.stdout.endswith(f"finished ping to {ADDR}\n".encode()),
                                fast.real(PERIOD) + STARTUP_TIMEOUT + SLACK), (d.stdout, d.stderr)
            sh(pingnet, SILENCE)
            # Cycles 2 to 4 are silent, the fourth resets; cycle 5 finds it answering again.
            assert d.wait_until(lambda: cycles() == 5 and d.stdout.endswith(f"finished ping to {ADDR}\n".encode()),
                                fast.real(4 * PERIOD) + 2 * SLACK), (d.stdout, d.stderr)
            # Its metrics file follows the cycle's lines.
            end = time.monotonic() + 10
            while value(snaps.seen[-1], "vmkeeper_cycles_total") != "5" and time.monotonic() < end:
                time.sleep(0.05)
            err = d.stderr.decode()
    finally:
        snaps.stop()
    assert err == ("on_event: cannot run /nonexistent/tell: no such file or directory\n" * 2)
    labels = f'{{name="db",addr="{ADDR}"}}'
    road = []
    for text in snaps.seen:
        # Each version whole, as the collector would read it, and good by Prometheus's own checker.
        assert text.endswith("\n") and "# TYPE vmkeeper_last_reset_timestamp_seconds gauge\n" in text, text
        r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr + text
        road.append((value(text, "vmkeeper_cycles_total"), value(text, "vmkeeper_machine_up" + labels),
                     value(text, "vmkeeper_machine_lives" + labels),
                     value(text, f'vmkeeper_resets_total{{name="db",addr="{ADDR}",result="made"}}'),
                     value(text, "vmkeeper_last_reset_timestamp_seconds" + labels) is not None))
    # Once after start-up, then after each cycle; the timestamps change at every write.
    assert road == [("0", "0", "3", "0", False), ("1", "1", "3", "0", False), ("2", "0", "2", "0", False),
                    ("3", "0", "1", "0", False), ("4", "0", "0", "1", True), ("5", "1", "3", "1", True)], road
    assert snaps.reads > 100
    # Replaced by a rename: nothing else is left in the directory.
    assert [p.name for p in metrics.iterdir()] == ["vmkeeper.prom"]
    assert oct(prom.stat().st_mode & 0o777) == "0o644"


def test_hook_runs_on_each_event_with_its_environment(vmkeeper_bin, workdir, fakehost, pingnet, speedup,
                                                      tmp_path):
    fast = speedup()
    told = tmp_path / "told"
    told.mkdir()
    hook = f"env | grep ^VMKEEPER_ | sort > {told}/$VMKEEPER_CYCLE-$VMKEEPER_EVENT"
    host, daemon = start(vmkeeper_bin, workdir, fakehost, pingnet, fast, [{"id": "7", "name": "db"}],
                         f"reset_limit: 1\njournal: true\non_event: [/bin/sh, -c, '{hook}']\n")
    with daemon as d:
        # Cycle 3 resets, 4 is past the limit: held; then the guest answers in cycle 5.
        assert d.wait_until(lambda: (told / "4-reset-held").exists(), fast.real(4 * PERIOD) + STARTUP_TIMEOUT + SLACK), \
            (d.stdout, d.stderr)
        sh(pingnet, ANSWER)
        assert d.wait_until(lambda: any(told.glob("*-answered-again")), fast.real(2 * PERIOD) + SLACK), \
            (d.stdout, d.stderr)
        time.sleep(0.5)
        err = d.stderr.decode()
    # Run by hand, journal: true says once that it keeps to the streams.
    no_journal, limit_line, rest = err.split("\n", 2)
    assert no_journal == "journal: standard error is not the journal, messages go to standard output and standard error"
    assert re.fullmatch(rf"reset limit reached for vm {re.escape(ADDR)}\(db\): 1 resets within 1h, next reset "
                        r"allowed in 5\dm(\d+s)?(\d+ms)?", limit_line), limit_line
    assert rest == ""
    assert d.stdout.decode().startswith(f"watching virtual machine: addr={ADDR}, name=db\nin ping tick\n")
    files = sorted(p.name for p in told.iterdir())
    assert files == ["3-reset-made", "4-reset-held", "5-answered-again"], files
    common = f"VMKEEPER_VM_ADDR={ADDR}\nVMKEEPER_VM_NAME=db\n"
    assert (told / "3-reset-made").read_text() == (
        f"VMKEEPER_CYCLE=3\nVMKEEPER_EVENT=reset-made\nVMKEEPER_TEXT=restarting vm {ADDR}(db)\n" + common)
    assert (told / "4-reset-held").read_text() == (
        f"VMKEEPER_CYCLE=4\nVMKEEPER_EVENT=reset-held\nVMKEEPER_TEXT={limit_line}\n" + common)
    assert (told / "5-answered-again").read_text() == (
        f"VMKEEPER_CYCLE=5\nVMKEEPER_EVENT=answered-again\nVMKEEPER_TEXT=finished ping to {ADDR}\n" + common)


def hook_processes(marker):
    """The processes whose command line holds `marker`."""
    found = 0
    for p in pathlib.Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                if marker.encode() in (p / "cmdline").read_bytes():
                    found += 1
            except OSError:
                pass
    return found


def test_hanging_hooks_are_killed_at_30_s_a_flood_runs_four_and_the_cycles_keep_their_time(
        vmkeeper_bin, workdir, fakehost, pingnet, speedup, tmp_path):
    fast = speedup()
    started = tmp_path / "started"
    marker = f"vk-hang-{tmp_path.name}"
    # Each hook notes its start and then hangs, in a process whose command line names this test.
    hook = f"echo $VMKEEPER_VM_NAME >> {started}; exec -a {marker} sleep 1000"
    vms = [{"id": str(i), "name": f"m{i}"} for i in range(1, 7)]
    # The cycle's resets are awaited together: tasks that end as a host's do, in (real) time.
    host, daemon = start(vmkeeper_bin, workdir, fakehost, pingnet, fast, vms,
                         f"parallel_ping: true\non_event: [/bin/bash, -c, '{hook}']\n",
                         {"task": {"seconds": 0.1, "then": "success"}})
    dropped = "on_event: 4 hooks still running, reset-made of vm m{} not told\n"
    killed = "on_event: /bin/bash still running after 30 s on reset-made of vm m{}, killed\n"
    most = 0
    with daemon as d:
        # Cycles 3 and 4 each reset all six: four hooks start, two events are dropped; each hook is
        # killed 30 s after its start, before the next cycle's resets.
        def resets():
            return host.ops().count("ResetVM_Task")
        end = time.monotonic() + fast.real(5 * PERIOD) + STARTUP_TIMEOUT + 2 * SLACK
        while resets() < 12 and time.monotonic() < end:
            most = max(most, hook_processes(marker))
            time.sleep(0.05)
        assert d.wait_until(lambda: d.stderr.decode().count("killed\n") == 8, fast.real(PERIOD) + SLACK), \
            (d.stdout, d.stderr)
        most = max(most, hook_processes(marker))
        err = d.stderr.decode()
    # In each cycle: the two events past the four dropped, then the four killed (in the order their ends
    # were seen), all before the next cycle's resets.
    lines = err.splitlines(keepends=True)
    one_cycle = [dropped.format(5), dropped.format(6)] + sorted(killed.format(i) for i in range(1, 5))
    assert lines[:2] + sorted(lines[2:6]) + lines[6:8] + sorted(lines[8:]) == one_cycle * 2, err
    assert sorted(started.read_text().split()) == ["m1", "m1", "m2", "m2", "m3", "m3", "m4", "m4"]
    assert most <= 4
    assert hook_processes(marker) == 0
    # The cycles keep their minute: the first reset of cycle 4 comes one period after cycle 3's.
    times = [r["time"] for r in host.requests() if r["op"] == "ResetVM_Task"]
    assert abs(fast.fake(times[6] - times[0]) - PERIOD) < 5, [fast.fake(t - times[0]) for t in times]


@pytest.mark.skipif(shutil.which("curl") is None, reason="needs curl")
def test_example_webhook_hook_posts_the_event_as_json(tmp_path):
    import http.server
    import json
    bodies = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            bodies.append((self.headers["Content-Type"],
                           self.rfile.read(int(self.headers["Content-Length"])).decode()))
            self.send_response(500 if len(bodies) > 1 else 204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    hook = pathlib.Path(__file__).resolve().parent.parent / "packaging/examples/vmkeeper-webhook"
    url = f"http://127.0.0.1:{server.server_port}/vmkeeper"
    env = {"PATH": "/usr/bin:/bin", "VMKEEPER_EVENT": "reset-failed", "VMKEEPER_VM_NAME": 'd"b\\',
           "VMKEEPER_VM_ADDR": "10.0.0.5", "VMKEEPER_TEXT": "restart vm failed: a\x1bb", "VMKEEPER_CYCLE": "4"}
    try:
        ok = subprocess.run([str(hook), url], env=env, capture_output=True, text=True, timeout=30)
        refused = subprocess.run([str(hook), url], env=env, capture_output=True, text=True, timeout=30)
    finally:
        server.shutdown()
    assert ok.returncode == 0, ok.stderr
    content_type, body = bodies[0]
    assert content_type == "application/json"
    # Quotes and backslashes escaped, control characters dropped: valid JSON whatever the texts hold.
    assert json.loads(body) == {"event": "reset-failed", "name": 'd"b\\', "addr": "10.0.0.5",
                                "text": "restart vm failed: ab", "cycle": "4", "screenshot": ""}
    # A refusal is an exit status and a first line that the daemon logs.
    assert refused.returncode == 22
    assert refused.stderr.startswith("curl: (22) The requested URL returned error: 500")
