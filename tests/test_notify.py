"""The built daemon and the service manager's notification protocol: with NOTIFY_SOCKET naming a datagram
socket of the test's own, READY=1 and the status line come once the watch list is out, WATCHDOG=1 and a
new status line at every step of a cycle; a failed start-up sends nothing. The first cycle comes a
period after start-up, so the loop's test runs the daemon under libfaketime at ten times real speed."""
import socket

import pytest

from fakehost.harness import Daemon

VMS = [{"id": "1", "name": "db"}, {"id": "2", "name": "web"}]
# Neither machine is pinged: an empty address fails before any traffic, and each failure is a step.
CONFIG = 'user: "root"\npassword: "pw"\nwatch:\n  - name: db\n    addr: ""\n  - name: web\n    addr: ""\n'
WATCHING = "watching virtual machine: addr=, name=db\nwatching virtual machine: addr=, name=web\n"
FAILED = "ping to target failed: addr cannot be empty\n"
READY = "READY=1\nSTATUS=watching 2 machines, first cycle in 60 s"
# Seconds for start-up against the fake host, and for one datagram to arrive.
TIMEOUT = 20


@pytest.fixture
def notify_socket(tmp_path):
    path = tmp_path / "notify.sock"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(path))
    s.settimeout(TIMEOUT)
    yield s, str(path)
    s.close()


def receive(sock, n):
    return [sock.recv(4096).decode() for _ in range(n)]


def test_ready_and_status_once_the_watch_list_is_out(vmkeeper_bin, workdir, fakehost, notify_socket):
    sock, path = notify_socket
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    workdir.config(CONFIG)
    with Daemon(vmkeeper_bin, workdir, host.env({"NOTIFY_SOCKET": path})) as d:
        assert receive(sock, 1) == [READY]
        # READY follows the watching lines, which were written before it was sent; the test's reader
        # of the pipe may still be behind, so it is given the time to catch up.
        assert d.wait_until(lambda: len(d.stdout) >= len(WATCHING), TIMEOUT)
        assert d.stdout.decode() == WATCHING
        assert d.stderr == b""


def test_failed_start_up_sends_nothing(vmkeeper_bin, workdir, fakehost, notify_socket):
    sock, path = notify_socket
    host = fakehost({"users": {"root": "other"}, "vms": VMS})
    workdir.config(CONFIG)
    with Daemon(vmkeeper_bin, workdir, host.env({"NOTIFY_SOCKET": path})) as d:
        assert d.wait_exit(TIMEOUT) == 2
    sock.setblocking(False)
    with pytest.raises(BlockingIOError):
        sock.recv(4096)


def test_keep_alive_at_every_step_and_status_after_every_cycle(vmkeeper_bin, workdir, fakehost,
                                                               notify_socket, speedup):
    sock, path = notify_socket
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    workdir.config(CONFIG)
    env = speedup(10).env(host.env({"NOTIFY_SOCKET": path, "FAKETIME_DONT_RESET": "1"}))
    with Daemon(vmkeeper_bin, workdir, env) as d:
        assert receive(sock, 1) == [READY]
        # A cycle: the tick, each machine's failed probe, and the status line.
        for cycle in (1, 2):
            assert receive(sock, 4) == ["WATCHDOG=1"] * 3 + [
                f"WATCHDOG=1\nSTATUS=cycle {cycle}: 0 of 2 machines answered, no reset yet"]
        # The output of both cycles, as without a service manager.
        out, err = WATCHING + "in ping tick\nin ping tick\n", FAILED * 4
        assert d.wait_until(lambda: len(d.stdout) >= len(out) and len(d.stderr) >= len(err), TIMEOUT)
        assert d.stdout.decode().startswith(out) and d.stderr.decode().startswith(err), (d.stdout, d.stderr)
    assert host.ops() == ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"]
