"""The reset rules against guests that fail the way guests fail, end to end: one lab per road, all
side by side, each a "keeper" network namespace with the fake ESXi host and the built daemon, and
one namespace per guest joined to it by a veth pair (tests/netns.py). The daemons run ten times
faster than real time (tests/faketime.py); the guests and the fake host run in real time, so every
delay below is in the daemon's seconds and handed to them as real ones.

A guest answers echo requests or ignores them (its kernel's icmp_echo_ignore_all). The fake host's
reset hook plays a guest's boot: it wakes the guest some time after its ResetVM_Task arrived, and a
crash-looping guest hangs again a minute later. An outage makes every guest of a lab (and its
gateway) ignore echo requests for five cycles.

Each road gives the cycles in which each machine's resets reached the host, counted from the
hand-over (cycle n begins n periods after it), and the daemon's standard error. Nothing is sent
anywhere but to loopback and to these namespaces.
"""
import contextlib
import dataclasses
import re
import subprocess
import threading
import time

import pytest

import netns
from fakehost.harness import Daemon, FakeHost

pytestmark = pytest.mark.skipif(netns.skip_reason() is not None, reason=netns.skip_reason() or "")

PERIOD = 60
STARTUP_TIMEOUT = 30
# Real seconds every wait may take beyond the daemon's: the fake host and the guests do not run
# faster on a slow machine.
REAL_SLACK = 25
# An outage from the middle of cycle 4 to the middle of cycle 9, after the pings of each (every
# lab's pings end within 35 s of the tick): cycles 5 to 9 are silent.
OUTAGE = (4 * PERIOD + 40, 9 * PERIOD + 40)
DEADLINE = 'restart vm failed: Post "https://esxi.localdomain/sdk": context deadline exceeded\n'


@dataclasses.dataclass
class Guest:
    name: str
    answers: bool = True        # at the start
    boots: float | None = None  # after a reset it answers this long after the ResetVM_Task
    up_for: float | None = None  # and hangs again this long after that
    task: object = None         # the progression of its resets' tasks


@dataclasses.dataclass
class RoadCase:
    name: str
    settings: str
    guests: list
    cycles: int                  # the road is read once this many cycles have ended
    resets: dict                 # guest name -> cycles of its resets
    err: object = ""             # the whole standard error: a regular expression, or a function of
                                 # the lab's network number that gives one
    outage: bool = False
    gateway: bool = False        # a namespace that answers, named in network_guard_addresses
    hang: dict = dataclasses.field(default_factory=dict)  # guest name -> daemon second it hangs


def limit_line(name, n, next_in):
    """The limit's line for machine `name`, the first of its lab, as a function of the network."""
    return lambda net: (re.escape(f"reset limit reached for vm 10.{net}.1.2({name}): {n} resets within 1h, "
                                  "next reset allowed in ") + next_in + r"\n")


GUARD = re.escape("network guard: no reply from any of the 3 machines pinged, no life lost and no reset\n")


ROADS = [
    # Boots in 60 s, answers for a minute, hangs again: three resets within 13 cycles without a
    # limit (every fifth cycle); with a limit of 2 the third is held, and the line tells when the
    # next one may come.
    RoadCase("crash loop with a limit", "boot_grace: 2m\nreset_limit: 2\nreset_window: 1h\n",
             [Guest("m1", answers=False, boots=60, up_for=60)], 13, {"m1": [3, 8]},
             limit_line("m1", 2, r"(49m\d+s|50m(\d+s)?)")),
    # m1 never answers and is past its limit; m2 hangs in cycle 5. The dead machine does not count
    # for the guard, so m2 is reset as if it were alone.
    RoadCase("a dead machine and a hung one under the guard", "network_guard: true\nreset_limit: 1\n",
             [Guest("m1", answers=False), Guest("m2", boots=20)], 8, {"m1": [3], "m2": [7]},
             limit_line("m1", 1, r"(58m\d+s|59m(\d+s)?)"), hang={"m2": 4 * PERIOD + 40}),
    # m2 and m3 answer but for an outage of five cycles, held throughout although the dead m1 is
    # silent too.
    RoadCase("an outage of five cycles with a dead machine present", "network_guard: true\nreset_limit: 1\n",
             [Guest("m1", answers=False), Guest("m2"), Guest("m3")], 11, {"m1": [3]},
             lambda net: limit_line("m1", 1, r"(58m\d+s|59m(\d+s)?)")(net) + f"({GUARD}){{5}}", outage=True),
    # The guest needs 150 s after a reset: within the grace and the three cycles after it.
    RoadCase("a slow boot with a grace", "boot_grace: 100s\n", [Guest("m1", answers=False, boots=150)], 9,
             {"m1": [3]}),
    # The host's task takes 80 s, longer than the daemon's 60-s wait; the host carries the reset out
    # all the same, and the guest answers 90 s after it began.
    RoadCase("a slow task with a grace", "boot_grace: 2m\n",
             [Guest("m1", answers=False, boots=90, task=["queued", {"delay": 80, "state": "success"}])], 7,
             {"m1": [3]}, re.escape(DEADLINE)),
    # One machine and the daemon's gateway, both silent for five cycles.
    RoadCase("a guard address with one machine", "network_guard_addresses: [10.{net}.9.2]\n", [Guest("m1")], 11,
             {}, lambda net: "(" + re.escape(f"network guard: no reply from any guard address (10.{net}.9.2), no life "
                                             "lost and no reset\n") + "){5}", outage=True, gateway=True),
]


class Lab:
    """One road: its namespaces, fake host and daemon."""

    def __init__(self, stack, tmp_path, vmkeeper_bin, fast, net, road):
        self.road, self.fast, self.net = road, fast, net
        self.tmp = tmp_path
        lab = stack.enter_context(netns.Lab())
        self.keeper = lab.namespace("keeper")
        self.keeper.open_ping_sockets()
        self.guests = {}
        for i, g in enumerate(road.guests, 1):
            ns = lab.namespace(g.name)
            lab.link(self.keeper, [f"10.{net}.{i}.1/24"], ns, [f"10.{net}.{i}.2/24"])
            if not g.answers:
                ns.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
            self.guests[g.name] = (ns, f"10.{net}.{i}.2")
        self.gateway = None
        if road.gateway:
            self.gateway = lab.namespace("gw")
            lab.link(self.keeper, [f"10.{net}.9.1/24"], self.gateway, [f"10.{net}.9.2/24"])
        vms = []
        for i, g in enumerate(road.guests, 1):
            vm = {"id": str(i), "name": g.name}
            if g.task is not None:
                vm["task"] = [fast_steps(s, fast) for s in g.task]
            vms.append(vm)
        scenario = {"users": {"root": "pw"}, "vms": vms, "reset_hook": self.hook()}
        self.host = stack.enter_context(FakeHost(tmp_path / f"host{net}", scenario, wrap=self.keeper.argv()))
        work = tmp_path / f"work{net}"
        work.mkdir()
        watch = "".join(f'  - name: "{g.name}"\n    addr: "{self.guests[g.name][1]}"\n' for g in road.guests)
        (work / "config.yaml").write_text('user: "root"\npassword: "pw"\nwatch:\n' + watch
                                          + road.settings.replace("{net}", str(net)))
        (work / "config.yaml").chmod(0o600)
        self.daemon = stack.enter_context(
            Daemon(vmkeeper_bin, work, fast.env(self.host.env()), argv_prefix=self.keeper.argv()))
        self.handed_over = None

    def echo(self, name, on):
        """The command that makes guest `name` answer (on) or ignore echo requests."""
        ns = self.guests[name][0] if name in self.guests else self.gateway
        return " ".join(ns.argv("sysctl", "-q", "-w", f"net.ipv4.icmp_echo_ignore_all={0 if on else 1}"))

    def hook(self):
        """The reset hook: each guest's boot after its reset, as the road gives it."""
        cases = ""
        for g in self.road.guests:
            if g.boots is None:
                continue
            # A later reset restarts the boot: only the hook of the guest's last reset acts.
            last = self.tmp / f"last-reset-{self.net}-{g.name}"
            mine = f'[ "$(cat {last})" = "$FAKEHOST_TASK" ]'
            play = (f'echo "$FAKEHOST_TASK" > {last}; sleep {self.fast.real(g.boots)} && {mine} && '
                    f'{self.echo(g.name, True)}')
            if g.up_for is not None:
                play += f" && sleep {self.fast.real(g.up_for)} && {mine} && {self.echo(g.name, False)}"
            cases += f"{g.name}) {play};; "
        return f'case "$FAKEHOST_VM_NAME" in {cases}*) ;; esac'

    def schedule(self, stack):
        """Starts the road's hangs and outage on the real clock, counted from the hand-over (when
        the listing reached the fake host, on the same monotonic clock as this process's)."""
        events = [(t, [self.echo(name, False)]) for name, t in self.road.hang.items()]
        if self.road.outage:
            names = list(self.guests) + (["gw"] if self.gateway else [])
            events += [(OUTAGE[0], [self.echo(n, False) for n in names]),
                       (OUTAGE[1], [self.echo(n, True) for n in names])]
        for t, commands in events:
            timer = threading.Timer(max(0, self.fast.real(t) - (time.monotonic() - self.handed_over)),
                                    run_all, [commands])
            timer.start()
            stack.callback(timer.cancel)

    def out(self):
        return self.daemon.stdout.decode()

    def err(self):
        return self.daemon.stderr.decode()

    def cycles_ended(self):
        """Cycles whose lines are all out: each tick line ends the cycle before it."""
        return self.out().count("in ping tick\n") - 1

    def reset_cycles(self):
        """Guest name -> the cycles in which its ResetVM_Tasks reached the host."""
        names = {str(i): g.name for i, g in enumerate(self.road.guests, 1)}
        got = {}
        for r in self.host.requests():
            if r["op"] == "ResetVM_Task":
                at = self.fast.fake(r["time"] - self.handed_over)
                got.setdefault(names[r["this"]["value"]], []).append(int(at // PERIOD))
        return got


def fast_steps(step, fast):
    """A task step with its delay in the fake host's real seconds."""
    if isinstance(step, dict) and "delay" in step:
        return dict(step, delay=fast.real(step["delay"]))
    return step


def run_all(commands):
    for c in commands:
        subprocess.run(c, shell=True, check=False, capture_output=True)


@pytest.mark.long
def test_roads_of_guests_that_fail_the_way_guests_fail(vmkeeper_bin, tmp_path, speedup):
    fast = speedup()
    with contextlib.ExitStack() as stack:
        labs = [Lab(stack, tmp_path, vmkeeper_bin, fast, 221 + i, road) for i, road in enumerate(ROADS)]
        for lab in labs:
            n = len(lab.road.guests)
            assert lab.daemon.wait_until(lambda: lab.out().count("\n") >= n, STARTUP_TIMEOUT), lab.err()
            lab.handed_over = lab.host.requests()[3]["time"]
            lab.schedule(stack)
        longest = max(r.cycles for r in ROADS)
        for lab in labs:
            # Cycle n ends by its tick's next period, n + 1 periods after the hand-over.
            assert lab.daemon.wait_until(lambda: lab.cycles_ended() >= lab.road.cycles,
                                         fast.real((longest + 1) * PERIOD) + REAL_SLACK), \
                (lab.road.name, lab.out(), lab.err())
        for lab in labs:
            road = lab.road
            got = {name: [c for c in cycles if c <= road.cycles] for name, cycles in lab.reset_cycles().items()}
            assert got == road.resets, (road.name, lab.out(), lab.err())
            err = road.err(lab.net) if callable(road.err) else road.err
            assert re.fullmatch(err, lab.err()), (road.name, lab.err())
            assert lab.daemon.proc.poll() is None
