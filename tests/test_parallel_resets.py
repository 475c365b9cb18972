"""The resets of a cycle with parallel_ping on, of the built binary in a network namespace of the
test's own, against the fake host whose reset tasks take real time: the cycle's resets start
together, at most parallel_resets at once, and their tasks are awaited together through one property
collector with a filter each; each machine keeps its own lines and its own failure text. The daemon
runs under libfaketime (tests/faketime.py)."""

from conftest import ping_net
from fakehost.harness import Daemon, clean_env

# Six guests beyond a veth pair whose far end has no address: all silent, all reset at the third
# cycle. The last one's task ends in error.
GUESTS = [(f"m{i}", f"10.99.0.{i + 1}") for i in range(1, 7)]
TASK_SECONDS = 1  # real seconds; ten of the daemon's
IN_FLIGHT = 3
SPEED = 10
STARTUP_TIMEOUT = 20


def test_a_cycles_resets_start_together_at_most_so_many_at_once(vmkeeper_bin, workdir, fakehost, netns, speedup):
    ns = netns("127.0.0.1 esxi.localdomain\n")
    ping_net(ns)
    vms = [{"id": str(i + 1), "name": name, "task": {"seconds": TASK_SECONDS}} for i, (name, _) in enumerate(GUESTS)]
    vms[-1]["task"] = {"seconds": TASK_SECONDS, "then": {"error": "It broke."}}
    host = fakehost({"users": {"root": "pw"}, "vms": vms}, https_port=443, wrap=ns.prefix)
    fast = speedup(SPEED)
    lines = ['user: "root"', 'password: "pw"', "parallel_ping: true", f"parallel_resets: {IN_FLIGHT}", "watch:"]
    for name, addr in GUESTS:
        lines += [f'  - name: "{name}"', f'    addr: "{addr}"']
    workdir.config("\n".join(lines) + "\n")
    with Daemon(vmkeeper_bin, workdir, fast.env(clean_env({"SSL_CERT_FILE": host.ca_file})), ns.prefix) as d:
        assert d.wait_stdout_lines(len(GUESTS), STARTUP_TIMEOUT), d.stderr
        # The third cycle resets all six: two rounds of three tasks.
        assert d.wait_until(lambda: b"It broke." in d.stderr, fast.real(3 * 60 + 15) + 4 * TASK_SECONDS + 30), \
            (d.stdout, d.stderr)
        assert d.wait_until(lambda: host.ops().count("DestroyPropertyCollector") == 1, 10), host.ops()
        third = d.stdout.decode().split("in ping tick\n")[3]
        assert d.stderr.decode() == "restart vm failed: It broke.\n"
    expected = "".join(f"start ping to {addr}\n" for _, addr in GUESTS)
    for name, addr in GUESTS:
        expected += f"finished ping to {addr}\nping vm {addr}({name}) failed, left 0 liferestarting vm {addr}({name})"
    assert third == expected
    soap = [r for r in host.requests() if r["op"] != "RetrieveProperties"]
    ops = [r["op"] for r in soap]
    first = ops.index("ResetVM_Task")
    # One collector, a filter for each task, one wait loop, the collector destroyed at the end.
    assert ops[first:].count("CreatePropertyCollector") == 1
    assert ops[first:].count("CreateFilter") == len(GUESTS)
    assert ops[-1] == "DestroyPropertyCollector"
    starts = [r["time"] for r in soap if r["op"] == "ResetVM_Task"]
    assert [r["this"]["value"] for r in soap if r["op"] == "ResetVM_Task"] == [str(i) for i in range(1, 7)]
    # Three start at once; the next three as the first tasks end, a task's time later.
    assert starts[IN_FLIGHT - 1] - starts[0] < TASK_SECONDS / 2, starts
    assert starts[IN_FLIGHT] - starts[0] >= TASK_SECONDS * 0.9, starts
    assert starts[-1] - starts[IN_FLIGHT] < TASK_SECONDS / 2, starts
