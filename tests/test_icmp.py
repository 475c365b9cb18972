"""The ICMP echo client against the kernel as a real peer.

Each test builds its own network namespaces (tests/netns.py): a "probe"
namespace whose ping group range lets the probe open datagram ICMP sockets,
and, where needed, a "guest" namespace joined to it by a veth pair. The probe
runs there through the icmp_probe tool, with the settings of a cycle (4
replies, 15 s) unless a test says otherwise. Nothing is sent anywhere but to
loopback and to these namespaces.

The run's length is bounded below by the event that ends it (a reply, the time
limit) and above by the next moment at which a faulty run would end instead
(the next whole second of its clock, where it would send or look again), not
by a window a loaded machine can miss. How promptly a run returns is the
business of the echo loop's own tests, on a clock of their own.
"""
import datetime
import os
import re
import time

import pytest

import netns
from conftest import build_dir

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST4, GUEST6 = "10.201.0.2", "fd00:201::2"
LOG_LINE = re.compile(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) FATAL: (.*)")

pytestmark = pytest.mark.skipif(netns.skip_reason() is not None,
                                reason=netns.skip_reason() or "")


@pytest.fixture
def probe_bin():
    path = build_dir() / "icmp_probe"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the icmp_probe target first")
    return path


@pytest.fixture
def lab():
    with netns.Lab() as lab:
        yield lab


@pytest.fixture
def net(lab):
    """A probe namespace and a guest namespace, joined, with IPv4 and IPv6."""
    probe = lab.namespace("probe")
    guest = lab.namespace("guest")
    lab.link(probe, ["10.201.0.1/24", "fd00:201::1/64"], guest, [f"{GUEST4}/24", f"{GUEST6}/64"])
    probe.open_ping_sockets()
    return probe, guest


class Probe:
    """One finished run of icmp_probe."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        lines = stdout.splitlines()
        self.resolved = lines[0].removeprefix("resolved=") if lines and lines[0].startswith("resolved=") else None
        self.stats = {}
        if returncode == 0:
            self.stats = {k: int(v) for k, v in (f.split("=") for f in lines[-1].split())}

    @property
    def counts(self):
        return (self.stats["sent"], self.stats["recv"], self.stats["dup"])

    @property
    def elapsed(self):
        return self.stats["elapsed_us"] / 1e6

    @property
    def log(self):
        return [LOG_LINE.fullmatch(line).group(2) for line in self.stderr.splitlines()]


def start(ns, probe_bin, addr, count=4, timeout_ms=15000, user=None, env=None):
    argv = [probe_bin, addr, count, timeout_ms]
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
    return ns.popen(*argv, env=env)


def finish(p, timeout=30):
    out, err = p.communicate(timeout=timeout)
    return Probe(p.returncode, out, err)


def run(ns, probe_bin, addr, **kwargs):
    return finish(start(ns, probe_bin, addr, **kwargs))


def start_responder(guest, mode):
    guest.ignore_echo()
    p = guest.popen("/usr/bin/python3", os.path.join(HERE, "icmp_responder.py"), mode)
    assert p.stdout.readline() == "ready\n"
    return p


@pytest.mark.parametrize("addr,resolved", [
    ("127.0.0.1", "127.0.0.1"),
    ("::1", "::1"),
    ("::ffff:127.0.0.1", "127.0.0.1"),
    (GUEST4, GUEST4),
    (GUEST6, GUEST6),
])
def test_answering_address_ends_just_after_the_fourth_reply(net, probe_bin, addr, resolved):
    probe, _ = net
    r = run(probe, probe_bin, addr)
    assert (r.returncode, r.resolved, r.stderr) == (0, resolved, "")
    assert r.counts == (4, 4, 0)
    # Requests at 0, 1, 2 and 3 s; the run returns after the last reply, not a second later.
    assert 3.0 <= r.elapsed < 4.0


def test_host_name_resolves_to_its_first_ipv4_address_else_its_first(lab, probe_bin):
    probe = lab.namespace("probe", hosts=(
        f"{GUEST6} guest.test\n{GUEST4} guest.test\n"
        f"{GUEST6} guest6.test\nfd00:201::9 guest6.test\n"
        "127.0.0.1 localhost\n::1 localhost\n"))
    guest = lab.namespace("guest")
    lab.link(probe, ["10.201.0.1/24", "fd00:201::1/64"], guest, [f"{GUEST4}/24", f"{GUEST6}/64"])
    probe.open_ping_sockets()
    runs = {name: start(probe, probe_bin, name) for name in ("guest.test", "guest6.test")}
    results = {name: finish(p) for name, p in runs.items()}
    assert results["guest.test"].resolved == GUEST4
    assert results["guest6.test"].resolved == GUEST6
    for r in results.values():
        assert (r.returncode, r.stderr) == (0, "")
        assert r.counts == (4, 4, 0)


def test_silent_guest_runs_the_full_time_limit(net, probe_bin):
    probe, guest = net
    guest.ignore_echo()
    runs = [start(probe, probe_bin, a) for a in (GUEST4, GUEST6)]
    for p in runs:
        r = finish(p)
        assert (r.returncode, r.stderr) == (0, "")
        assert r.counts == (4, 0, 0)
        assert 15.0 <= r.elapsed < 16.0


def test_time_limit_ends_the_sending_too(net, probe_bin):
    probe, guest = net
    guest.ignore_echo()
    r = run(probe, probe_bin, GUEST4, timeout_ms=2500)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.counts == (3, 0, 0)
    assert 2.5 <= r.elapsed < 3.0


@pytest.mark.parametrize("addr", [GUEST4, GUEST6])
def test_replies_that_come_twice_count_once(net, probe_bin, addr):
    probe, guest = net
    start_responder(guest, "twice")
    r = run(probe, probe_bin, addr)
    assert (r.returncode, r.stderr) == (0, "")
    # The copy of the fourth reply arrives after the run has ended.
    assert r.counts == (4, 4, 3)
    assert 3.0 <= r.elapsed < 4.0


def test_one_answer_of_four_keeps_the_run_going_to_its_limit(net, probe_bin):
    probe, guest = net
    start_responder(guest, "first")
    r = run(probe, probe_bin, GUEST4, timeout_ms=3500)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.counts == (4, 1, 0)
    assert 3.5 <= r.elapsed < 4.0


@pytest.mark.parametrize("addr", [GUEST4, GUEST6])
def test_short_reply_is_logged_in_local_time_and_the_run_goes_on(net, probe_bin, addr):
    probe, guest = net
    start_responder(guest, "short")
    # A zone without tzdata: five hours behind UTC.
    env = dict(os.environ, TZ="VKT+05")
    before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=5)
    r = run(probe, probe_bin, addr, env=env)
    after = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=5)
    assert r.returncode == 0
    assert r.counts == (4, 4, 0)
    assert r.log == ["processing received packet: insufficient data received; got: 3 [1 2 3]"] * 4
    for line in r.stderr.splitlines():
        stamp = datetime.datetime.strptime(LOG_LINE.fullmatch(line).group(1), "%Y/%m/%d %H:%M:%S")
        stamp = stamp.replace(tzinfo=datetime.timezone.utc)
        assert before.replace(microsecond=0) <= stamp <= after


def test_flood_of_short_replies_is_logged_ten_times_and_counted_once(net, probe_bin):
    probe, guest = net
    start_responder(guest, "flood")
    r = run(probe, probe_bin, GUEST4, timeout_ms=3500)
    assert r.returncode == 0
    # Messages that keep coming neither delay the requests, nor hold the run
    # past its limit, nor fill the log.
    assert r.counts == (4, 0, 0)
    assert 3.5 <= r.elapsed < 3.7
    assert r.log[:10] == ["processing received packet: insufficient data received; got: 3 [1 2 3]"] * 10
    assert len(r.log) == 11
    left_out = re.fullmatch(r"processing received packet: (\d+) more such messages, not logged", r.log[10])
    assert left_out and int(left_out.group(1)) > 0


def echo_requests_arrived(counter_holder):
    """The IPv4 echo requests that reached the namespace of a process, from its kernel's
    counters (counted also while the kernel ignores echo)."""
    lines = [line.split() for line in open(f"/proc/{counter_holder.pid}/net/snmp")
             if line.startswith("IcmpMsg:")]
    counts = dict(zip(*lines)) if len(lines) == 2 else {}
    return int(counts.get("InType8", 0))


def test_later_request_that_fails_is_logged_and_the_run_goes_on(net, probe_bin):
    probe, guest = net
    guest.ignore_echo()
    counter_holder = guest.popen("sleep", "infinity")
    p = start(probe, probe_bin, GUEST4, timeout_ms=4500)
    # Once the second request has reached the guest, take the route to it away.
    while echo_requests_arrived(counter_holder) < 2 and p.poll() is None:
        time.sleep(0.01)
    probe.ip("link", "set", "vk1a", "down")
    r = finish(p)
    assert r.returncode == 0
    # Tries at 0, 1, 2, 3 and 4 s: those that reached the guest count as sent, every later one
    # fails and is logged (at 2, 3 and 4 s unless the machine held the test up for a second).
    sent = echo_requests_arrived(counter_holder)
    assert 2 <= sent < 4
    assert r.counts == (sent, 0, 0)
    assert r.log == ["sending packet: sendto: network is unreachable"] * (5 - sent)
    assert 4.5 <= r.elapsed < 5.0


@pytest.mark.parametrize("addr", ["10.202.0.1", "fd00:202::1"])
def test_unreachable_address_fails_the_first_request(lab, probe_bin, addr):
    probe = lab.namespace("probe")
    probe.open_ping_sockets()
    r = run(probe, probe_bin, addr)
    assert (r.returncode, r.resolved, r.stderr) == (1, addr, "")
    assert r.stdout.splitlines()[-1] == "run failed: sendto: network is unreachable"


def test_empty_address(lab, probe_bin):
    probe = lab.namespace("probe")
    r = run(probe, probe_bin, "")
    assert (r.returncode, r.stdout, r.stderr) == (1, "create failed: addr cannot be empty\n", "")


def test_unresolvable_name_gives_the_resolvers_error(lab, probe_bin):
    probe = lab.namespace("probe")
    probe.open_ping_sockets()
    name = "nothing.invalid"
    # The system resolver's own words for this failure, asked in the same place.
    ask = probe.run("/usr/bin/python3", "-c",
                    "import socket, sys\n"
                    f"try: socket.getaddrinfo({name!r}, None)\n"
                    "except socket.gaierror as e: print(e.strerror)\n")
    words = ask.stdout.strip()
    assert words
    r = run(probe, probe_bin, name)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == f"create failed: lookup {name}: {words[0].lower()}{words[1:]}\n"


@pytest.mark.parametrize("ping_range,user,addr", [
    ("1 0", None, "127.0.0.1"),      # the kernel's default: nobody, root included
    ("1 0", None, "::1"),
    ("0 0", 65534, "127.0.0.1"),     # root's group only; the probe runs as nobody
])
def test_process_outside_the_ping_group_range_is_refused_the_socket(lab, probe_bin, ping_range, user, addr):
    probe = lab.namespace("probe")
    probe.sysctl("net.ipv4.ping_group_range", ping_range)
    r = run(probe, probe_bin, addr, user=user)
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == f"resolved={addr}\nrun failed: socket: permission denied\n"


def test_inside_the_ping_group_range_as_nobody(lab, probe_bin):
    probe = lab.namespace("probe")
    probe.open_ping_sockets(65534, 65534)
    r = run(probe, probe_bin, "127.0.0.1", user=65534)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.counts == (4, 4, 0)
