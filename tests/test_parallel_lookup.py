"""Host names in a cycle with parallel_ping on, of the built binary in a network namespace of the
test's own whose name server (on its own loopback) takes every query and answers none: the names
are looked up at the same time as the other machines are probed, each within the resolver's own
limits, and each keeps its failure line in list order. The daemon runs under libfaketime
(tests/faketime.py), whose clocks the resolver inside the C library does not read: its one real
second of a limit is ten of the daemon's."""
import pathlib
import subprocess
import time

import pytest

from conftest import ping_net
from fakehost.harness import Daemon, clean_env

NAMES = [f"gone{i}.example" for i in range(1, 6)]
# Five names that never resolve, an answering guest, and a silent one beyond a veth pair whose far
# end has no address.
GUESTS = [(f"n{i}", name) for i, name in enumerate(NAMES, 1)] + [("up", "127.0.0.1"), ("down", "10.99.0.2")]
VMS = [{"id": str(i + 1), "name": name} for i, (name, _) in enumerate(GUESTS)]
# A name server that reads nothing and so answers nothing: each lookup runs into the resolver's
# own time limits.
BLACK_HOLE = ("import socket, sys, time\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('127.0.0.1', 53))\n"
              "print('ready', flush=True)\n"
              "time.sleep(3600)\n")
# The namespace's resolver limits (one attempt of 1 s) at ten times the speed: each unanswered
# lookup costs the daemon 10 s, as the resolver's defaults (two attempts of 5 s) would in real
# time; one after another, the five would cost 50 s.
SPEED = 10
LOOKUP_LIMIT = 10
PROBE_LIMIT = 15
STARTUP_TIMEOUT = 20


# (the resolver's limit per attempt in real seconds, when the daemon's lookups end): a lookup that
# would outlast the probe's 15 s is given up then.
@pytest.mark.parametrize("timeout,ends", [(1, LOOKUP_LIMIT), (3, PROBE_LIMIT)])
def test_five_names_that_never_resolve_cost_the_cycle_no_more_than_one_lookup(
        vmkeeper_bin, workdir, fakehost, netns, speedup, timeout, ends):
    ns = netns("127.0.0.1 esxi.localdomain\n")
    # The namespace's own resolv.conf, which `ip netns exec` mounts.
    (pathlib.Path("/etc/netns") / ns.name / "resolv.conf").write_text(
        f"nameserver 127.0.0.1\noptions timeout:{timeout} attempts:1\n")
    ping_net(ns)
    hole = ns.popen("/usr/bin/python3", "-c", BLACK_HOLE, stdout=subprocess.PIPE, text=True)
    assert hole.stdout.readline() == "ready\n"
    host = fakehost({"users": {"root": "pw"}, "vms": VMS}, https_port=443, wrap=ns.prefix)
    fast = speedup(SPEED)
    lines = ['user: "root"', 'password: "pw"', "parallel_ping: true", "watch:"]
    for name, addr in GUESTS:
        lines += [f'  - name: "{name}"', f'    addr: "{addr}"']
    workdir.config("\n".join(lines) + "\n")
    with Daemon(vmkeeper_bin, workdir, fast.env(clean_env({"SSL_CERT_FILE": host.ca_file})), ns.prefix) as d:
        assert d.wait_stdout_lines(len(GUESTS), STARTUP_TIMEOUT), d.stderr
        assert d.wait_until(lambda: b"in ping tick\n" in d.stdout, fast.real(60) + 30), d.stderr
        began = time.monotonic()
        # All five lookups end at once, when the resolver gives up on them.
        assert d.wait_until(lambda: d.stderr.count(b"ping to target failed: ") == len(NAMES), fast.real(60)), d.stderr
        looked = fast.fake(time.monotonic() - began)
        last = "ping vm 10.99.0.2(down) failed, left 2 life"
        assert d.wait_until(lambda: d.stdout.decode().endswith(last), fast.real(60) + 30), (d.stdout, d.stderr)
        took = fast.fake(time.monotonic() - began)
        cycle = d.stdout.decode().split("in ping tick\n", 1)[1]
        assert cycle == ("start ping to 127.0.0.1\nstart ping to 10.99.0.2\n"
                         "finished ping to 127.0.0.1\nfinished ping to 10.99.0.2\n" + last)
        assert d.stderr.decode() == "".join(
            f"ping to target failed: lookup {name}: temporary failure in name resolution\n" for name in NAMES)
    # The cycle lasts the silent guest's probe, which started at once; the lookups ran beside it,
    # all at the same time. One after another they would have taken 50 s (cut short by the probe's
    # 15 s), one batch before the probes would have added 10 s to the cycle.
    print(f"lookups: {looked:.2f} s, cycle: {took:.2f} s")
    assert ends - 1 < looked < ends + 2, looked
    assert took < PROBE_LIMIT + LOOKUP_LIMIT / 2, took
