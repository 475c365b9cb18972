"""The whole road of a hung guest, end to end, with the daemon's clocks running ten times faster than
real time (tests/faketime.py): five and a half minutes of the daemon's time in about half a minute.

Two labs run side by side, each built from network namespaces of the test's own (tests/netns.py):
a "keeper" namespace, the only one whose ping group range allows datagram ICMP sockets, where the
built daemon runs unmodified beside the fake ESXi host; and two guests joined to it by veth pairs,
"web", which answers echo requests, and "db", which ignores them from the start. The daemon reaches
the fake host with its built-in host name through the fake host's CONNECT proxy (HTTPS_PROXY) and
trusts the fake host's CA (SSL_CERT_FILE).

- In the "recovering" lab the reset succeeds, and the fake host's reset hook makes db answer again
  a few seconds after ResetVM_Task arrives. The next cycle finds db answering and writes nothing
  for it; db is then hung once more, and the cycle after that says "left 2 life": its life was 3
  again, where a life still at 0 would have said -1 and reset it.
- In the "failing" lab every reset task ends in error: each silent cycle from the third on writes
  "restart vm failed: <message>" on standard error and resets again, and life goes on falling.

The fake host and the guests run in real time: the task's delays and the guest's boot time below
are the daemon's seconds, handed to the fake host as real ones; the arrival times the fake host
logs are turned back into the daemon's seconds.

Nothing is sent anywhere but to loopback and to these namespaces.
"""
import contextlib
import shlex

import pytest

import netns
from fakehost.harness import Daemon, FakeHost

pytestmark = pytest.mark.skipif(netns.skip_reason() is not None, reason=netns.skip_reason() or "")

# The cycle period of the daemon, and its first tick a period after the hand-over.
PERIOD = 60
# Real seconds a start-up may take against the fake host (several times the usual).
STARTUP_TIMEOUT = 30
# Seconds past a cycle's tick by which its output is surely out: web (about 3 s), db silent (15 s),
# a reset with its task (about 5 s), and room for a slow (sanitized) build.
CYCLE_SLACK = 45
# Seconds after ResetVM_Task arrives at which the reset hook makes db answer again.
BOOT_TIME = 8
# Bounds, in seconds after the hand-over, for the arrival of a reset decided in cycle n: the tick
# at n periods, then web's run (about 3 s) and db's silent run (15 s) before the decision.
RESET_EARLIEST, RESET_LATEST = 15, 30
# Real seconds every wait below may also take: the fake host, the guests and the test itself do
# not run faster on a slow machine.
REAL_SLACK = 20

LIST_OPS = ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"]
VMS = [{"id": "1", "name": "web"}, {"id": "2", "name": "db"}]
DB_REF = {"type": "VirtualMachine", "value": "2"}
PROPERTY_COLLECTOR = {"type": "PropertyCollector", "value": "ha-property-collector"}
POWERED_OFF = "The attempted operation cannot be performed in the current state (Powered off)."


def recovering_task(fast):
    """A reset that the host takes about five of the daemon's seconds to finish."""
    return ["queued", {"delay": fast.real(2), "state": "running"},
            {"delay": fast.real(3), "state": "success"}]


def failing_task(fast):
    return ["queued", {"delay": fast.real(2), "error": POWERED_OFF, "fault": "InvalidPowerState"}]


RESTART_FAILED = f"restart vm failed: {POWERED_OFF}\n"


class Road:
    """One lab: the keeper namespace with the fake host and the daemon, and the guests web and db."""

    def __init__(self, stack, tmp_path, vmkeeper_bin, fast, net, scenario, recovering):
        self.fast = fast
        lab = stack.enter_context(netns.Lab())
        self.keeper = lab.namespace("keeper")
        self.web_ns, self.db_ns = lab.namespace("web"), lab.namespace("db")
        self.web, self.db = f"10.{net}.1.2", f"10.{net}.2.2"
        lab.link(self.keeper, [f"10.{net}.1.1/24"], self.web_ns, [f"{self.web}/24"])
        lab.link(self.keeper, [f"10.{net}.2.1/24"], self.db_ns, [f"{self.db}/24"])
        self.keeper.open_ping_sockets()
        self.db_ns.ignore_echo()
        scenario = dict(scenario, users={"root": "pw"}, vms=VMS)
        if recovering:
            wake = self.db_ns.argv("sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=0")
            scenario["reset_hook"] = f"sleep {fast.real(BOOT_TIME)} && exec {shlex.join(wake)}"
        self.host = stack.enter_context(
            FakeHost(tmp_path / f"host{net}", scenario, wrap=self.keeper.argv()))
        work = tmp_path / f"work{net}"
        work.mkdir()
        (work / "config.yaml").write_text(
            'user: "root"\npassword: "pw"\nwatch:\n'
            f'  - name: "web"\n    addr: "{self.web}"\n  - name: "db"\n    addr: "{self.db}"\n')
        (work / "config.yaml").chmod(0o600)  # the owner's only: no warning about its mode
        self.daemon = stack.enter_context(
            Daemon(vmkeeper_bin, work, fast.env(self.host.env()), argv_prefix=self.keeper.argv()))
        # The fake host's (real) clock reading when the listing arrived, just before the hand-over.
        self.handed_over = None

    def watching(self):
        return (f"watching virtual machine: addr={self.web}, name=web\n"
                f"watching virtual machine: addr={self.db}, name=db\n")

    def cycle(self, db_text=""):
        """One cycle's standard output: web answers, then db's run and `db_text` after it."""
        return (f"in ping tick\nstart ping to {self.web}\nfinished ping to {self.web}\n"
                f"start ping to {self.db}\nfinished ping to {self.db}\n{db_text}")

    def silent(self, life):
        return f"ping vm {self.db}(db) failed, left {life} life"

    def restarting(self):
        return f"restarting vm {self.db}(db)"

    def out(self):
        return self.daemon.stdout.decode()

    def err(self):
        return self.daemon.stderr.decode()

    def wait(self, pred, seconds):
        """Waits until pred(self) holds; fails with the output so far when `seconds` of the daemon's
        time (and REAL_SLACK real ones) pass first."""
        seconds = self.fast.real(seconds) + REAL_SLACK
        if not self.daemon.wait_until(lambda: pred(self), seconds):
            pytest.fail(f"gave up waiting after {seconds} s\nstdout: {self.out()!r}\n"
                        f"stderr: {self.err()!r}\nrequests: {self.host.ops()!r}")

    def db_runs(self):
        return self.out().count(f"finished ping to {self.db}\n")

    def reset_requests(self):
        """The requests after the listing, as (op, this, version of a WaitForUpdatesEx)."""
        return [(r["op"], r["this"], r["args"].get("version")) for r in self.host.requests()[4:]]

    def reset_times(self, since):
        """The daemon's seconds from `since` (on the fake host's clock) to the arrival of each
        ResetVM_Task."""
        return [self.fast.fake(r["time"] - since) for r in self.host.requests()
                if r["op"] == "ResetVM_Task"]


def one_reset(collector, task, waits):
    """The requests of one reset of db whose task is followed through `collector` for `waits`
    WaitForUpdatesEx replies."""
    collector_ref = {"type": "PropertyCollector", "value": collector}
    return ([("ResetVM_Task", DB_REF, None), ("CreatePropertyCollector", PROPERTY_COLLECTOR, None),
             ("CreateFilter", collector_ref, None)]
            + [("WaitForUpdatesEx", collector_ref, str(v) if v else None) for v in range(waits)]
            + [("DestroyPropertyCollector", collector_ref, None)])


def check_reset(road, index, waits):
    """Asserts that reset number `index` (from 0) of `road` sent exactly the requests of one reset,
    on the collector it created, for the task that ResetVM_Task started."""
    per_reset = 3 + waits + 1
    sent = road.host.requests()[4 + index * per_reset:4 + (index + 1) * per_reset]
    collector = sent[2]["this"]["value"]
    task = f"haTask-2-vim.VirtualMachine.reset-{index + 1}"
    assert sent[2]["args"]["spec"]["objectSet"]["obj"] == {"type": "Task", "value": task}
    assert sent[2]["args"]["spec"]["propSet"]["pathSet"] == "info"
    assert [(r["op"], r["this"], r["args"].get("version")) for r in sent] == \
        one_reset(collector, task, waits)


@pytest.mark.long
def test_hung_guest_is_reset_recovers_and_has_full_life_again(vmkeeper_bin, tmp_path, speedup):
    fast = speedup()
    with contextlib.ExitStack() as stack:
        ok = Road(stack, tmp_path, vmkeeper_bin, fast, 213, {"task": recovering_task(fast)},
                  recovering=True)
        bad = Road(stack, tmp_path, vmkeeper_bin, fast, 214, {"task": failing_task(fast)},
                   recovering=False)
        for road in (ok, bad):
            assert road.daemon.wait_until(lambda: road.out().count("\n") >= 2, STARTUP_TIMEOUT), \
                road.err()
            assert road.out() == road.watching(), road.err()
            road.handed_over = road.host.requests()[3]["time"]

        # Cycles 1 to 3: db silent, then reset at the third; cycle 4: db answers again.
        ok.wait(lambda r: r.db_runs() == 4, 4 * PERIOD + CYCLE_SLACK)
        assert ok.out() == (ok.watching() + ok.cycle(ok.silent(2)) + ok.cycle(ok.silent(1))
                            + ok.cycle(ok.silent(0) + ok.restarting()) + ok.cycle())
        assert ok.err() == ""
        # Hang db again: one silent cycle after the recovery costs one life of a full three.
        ok.db_ns.ignore_echo()
        ok.wait(lambda r: r.out().endswith(r.silent(2)), PERIOD + CYCLE_SLACK)
        assert ok.out() == (ok.watching() + ok.cycle(ok.silent(2)) + ok.cycle(ok.silent(1))
                            + ok.cycle(ok.silent(0) + ok.restarting()) + ok.cycle()
                            + ok.cycle(ok.silent(2)))
        assert ok.err() == ""

        # The failing lab: every silent cycle from the third on resets, and every reset fails.
        bad.wait(lambda r: r.err().count(RESTART_FAILED) == 3
                 and r.out().endswith(r.silent(-2) + r.restarting()), 2 * PERIOD + CYCLE_SLACK)
        assert bad.out() == (bad.watching() + bad.cycle(bad.silent(2)) + bad.cycle(bad.silent(1))
                             + bad.cycle(bad.silent(0) + bad.restarting())
                             + bad.cycle(bad.silent(-1) + bad.restarting())
                             + bad.cycle(bad.silent(-2) + bad.restarting()))
        assert bad.err() == RESTART_FAILED * 3

        for road in (ok, bad):
            assert road.daemon.proc.poll() is None
            assert road.host.ops()[:4] == LIST_OPS
            # Always through the proxy, with the built-in name (libcurl may open a new tunnel
            # for the reset, the one of start-up having been idle for minutes).
            assert set(road.host.connects()) == {"esxi.localdomain:443"}

        # One reset in the recovering lab, with a WaitForUpdatesEx per state of its task.
        assert len(ok.host.requests()) == 4 + 7
        check_reset(ok, 0, waits=3)
        # The reset went out after three silent cycles a period apart, each with db's 15-s run.
        (at,) = ok.reset_times(ok.handed_over)
        assert 3 * PERIOD + RESET_EARLIEST < at < 3 * PERIOD + RESET_LATEST
        # Three resets in the failing lab, one a cycle: queued, then the error.
        assert len(bad.host.requests()) == 4 + 3 * 6
        for index in range(3):
            check_reset(bad, index, waits=2)
        for cycle, at in zip((3, 4, 5), bad.reset_times(bad.handed_over)):
            assert cycle * PERIOD + RESET_EARLIEST < at < cycle * PERIOD + RESET_LATEST
