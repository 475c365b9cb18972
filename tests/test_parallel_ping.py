"""A cycle with parallel_ping on, of the built binary in a network namespace of the test's own:
all machines are probed at the same time, the lines come in the documented order, and a machine
that gets no socket under the open-file limit gets its failure line while the others go on.
Slow: the first cycle comes a whole minute after start-up (both daemons share that minute)."""
import subprocess

import pytest

from fakehost.harness import Daemon, clean_env

# Answering guests on the loopback network and silent ones beyond a veth pair whose far end has
# no address, mixed; the host lists them in this order.
GUESTS = [("a", "127.0.0.1"), ("b", "10.99.0.2"), ("c", "127.0.0.2"), ("d", "127.0.0.3"),
          ("e", "10.99.0.3"), ("f", "127.0.0.4"), ("g", "127.0.0.5"), ("h", "10.99.0.4")]
SILENT = {"b", "e", "h"}
VMS = [{"id": str(i + 1), "name": name} for i, (name, _) in enumerate(GUESTS)]
STARTUP_TIMEOUT = 20
# A minute to the first tick, then one run's limit of 15 s, with room for a slow machine.
FIRST_CYCLE = 60 + 30
SETUP = ("echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range && "
         "ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
         "ip link set v0 up && ip link set v1 up")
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
        vmkeeper_bin, tmp_path, workdir, fakehost, netns):
    ns = netns("127.0.0.1 esxi.localdomain\n")
    subprocess.run([*ns.prefix, "/bin/sh", "-c", SETUP], check=True, capture_output=True)
    host = fakehost({"users": {"root": "pw"}, "vms": VMS}, https_port=443, wrap=ns.prefix)
    env = clean_env({"SSL_CERT_FILE": host.ca_file})
    workdir.config(config("true"))
    limited = type(workdir)(tmp_path / "limited")
    limited.mkdir()
    limited.config(config("yes"))
    # A hard limit that leaves room for the daemon's own files and a few sockets, so that the
    # later machines of the list get none.
    daemon = Daemon(vmkeeper_bin, workdir, env, ns.prefix)
    starved = Daemon(vmkeeper_bin, limited, env, [*ns.prefix, "prlimit", "--nofile=12:12", "--"])
    watching = "".join(f"watching virtual machine: addr={addr}, name={name}\n" for name, addr in GUESTS)
    with daemon as d, starved as s:
        for run in (d, s):
            assert run.wait_stdout_lines(len(GUESTS), STARTUP_TIMEOUT) == watching.split("\n")[:-1], run.stderr
        last = f"ping vm {GUESTS[-1][1]}({GUESTS[-1][0]}) failed, left 2 life"
        assert d.wait_until(lambda: d.stdout.decode().endswith(last), FIRST_CYCLE)
        assert d.stdout.decode() == watching + expected_cycle(len(GUESTS))
        assert d.stderr == b""

        # Sockets are opened in list order, so the machines past the limit are the last ones; each
        # gets its line and the others are reported as usual.
        def reported():
            return s.stdout.count(b"finished ping to "), s.stderr.count(NO_SOCKET.encode())
        assert s.wait_until(lambda: sum(reported()) == len(GUESTS), FIRST_CYCLE), (s.stdout, s.stderr)
        finished, starved_count = reported()
        assert 0 < finished and 0 < starved_count
        assert s.stdout.decode() == watching + expected_cycle(finished)
        assert s.stderr.decode() == NO_SOCKET * starved_count
        assert d.proc.poll() is None and s.proc.poll() is None
