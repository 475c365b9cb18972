"""The watch loop of the built binary, end to end: the daemon and the fake host run in a network
namespace of the test's own, where datagram ICMP sockets are allowed, the loopback address answers
and 10.99.0.2 (beyond a veth pair whose far end has no address) never does. The first cycle is
waited for in real time (it comes a whole minute after start-up); the roads of several cycles run
the daemon ten times faster (tests/faketime.py)."""
import re
import subprocess
import time

import pytest

from conftest import yaml_config
from fakehost.harness import Daemon, clean_env

# The machines, in the host's order, and where each is pinged.
VMS = [{"id": "1", "name": "lo"}, {"id": "2", "name": "silent"}, {"id": "3", "name": "empty"}]
WATCH = [("lo", "127.0.0.1"), ("silent", "10.99.0.2"), ("empty", "")]
WATCHING = ("watching virtual machine: addr=127.0.0.1, name=lo\n"
            "watching virtual machine: addr=10.99.0.2, name=silent\n"
            "watching virtual machine: addr=, name=empty\n")
# One cycle's output on standard output up to the silent machine's text (which ends without a
# line break), and on standard error.
CYCLE_OUT = ("in ping tick\n"
             "start ping to 127.0.0.1\nfinished ping to 127.0.0.1\n"
             "start ping to 10.99.0.2\nfinished ping to 10.99.0.2\n"
             "ping vm 10.99.0.2(silent) failed, left {life} life")
CYCLE_ERR = "ping to target failed: addr cannot be empty\n"
LIST_OPS = ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"]
# Seconds for start-up against the fake host.
STARTUP_TIMEOUT = 20
# Seconds from one tick to the end of its cycle: the loopback run (about 3 s) and the silent
# run (15 s), with room for a slow machine.
CYCLE_TIME = 30
PERIOD = 60



# Real seconds for four cycles at ten times speed, with room for a slow (sanitized) build.
FAST_FOUR_CYCLES = 90


def start(vmkeeper_bin, workdir, fakehost, ns, speed=None):
    host = fakehost({"users": {"root": "pw"}, "vms": VMS}, https_port=443, wrap=ns.prefix)
    workdir.config(yaml_config(WATCH))
    env = clean_env({"SSL_CERT_FILE": host.ca_file})
    daemon = Daemon(vmkeeper_bin, workdir, speed.env(env) if speed else env, ns.prefix)
    return host, daemon


@pytest.mark.long
def test_first_cycle_a_minute_after_start(vmkeeper_bin, workdir, fakehost, pingnet):
    host, daemon = start(vmkeeper_bin, workdir, fakehost, pingnet)
    with daemon as d:
        assert d.wait_stdout_lines(3, STARTUP_TIMEOUT) == WATCHING.split("\n")[:3], d.stderr
        handed_over = time.monotonic()
        # Standard output and standard error are read apart: wait for the end of each.
        assert d.wait_until(lambda: d.stderr.decode().endswith(CYCLE_ERR)
                            and d.stdout.decode().endswith("left 2 life"), PERIOD + CYCLE_TIME)
        # The first tick comes a whole period after the hand-over, not at once.
        assert time.monotonic() - handed_over > PERIOD - 5
        assert d.stdout.decode() == WATCHING + CYCLE_OUT.format(life=2)
        assert d.stderr.decode() == CYCLE_ERR
        assert d.proc.poll() is None
    assert host.ops() == LIST_OPS


def test_silent_machine_is_reset_at_its_third_silent_cycle(vmkeeper_bin, workdir, fakehost, pingnet,
                                                           speedup):
    fast = speedup()
    host, daemon = start(vmkeeper_bin, workdir, fakehost, pingnet, fast)
    with daemon as d:
        assert d.wait_stdout_lines(3, STARTUP_TIMEOUT) == WATCHING.split("\n")[:3], d.stderr
        assert d.wait_until(lambda: d.stderr.decode().count(CYCLE_ERR) == 3
                            and d.stdout.decode().endswith("restarting vm 10.99.0.2(silent)"),
                            fast.real(3 * PERIOD) + CYCLE_TIME)
        assert d.stdout.decode() == (WATCHING + CYCLE_OUT.format(life=2) + CYCLE_OUT.format(life=1)
                                     + CYCLE_OUT.format(life=0) + "restarting vm 10.99.0.2(silent)")
        assert d.stderr.decode() == CYCLE_ERR * 3
    ops = host.ops()
    assert ops[:5] == LIST_OPS + ["ResetVM_Task"]
    assert ops[5:7] == ["CreatePropertyCollector", "CreateFilter"]
    assert ops[-1] == "DestroyPropertyCollector"
    assert set(ops[7:-1]) == {"WaitForUpdatesEx"}
    assert host.requests()[4]["this"] == {"type": "VirtualMachine", "value": "2"}


@pytest.mark.long
def test_request_lost_mid_reset_fails_that_reset_once_and_the_loop_goes_on(vmkeeper_bin, workdir,
                                                                           fakehost, pingnet,
                                                                           speedup):
    # CreateFilter goes on the connection of the reset's first requests; the host reads it whole
    # and closes without a reply. It is not sent again: that reset fails, the next one is whole.
    host = fakehost({"users": {"root": "pw"}, "vms": [{"id": "2", "name": "silent"}],
                     "overrides": {"CreateFilter": {"call": 1, "drop": True}}},
                    https_port=443, wrap=pingnet.prefix)
    workdir.config(yaml_config([("silent", "10.99.0.2")]))
    env = speedup(10).env(clean_env({"SSL_CERT_FILE": host.ca_file}))
    # The fourth cycle resets again; the fifth begins once that reset is over.
    fourth_then_fifth = ("ping vm 10.99.0.2(silent) failed, left -1 life"
                         "restarting vm 10.99.0.2(silent)in ping tick\n")
    with Daemon(vmkeeper_bin, workdir, env, pingnet.prefix) as d:
        assert d.wait_until(lambda: fourth_then_fifth in d.stdout.decode(), FAST_FOUR_CYCLES), \
            (d.stdout, d.stderr, host.ops())
        assert d.stderr.decode() == ('restart vm failed: Post "https://esxi.localdomain/sdk": '
                                     "connection ended after the request was sent, before any reply\n")
    assert host.ops() == LIST_OPS + [
        "ResetVM_Task", "CreatePropertyCollector", "CreateFilter", "DestroyPropertyCollector",
        "ResetVM_Task", "CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx",
        "DestroyPropertyCollector"]


@pytest.mark.long
def test_boot_grace_reset_limit_and_network_guard(vmkeeper_bin, workdir, fakehost, pingnet, speedup):
    # lo and lo2 answer until the test makes the namespace ignore echo requests; silent never does.
    vms = VMS[:2] + [{"id": "4", "name": "lo2"}]
    host = fakehost({"users": {"root": "pw"}, "vms": vms}, https_port=443, wrap=pingnet.prefix)
    workdir.config(yaml_config(WATCH[:2] + [("lo2", "127.0.0.2")]) + "boot_grace: 90s\nreset_limit: 1\n"
                   "reset_window: 1h\nnetwork_guard: true\n")
    fast = speedup()
    limit = re.compile(r"reset limit reached for vm 10\.99\.0\.2\(silent\): 1 resets within 1h, "
                       r"next reset allowed in 5[56]m(\d+s)?\n")
    guard = "network guard: no reply from any of the 3 machines pinged, no life lost and no reset\n"
    pings = ("in ping tick\nstart ping to 127.0.0.1\nfinished ping to 127.0.0.1\n"
             "start ping to 10.99.0.2\nfinished ping to 10.99.0.2\n"
             "start ping to 127.0.0.2\nfinished ping to 127.0.0.2\n")
    failed = "ping vm 10.99.0.2(silent) failed, "
    with Daemon(vmkeeper_bin, workdir, fast.env(clean_env({"SSL_CERT_FILE": host.ca_file})),
                pingnet.prefix) as d:
        # Cycles 1 to 3 count down and reset; cycle 4 falls in the grace; from cycle 5, past it, the
        # machine has three cycles again, and the reset of cycle 7 is past the limit.
        assert d.wait_until(lambda: limit.search(d.stderr.decode()), fast.real(7 * PERIOD) + 2 * CYCLE_TIME), \
            (d.stdout, d.stderr)
        subprocess.run([*pingnet.prefix, "/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all"],
                       check=True)
        # The two that answered count for the guard; the dead one does not, nor does it stop it.
        assert d.wait_until(lambda: guard * 2 in d.stderr.decode(), fast.real(3 * PERIOD) + CYCLE_TIME), \
            (d.stdout, d.stderr)
        out = d.stdout.decode()
        err = d.stderr.decode()
    assert limit.fullmatch(err[:-len(guard * 2)]), err
    assert err.endswith(guard * 2)
    cycles = ["in ping tick\n" + c for c in out.split("in ping tick\n")[1:]]
    assert cycles[:7] == [pings + failed + "left 2 life", pings + failed + "left 1 life",
                          pings + failed + "left 0 liferestarting vm 10.99.0.2(silent)",
                          cycles[3], pings + failed + "left 2 life", pings + failed + "left 1 life",
                          pings + failed + "left 0 life"]
    assert re.fullmatch(re.escape(pings + failed) + r"in boot grace for \d+s more, left 0 life\n", cycles[3])
    # Once the guard holds, nothing more: no life lost, so no "ping vm" text, and no reset.
    first = next(i for i, c in enumerate(cycles) if i >= 7 and "ping vm" not in c)
    assert len(cycles) - first >= 2
    assert all("ping vm" not in c for c in cycles[first:])
    assert host.ops().count("ResetVM_Task") == 1
