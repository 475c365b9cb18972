"""The Debian package under a real systemd: a Debian tree made once with debootstrap, the package installed
into it, booted with systemd-nspawn in a network namespace of the test's own (with the fake host beside
it), and the service started with systemctl. Type=notify makes `systemctl start` return only once the
watch list is out and fail when start-up fails or hangs; the daemon's keep-alives reach the watchdog,
which kills a daemon that stops notifying.

Needs root, systemd-nspawn (systemd-container), debootstrap and the Debian registry; skipped otherwise,
and for sanitizer builds, whose package depends on the sanitizer runtimes. The container, the namespace
and the container's cgroups are removed however the test ends."""
import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

import netns
from conftest import build_dir
from fakehost.harness import FakeHost

# The tree is of the machine's own release, so that the package built here finds its libraries there.
DEFAULT_SUITE, DEFAULT_MIRROR = "bookworm", "http://deb.debian.org/debian"
# The daemon's libraries come with the tree, so the package installs without the registry.
INCLUDE = "systemd,systemd-sysv,dbus,adduser,libcurl4,libxml2,libyaml-0-2,libsystemd0,ca-certificates"
# Seconds for debootstrap, for the container to boot or power off, and for one systemctl call.
DEBOOTSTRAP_TIMEOUT, BOOT_TIMEOUT, CALL_TIMEOUT = 600, 30, 60
# Seconds from start-up to the end of the first cycle: a minute to the tick, one ping of a few
# seconds, and room for a slow machine.
FIRST_CYCLE = 60 + 30
CONFIG = 'user: "root"\npassword: "{password}"\nwatch:\n  - name: lo\n    addr: 127.0.0.1\n'
DROP_INS = pathlib.Path("etc/systemd/system/vmkeeper.service.d")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root for debootstrap, network namespaces and systemd-nspawn"
    for tool in ("systemd-nspawn", "debootstrap", "nsenter", "cpack"):
        if shutil.which(tool) is None:
            return f"needs {tool} (scripts/install-deps installs it)"
    cache = build_dir() / "CMakeCache.txt"
    if cache.exists() and "VMKEEPER_SANITIZE:BOOL=ON" in cache.read_text():
        return "a sanitizer build's package needs the sanitizer runtimes"
    return netns.skip_reason()


pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")


def run(*argv, timeout=CALL_TIMEOUT, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


def release_and_mirror():
    """The machine's Debian release (os-release) and the mirror its apt sources use for it."""
    suite = DEFAULT_SUITE
    with contextlib.suppress(OSError):
        for line in pathlib.Path("/etc/os-release").read_text().splitlines():
            if line.startswith("VERSION_CODENAME=") and line.split("=", 1)[1].strip('"'):
                suite = line.split("=", 1)[1].strip('"')
    sources = pathlib.Path("/etc/apt/sources.list.d")
    for f in sorted(sources.glob("*.sources")) if sources.is_dir() else []:
        with contextlib.suppress(OSError):
            for stanza in f.read_text().split("\n\n"):
                fields = dict(line.split(":", 1) for line in stanza.splitlines()
                              if ":" in line and not line.startswith("#"))
                if suite in fields.get("Suites", "").split() and fields.get("URIs", "").strip():
                    return suite, fields["URIs"].split()[0]
    with contextlib.suppress(OSError):
        for line in pathlib.Path("/etc/apt/sources.list").read_text().splitlines():
            m = re.match(r"deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
            if m and m.group(2) == suite:
                return suite, m.group(1)
    return suite, DEFAULT_MIRROR


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A minimal Debian tree with systemd, made once per run."""
    root = tmp_path_factory.mktemp("debian") / "root"
    suite, mirror = release_and_mirror()
    r = run("debootstrap", "--variant=minbase", f"--include={INCLUDE}", suite, str(root), mirror,
            timeout=DEBOOTSTRAP_TIMEOUT)
    if r.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        pytest.skip("debootstrap failed (is the Debian registry reachable?): " + r.stdout[-500:])
    yield root
    shutil.rmtree(root, ignore_errors=True)


CGROUP_PREFIX = "vkt-nspawn-"
PR_SET_PDEATHSIG = 1


def remove_cgroup(top):
    """Kills what is left in the cgroup tree `top` and removes it, deepest first."""
    dirs = sorted((p for p in top.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)) + [top]
    for d in dirs:
        with contextlib.suppress(OSError, ValueError):
            for pid in (d / "cgroup.procs").read_text().split():
                os.kill(int(pid), signal.SIGKILL)
    for d in dirs:
        for _ in range(50):
            try:
                d.rmdir()
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)  # its last processes are still going


def sweep_stale_cgroups(hierarchies):
    """Removes the container cgroups of earlier test processes that no longer run."""
    for h in hierarchies:
        for top in h.glob(CGROUP_PREFIX + "*"):
            pid = top.name[len(CGROUP_PREFIX):]
            if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
                remove_cgroup(top)


def _terminate_with_parent():
    # systemd-nspawn powers the container off on SIGTERM; a later run sweeps what is left.
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Container:
    """A copy of `tree` booted by systemd-nspawn in network namespace `ns`. Its cgroups live below one
    of its own in each hierarchy, so that containers of parallel runs never meet and all of it goes."""

    def __init__(self, tree, work, ns):
        self.root = work / "root"
        run("cp", "-a", str(tree), str(self.root), timeout=DEBOOTSTRAP_TIMEOUT)
        self.ns = ns
        hierarchies = [pathlib.Path("/sys/fs/cgroup", h) for h in ("unified", "systemd")]
        hierarchies = [h for h in hierarchies if h.is_dir()]
        sweep_stale_cgroups(hierarchies)
        self.cgroups = [h / f"{CGROUP_PREFIX}{os.getpid()}" for h in hierarchies]
        self.console = open(work / "console.log", "wb")
        self.proc = None
        self.pid1 = None

    def boot(self):
        join = "".join(f'mkdir -p {c} && echo $$ > {c}/cgroup.procs && ' for c in self.cgroups)
        script = (f"{join}exec systemd-nspawn --boot -D {self.root} --register=no --keep-unit "
                  f"--console=read-only --network-namespace-path=/run/netns/{self.ns.name}")
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        self.proc = subprocess.Popen(["/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                                     stdout=self.console, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True, preexec_fn=_terminate_with_parent)
        end = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < end and self.proc.poll() is None:
            self.pid1 = self.pid1 or self._find_pid1()
            if self.pid1 and os.path.exists(f"/proc/{self.pid1}/root/run/systemd/private"):
                break
            time.sleep(0.05)
        assert self.pid1, "the container did not boot: " + (self.root.parent / "console.log").read_text()
        state = self.run("systemctl", "is-system-running", "--wait").stdout.strip()
        assert state in ("running", "degraded"), state

    def _find_pid1(self):
        # The container's PID 1 is the child of systemd-nspawn that runs systemd.
        try:
            children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text()
        except OSError:
            return None
        for pid in children.split():
            try:
                if os.readlink(f"/proc/{pid}/exe").endswith("/systemd"):
                    return int(pid)
            except OSError:
                pass
        return None

    def run(self, *argv):
        return run("nsenter", "-t", str(self.pid1), "-a", *argv)

    def show(self, *props):
        out = self.run("systemctl", "show", "-p", ",".join(props), "vmkeeper").stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def drop_in(self, name, text):
        d = self.root / DROP_INS
        d.mkdir(parents=True, exist_ok=True)
        (d / name).write_text("[Service]\n" + text)
        self.run("systemctl", "daemon-reload")

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            if self.pid1:
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.run("systemctl", "poweroff")
            try:
                self.proc.wait(BOOT_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.console.close()
        for c in self.cgroups:
            if c.exists():
                remove_cgroup(c)
        shutil.rmtree(self.root, ignore_errors=True)


def cycled(c):
    """Whether the container's daemon has ended its first cycle (its status line tells)."""
    return c.show("StatusText")["StatusText"].startswith("cycle 1: ")


@pytest.mark.long
def test_service_starts_for_real_reports_ready_and_is_killed_when_it_stops_notifying(tree, deb, tmp_path):
    with contextlib.ExitStack() as stack:
        lab = stack.enter_context(netns.Lab())
        ns = lab.namespace("systemd")
        # The package's sysctl cannot be applied inside (/proc/sys is read-only there).
        ns.open_ping_sockets(100, 999)
        host = stack.enter_context(FakeHost(tmp_path / "host", {"users": {"root": "pw"},
                                                                "vms": [{"id": "1", "name": "lo"}]},
                                            wrap=ns.argv()))
        # A host that accepts the connection and never answers.
        mute = stack.enter_context(FakeHost(tmp_path / "mute", {"overrides": {
            "RetrieveServiceContent": {"hold": True}}}, wrap=ns.argv()))
        c = Container(tree, tmp_path, ns)
        stack.callback(c.close)

        shutil.copy(deb, c.root / "tmp" / deb.name)
        r = run("chroot", str(c.root), "dpkg", "-i", f"/tmp/{deb.name}")
        assert r.returncode == 0, r.stdout + r.stderr
        shutil.copy(host.ca_file, c.root / "etc/vmkeeper/ca.pem")
        (c.root / "etc/vmkeeper/config.yaml").write_text(CONFIG.format(password="wrong"))
        d = c.root / DROP_INS
        d.mkdir(parents=True)
        (d / "host.conf").write_text(f"[Service]\nEnvironment=HTTPS_PROXY=http://127.0.0.1:{host.proxy_port}\n"
                                     "Environment=SSL_CERT_FILE=/etc/vmkeeper/ca.pem\n")
        c.boot()

        # A refused login: start fails at once, not after a time limit.
        r = c.run("systemctl", "start", "vmkeeper")
        assert r.returncode != 0
        assert c.show("Result")["Result"] == "exit-code"
        c.run("systemctl", "stop", "vmkeeper")

        (c.root / "etc/vmkeeper/config.yaml").write_text(CONFIG.format(password="pw"))
        r = c.run("systemctl", "start", "vmkeeper")
        assert r.returncode == 0, r.stderr + c.run("journalctl", "-u", "vmkeeper", "--no-pager").stdout
        assert c.show("Type", "TimeoutStartUSec", "WatchdogUSec", "ActiveState", "SubState", "StatusText") == {
            "Type": "notify", "TimeoutStartUSec": "2min", "WatchdogUSec": "4min", "ActiveState": "active",
            "SubState": "running", "StatusText": "watching 1 machine, first cycle in 60 s"}
        journal = c.run("journalctl", "-u", "vmkeeper", "-o", "cat", "--no-pager").stdout
        assert "watching virtual machine: addr=127.0.0.1, name=lo\n" in journal
        # Memory is bounded (256 MiB) and no core dump may hold the password.
        assert c.show("MemoryMax", "LimitCORE") == {"MemoryMax": "268435456", "LimitCORE": "0"}

        # The keep-alives reach the service manager: the time of the last one, which systemd sets
        # when the service becomes ready, moves on with the first cycle's WATCHDOG=1.
        ready = int(c.show("WatchdogTimestampMonotonic")["WatchdogTimestampMonotonic"])
        end = time.monotonic() + FIRST_CYCLE
        while not cycled(c) and time.monotonic() < end:
            time.sleep(0.5)
        assert cycled(c), c.run("journalctl", "-u", "vmkeeper", "--no-pager").stdout
        assert int(c.show("WatchdogTimestampMonotonic")["WatchdogTimestampMonotonic"]) > ready
        assert c.show("ActiveState")["ActiveState"] == "active"

        # Between two cycles the loop is silent for up to a minute: a watchdog of 2 s kills it.
        c.drop_in("watchdog.conf", "WatchdogSec=2s\n")
        c.run("systemctl", "restart", "vmkeeper")
        end = time.monotonic() + 20
        while c.show("Result")["Result"] != "watchdog" and time.monotonic() < end:
            time.sleep(0.2)
        assert c.show("Result")["Result"] == "watchdog"
        c.run("systemctl", "stop", "vmkeeper")
        (c.root / DROP_INS / "watchdog.conf").unlink()

        # A start-up that hangs is ended at TimeoutStartSec (shortened here) and counts as failed.
        shutil.copy(mute.ca_file, c.root / "etc/vmkeeper/mute-ca.pem")
        c.drop_in("mute.conf", f"Environment=HTTPS_PROXY=http://127.0.0.1:{mute.proxy_port}\n"
                               "Environment=SSL_CERT_FILE=/etc/vmkeeper/mute-ca.pem\nTimeoutStartSec=2s\n")
        r = c.run("systemctl", "start", "vmkeeper")
        assert r.returncode != 0
        assert c.show("Result")["Result"] == "timeout"
        assert mute.ops() == ["RetrieveServiceContent"]
        # The boot's own start (the package enables the unit) and ours with the wrong password, the
        # two listings, and nothing else.
        ops = host.ops()
        assert set(ops) == {"RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"}
        assert ops.count("RetrieveProperties") == 2


# The fixed ids of the journal's events (vmkeeper(8)).
STARTED_ID, RESET_MADE_ID = "36fcc7ad5d334ecf8f19c4b6bead5471", "06c7bd00325346268266ffbf102e8073"
RESET_FAILED_ID = "35653bb6864844acb3ed36d016f03131"
POWERED_OFF = "The attempted operation cannot be performed in the current state (Powered off)."
# Real seconds to the end of the third cycle: ticks a minute apart, the silent runs of 15 s, and room.
THIRD_CYCLE = 3 * 60 + 15 + 60


@pytest.mark.long
def test_journal_takes_one_entry_per_message_with_its_priority_fields_and_id(tree, deb, tmp_path):
    import json
    with contextlib.ExitStack() as stack:
        lab = stack.enter_context(netns.Lab())
        ns = lab.namespace("journal")
        ns.open_ping_sockets(100, 999)
        # db's address is a namespace that ignores echo requests.
        mute = lab.namespace("mute")
        mute.ignore_echo()
        lab.link(ns, ["10.98.0.1/24"], mute, ["10.98.0.2/24"])
        host = stack.enter_context(FakeHost(tmp_path / "host", {
            "users": {"root": "pw"}, "vms": [{"id": "1", "name": "lo"}, {"id": "2", "name": "db"}],
            "task": ["queued", {"error": POWERED_OFF, "fault": "InvalidPowerState"}]}, wrap=ns.argv()))
        c = Container(tree, tmp_path, ns)
        stack.callback(c.close)
        shutil.copy(deb, c.root / "tmp" / deb.name)
        r = run("chroot", str(c.root), "dpkg", "-i", f"/tmp/{deb.name}")
        assert r.returncode == 0, r.stdout + r.stderr
        shutil.copy(host.ca_file, c.root / "etc/vmkeeper/ca.pem")
        # The hook says what the unit's sandbox lets it do: write a file beside the configuration, and
        # reach the fake host's proxy; it fails, so that the daemon logs its first line.
        hook = ("touch /etc/vmkeeper/hook-was-here 2>/dev/null && w=yes || w=no; "
                f"(exec 3<>/dev/tcp/127.0.0.1/{host.proxy_port}) 2>/dev/null && n=yes || n=no; "
                'echo "write=$w network=$n" >&2; exit 3')
        (c.root / "etc/vmkeeper/config.yaml").write_text(
            'user: "root"\npassword: "pw"\njournal: true\nwatch:\n  - name: lo\n    addr: 127.0.0.1\n'
            f'  - name: db\n    addr: 10.98.0.2\non_event: [/bin/bash, -c, {json.dumps(hook)}]\n')
        d = c.root / DROP_INS
        d.mkdir(parents=True)
        (d / "host.conf").write_text(f"[Service]\nEnvironment=HTTPS_PROXY=http://127.0.0.1:{host.proxy_port}\n"
                                     "Environment=SSL_CERT_FILE=/etc/vmkeeper/ca.pem\n")
        c.boot()
        r = c.run("systemctl", "restart", "vmkeeper")
        assert r.returncode == 0, r.stderr + c.run("journalctl", "-u", "vmkeeper", "--no-pager").stdout

        def entries():
            out = c.run("journalctl", "-u", "vmkeeper", "-o", "json", "--no-pager", "_PID=" + c.show("MainPID")[
                "MainPID"]).stdout
            return [json.loads(line) for line in out.splitlines() if line.strip()]

        end = time.monotonic() + THIRD_CYCLE
        while not any(e["MESSAGE"].startswith("on_event:") for e in entries()) and time.monotonic() < end:
            time.sleep(1)
        got = entries()
        warnings = c.run("journalctl", "-u", "vmkeeper", "-p", "warning", "-o", "cat", "--no-pager").stdout

    fields = ("MESSAGE", "PRIORITY", "MESSAGE_ID", "VMKEEPER_VM_NAME", "VMKEEPER_VM_ADDR", "VMKEEPER_CYCLE")
    table = [tuple(e.get(f) for f in fields) for e in got]
    db = ("db", "10.98.0.2")
    # Every message its own entry, sent by the daemon itself, not a line of its standard output.
    assert {e["_TRANSPORT"] for e in got} == {"journal"}, table
    assert {e["SYSLOG_IDENTIFIER"] for e in got} == {"vmkeeper"}
    assert ("watching virtual machine: addr=10.98.0.2, name=db", "6", STARTED_ID, *db, None) in table
    assert ("in ping tick", "6", None, None, None, "3") in table
    assert ("finished ping to 10.98.0.2", "6", None, *db, "3") in table
    assert ("ping vm 10.98.0.2(db) failed, left 2 life", "4", None, *db, "1") in table
    assert ("ping vm 10.98.0.2(db) failed, left 0 life", "4", None, *db, "3") in table
    assert ("restarting vm 10.98.0.2(db)", "5", RESET_MADE_ID, *db, "3") in table
    assert (f"restart vm failed: {POWERED_OFF}", "3", RESET_FAILED_ID, *db, "3") in table, table
    # The message without a line break is stamped when written, not when the next line ends it: within
    # its cycle, not with the next cycle's tick.
    def stamp(message, cycle):
        return next(int(e["__REALTIME_TIMESTAMP"]) for e in got
                    if e["MESSAGE"] == message and e.get("VMKEEPER_CYCLE") == cycle)
    assert stamp("ping vm 10.98.0.2(db) failed, left 2 life", "1") - stamp("in ping tick", "1") < 30_000_000
    assert stamp("in ping tick", "2") - stamp("ping vm 10.98.0.2(db) failed, left 2 life", "1") > 30_000_000
    # The hook ran inside the sandbox: the network yes, writing files no.
    assert ("on_event: /bin/bash ended with status 3 on reset-failed of vm db: write=no network=yes", "4", None,
            *db, "3") in table, table
    # journalctl -p warning shows the failed reset and the silent cycles, not the progress.
    assert f"restart vm failed: {POWERED_OFF}\n" in warnings
    assert "ping vm 10.98.0.2(db) failed, left 0 life\n" in warnings
    assert "in ping tick" not in warnings and "restarting vm" not in warnings
