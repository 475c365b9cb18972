"""vmkeeper-check, the built binary, against the fake host: its table for machines that the host has or
lacks, guests that answer or not in network namespaces of the test's own, a process without the ping
permission, and the daemon's panic texts when start-up fails. It resets nothing."""
import subprocess

import pytest

import netns
from conftest import build_dir

LIST_OPS = ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"]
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
        # Three log-ins and listings, and nothing else: the check resets nothing.
        assert host.ops() == LIST_OPS * 3


@pytest.mark.parametrize("case", ["no config", "bad login", "argument"])
def test_start_up_failure_ends_with_the_daemons_panic_and_status_2(case, check_bin, workdir, fakehost):
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    if case != "no config":
        workdir.config(config(("db", "127.0.0.1")).replace('"pw"', '"wrong"'))
    r = check(check_bin, workdir, host.env(), args=["config.yaml"] if case == "argument" else ())
    assert (r.returncode, r.stdout) == (2, "")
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
