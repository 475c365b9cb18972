"""vmkeeper-check, the built binary, against the fake host: its table for machines that the host has or
lacks, guests that answer or not in network namespaces of the test's own, a process without the ping
permission, and the daemon's panic texts (without its trace) when start-up fails. It resets nothing,
ends every session it opens, and ends within its limits on a host that holds a request."""
import os
import socket
import subprocess
import time

import pytest

import netns
from conftest import build_dir

LIST_OPS = ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties", "Logout"]
VMS = [{"id": "1", "name": "db"}, {"id": "2", "name": "web", "power": "poweredOff"},
       {"id": "3", "name": "Mail"}]
# Seconds a run of the check may take: start-up, and one echo request of at most 3 s per machine.
TIMEOUT = 30
PERMISSION_HINT = "net.ipv4.ping_group_range must include a group of this process"


@pytest.fixture(scope="module")
def check_bin():
    path = build_dir() / "vmkeeper-check"
    if not path.exists():
        pytest.fail(f"{path} is missing: build first")
    return path


def check(check_bin, workdir, env, prefix=(), args=()):
    return subprocess.run([*prefix, str(check_bin), *args], cwd=workdir, env=env, capture_output=True,
                          text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def config(*watch):
    lines = ['user: "root"', 'password: "pw"', "watch:"]
    for name, addr in watch:
        lines += [f'  - name: "{name}"', f'    addr: "{addr}"']
    return "\n".join(lines) + "\n"


@pytest.mark.skipif(netns.skip_reason() is not None, reason=netns.skip_reason() or "")
def test_table_of_found_missing_answering_and_silent_machines(check_bin, workdir, fakehost):
    with netns.Lab() as lab:
        keeper, guest = lab.namespace("keeper"), lab.namespace("guest")
        # 10.203.0.3 is on the guest's link but nobody has it: the request goes unanswered.
        lab.link(keeper, ["10.203.0.1/24"], guest, ["10.203.0.2/24"])
        keeper.open_ping_sockets()
        host = fakehost({"users": {"root": "pw"}, "vms": VMS}, wrap=keeper.argv())
        run = lambda: check(check_bin, workdir, host.env(), keeper.argv())  # noqa: E731

        workdir.config(config(("db", "10.203.0.2"), ("web", "::1")))
        r = run()
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == ("MACHINE  ON HOST  POWER       ADDRESS     RESOLVES  ECHO\n"
                            "db       yes      poweredOn   10.203.0.2  yes       answers\n"
                            "web      yes      poweredOff  ::1         yes       answers\n"
                            "ping permission: yes\n")

        # The settings in effect, and a key that the daemon would ignore, which fails a check in
        # which every machine answers.
        workdir.config(config(("db", "10.203.0.2"), ("web", "::1")) + "    reset_limit: 1\n"
                       + "    boot_grace: 5m\n" + "network-guard: true\n" + "boot_grace: 2m\n")
        r = run()
        assert (r.returncode, r.stderr) == (1, "")
        assert r.stdout == ("MACHINE  ON HOST  POWER       ADDRESS     RESOLVES  ECHO\n"
                            "db       yes      poweredOn   10.203.0.2  yes       answers\n"
                            "web      yes      poweredOff  ::1         yes       answers\n"
                            "  settings: boot_grace=5m\n"
                            "settings: boot_grace=2m\n"
                            'line 8: unknown key "reset_limit" in a watch item, ignored by the daemon; '
                            "reset_limit is known only at the top level\n"
                            'line 10: unknown key "network-guard", ignored by the daemon; '
                            "the nearest known key is network_guard\n"
                            "ping permission: yes\n")

        workdir.config(config(("db", "10.203.0.3"), ("mail", "127.0.0.1"), ("web", "")))
        r = run()
        assert (r.returncode, r.stderr) == (1, "")
        assert r.stdout == ("MACHINE  ON HOST  POWER       ADDRESS     RESOLVES  ECHO\n"
                            "db       yes      poweredOn   10.203.0.3  yes       silent\n"
                            "mail     no       -           127.0.0.1   yes       answers\n"
                            '  the host has "Mail"\n'
                            'web      yes      poweredOff  ""          no        -\n'
                            "  addr cannot be empty\n"
                            "ping permission: yes\n")

        keeper.sysctl("net.ipv4.ping_group_range", "1 0")
        workdir.config(config(("db", "10.203.0.2")))
        r = run()
        assert (r.returncode, r.stderr) == (1, "")
        assert r.stdout == ("MACHINE  ON HOST  POWER      ADDRESS     RESOLVES  ECHO\n"
                            "db       yes      poweredOn  10.203.0.2  yes       failed\n"
                            "  socket: permission denied\n"
                            f"ping permission: no (socket: permission denied): {PERMISSION_HINT}\n")
        # Four log-ins, listings and log-outs, and nothing else: the check resets nothing.
        assert host.ops() == LIST_OPS * 4
        assert host.live_sessions() == 0


def test_nine_runs_leave_no_session_on_the_host(check_bin, workdir, fakehost):
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    workdir.config(config(("db", "127.0.0.1")))
    for _ in range(9):
        assert check(check_bin, workdir, host.env()).returncode in (0, 1)
    assert host.ops() == LIST_OPS * 9
    assert host.live_sessions() == 0


@pytest.mark.parametrize("case", ["no config", "bad login", "argument"])
def test_start_up_failure_ends_with_the_daemons_panic_and_status_2(case, check_bin, workdir, fakehost):
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    if case != "no config":
        workdir.config(config(("db", "127.0.0.1")).replace('"pw"', '"wrong"'))
    r = check(check_bin, workdir, host.env(), args=["config.yaml"] if case == "argument" else ())
    assert (r.returncode, r.stdout) == (2, "")
    # One line: the daemon's first panic line, without its trace.
    assert r.stderr.count("\n") == 1 and r.stderr.endswith("\n")
    first = r.stderr.split("\n")[0]
    if case == "argument":
        assert r.stderr == ("usage: vmkeeper-check (in the directory of config.yaml; "
                            "it takes no arguments)\n")
        assert host.ops() == []
    elif case == "no config":
        assert first == "panic: open config.yaml: no such file or directory"
        assert r.stderr.split("\n")[1] == ""
        assert host.ops() == []
    else:
        assert first == ("panic: ServerFaultCode: Cannot complete login due to an incorrect user name "
                         "or password.")
        assert host.ops() == ["RetrieveServiceContent", "Login"]


# The run limit's thread still sleeps when a check that failed at once leaves main: ending the
# process then must not touch what main has already destroyed (it did, in about one run of six).
def test_a_check_that_ends_at_once_ends_cleanly_every_time(check_bin, workdir):
    for _ in range(40):
        r = check(check_bin, workdir, dict(os.environ))
        assert (r.returncode, r.stderr) == (2, "panic: open config.yaml: no such file or directory\n")


URL = 'Post "https://esxi.localdomain/sdk": '
HELD = {"hold": True}


# Each way the host's part can fail: its text alone on standard error, status 2, no table, and the
# session ended whenever Login made one. A held request ends at the check's host limit (60 s; 6 s
# at ten times the speed).
@pytest.mark.parametrize("case,overrides,ops,err", [
    ("unreachable", {}, [], URL + "Failed to connect to 127.0.0.1 port "),
    ("certificate", {}, [], URL + "SSL certificate problem: self-signed certificate"),
    ("login held", {"Login": HELD}, ["RetrieveServiceContent", "Login"],
     URL + "context deadline exceeded"),
    ("listing refused", {"CreateContainerView": {"fault": {
        "string": "Permission to perform this operation was denied.", "type": "NoPermission"}}},
     LIST_OPS[:3] + ["Logout"], "ServerFaultCode: Permission to perform this operation was denied."),
    ("listing held", {"RetrieveProperties": HELD}, LIST_OPS, URL + "context deadline exceeded"),
])
def test_host_failures_print_their_text_and_leave_no_session(case, overrides, ops, err, check_bin,
                                                           workdir, fakehost, speedup):
    host = fakehost({"users": {"root": "pw"}, "vms": VMS, "overrides": overrides},
                    self_signed=case == "certificate")
    env = host.env()
    if case == "unreachable":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            env = host.env({"HTTPS_PROXY": f"http://127.0.0.1:{s.getsockname()[1]}"})
    fast = speedup(10)
    workdir.config(config(("db", "127.0.0.1")))
    began = time.monotonic()
    r = check(check_bin, workdir, fast.env(env))
    took = fast.fake(time.monotonic() - began)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith("panic: " + err) and r.stderr.count("\n") == 1, r.stderr
    assert host.ops() == ops
    assert host.live_sessions() == 0
    if "held" in case:
        assert 60 <= took < 75, took
    else:
        assert took < 15, took


# A name server that takes every query and never answers.
SWALLOW = ("import socket\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.bind(('127.0.0.1', 53))\n"
           "print('ready', flush=True)\n"
           "while True: s.recv(4096)\n")


@pytest.mark.skipif(netns.skip_reason() is not None, reason=netns.skip_reason() or "")
def test_a_lookup_that_never_ends_stops_at_the_run_limit_after_the_logout(check_bin, workdir, fakehost,
                                                                          speedup):
    with netns.Lab() as lab:
        keeper = lab.namespace("keeper")
        # One lookup of "slow.example" lasts 5 tries of 30 s: past the run limit of 90 s.
        (netns.ETC_NETNS / keeper.name / "resolv.conf").write_text(
            "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
        server = keeper.popen("/usr/bin/python3", "-c", SWALLOW)
        assert server.stdout.readline() == "ready\n"
        host = fakehost({"users": {"root": "pw"}, "vms": VMS}, wrap=keeper.argv())
        fast = speedup(10)
        workdir.config(config(("db", "slow.example")))
        began = time.monotonic()
        r = check(check_bin, workdir, fast.env(host.env()), keeper.argv())
        took = fast.fake(time.monotonic() - began)
        assert (r.returncode, r.stdout, r.stderr) == (
            2, "", "panic: vmkeeper-check did not end within 1m30s\n")
        assert 90 <= took < 100, took
        # The session had ended before the lookups began.
        assert host.ops() == LIST_OPS
        assert host.live_sessions() == 0
