"""A cycle with parallel_ping on, of the built binary in a network namespace of the test's own:
all machines are probed at the same time, the lines come in the documented order, a soft
open-file limit below the hard one is raised to it, and a machine that gets no socket under the
hard limit gets its failure line while the others go on. The
daemons run under libfaketime (tests/faketime.py), so the first cycle comes seconds after start-up."""
import contextlib
import re

import pytest

from conftest import ping_net, sanitized
from fakehost.harness import Daemon, clean_env

# Answering guests on the loopback network and silent ones beyond a veth pair whose far end has
# no address, mixed; the host lists them in this order.
GUESTS = [("a", "127.0.0.1"), ("b", "10.99.0.2"), ("c", "127.0.0.2"), ("d", "127.0.0.3"),
          ("e", "10.99.0.3"), ("f", "127.0.0.4"), ("g", "127.0.0.5"), ("h", "10.99.0.4")]
SILENT = {"b", "e", "h"}
VMS = [{"id": str(i + 1), "name": name} for i, (name, _) in enumerate(GUESTS)]
STARTUP_TIMEOUT = 20
# The daemon's seconds to the end of its first cycle: a minute to the tick, then one run's limit
# of 15 s; and real seconds of room for a slow machine.
FIRST_CYCLE, ROOM = 60 + 15, 30
NO_SOCKET = "ping to target failed: socket: too many open files\n"


def config(parallel):
    lines = ['user: "root"', 'password: "pw"', f"parallel_ping: {parallel}", "watch:"]
    for name, addr in GUESTS:
        lines += [f'  - name: "{name}"', f'    addr: "{addr}"']
    return "\n".join(lines) + "\n"


def expected_cycle(reported):
    """One cycle's standard output when the first `reported` machines got a socket."""
    out = "in ping tick\n" + "".join(f"start ping to {addr}\n" for _, addr in GUESTS)
    for name, addr in GUESTS[:reported]:
        out += f"finished ping to {addr}\n"
        if name in SILENT:
            out += f"ping vm {addr}({name}) failed, left 2 life"
    return out


def test_all_machines_probed_at_once_in_list_order_and_past_the_open_file_limit(
        vmkeeper_bin, tmp_path, workdir, fakehost, netns, speedup):
    ns = netns("127.0.0.1 esxi.localdomain\n")
    ping_net(ns)
    host = fakehost({"users": {"root": "pw"}, "vms": VMS}, https_port=443, wrap=ns.prefix)
    fast = speedup()
    env = fast.env(clean_env({"SSL_CERT_FILE": host.ca_file}))
    workdir.config(config("true"))
    limited = type(workdir)(tmp_path / "limited")
    limited.mkdir()
    limited.config(config("yes"))
    raised = type(workdir)(tmp_path / "raised")
    raised.mkdir()
    raised.config(config("true"))
    # A hard limit that leaves room for the daemon's own files and a few sockets, so that the
    # later machines of the list get none; and the same soft limit below a hard one with room for
    # all, which the daemon raises to the hard one, so that every machine gets its socket.
    daemon = Daemon(vmkeeper_bin, workdir, env, ns.prefix)
    starved = Daemon(vmkeeper_bin, limited, env, [*ns.prefix, "prlimit", "--nofile=12:12", "--"])
    lifted = Daemon(vmkeeper_bin, raised, env, [*ns.prefix, "prlimit", "--nofile=12:64", "--"])
    watching = "".join(f"watching virtual machine: addr={addr}, name={name}\n" for name, addr in GUESTS)
    with contextlib.ExitStack() as stack:
        runs = [stack.enter_context(daemon)]
        if not sanitized(vmkeeper_bin):
            runs += [stack.enter_context(starved), stack.enter_context(lifted)]
        for run in runs:
            assert run.wait_stdout_lines(len(GUESTS), STARTUP_TIMEOUT) == watching.split("\n")[:-1], run.stderr
        last = f"ping vm {GUESTS[-1][1]}({GUESTS[-1][0]}) failed, left 2 life"
        for d in runs[:1] + runs[2:]:
            assert d.wait_until(lambda: d.stdout.decode().endswith(last), fast.real(FIRST_CYCLE) + ROOM), \
                (d.stdout, d.stderr)
            assert d.stdout.decode() == watching + expected_cycle(len(GUESTS))
            assert d.stderr == b""
            assert d.proc.poll() is None
        if len(runs) == 1:
            return
        s = runs[1]

        # Sockets are opened in list order, so the machines past the limit are the last ones; each
        # gets its line and the others are reported as usual.
        def reported():
            return s.stdout.count(b"finished ping to "), s.stderr.count(NO_SOCKET.encode())
        assert s.wait_until(lambda: sum(reported()) == len(GUESTS), fast.real(FIRST_CYCLE) + ROOM), \
            (s.stdout, s.stderr)
        finished, starved_count = reported()
        assert 0 < finished and 0 < starved_count
        assert s.stdout.decode() == watching + expected_cycle(finished)
        # Said once at start: the limit leaves the last machines without a socket.
        shortage = re.match(r"parallel_ping: the open-file limit of 12 leaves no socket for the last machines of "
                            r"the list \(8 machines watched, \d+ files open\); they will not be probed\n",
                            s.stderr.decode())
        assert shortage, s.stderr
        assert s.stderr.decode()[shortage.end():] == NO_SOCKET * starved_count
        assert s.proc.poll() is None
