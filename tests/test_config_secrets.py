"""The password in config.yaml, end to end: a file that others may read or change is named at start by
the daemon and by vmkeeper-check (both go on), and the password's value, aliased into another key,
never leaves the password field: it reaches no URL, no request and no text."""
import subprocess

import pytest

from conftest import build_dir
from fakehost.harness import Daemon

VMS = [{"id": "1", "name": "db"}]
CONFIG = 'user: "root"\npassword: "pw"\nwatch:\n  - name: db\n    addr: ""\n'
WATCHING = "watching virtual machine: addr=, name=db\n"
# Seconds for start-up against the fake host.
TIMEOUT = 20


@pytest.mark.parametrize("mode,line", [
    (0o644, "config.yaml can be read by others (mode 0644); it holds the password\n"),
    (0o660, "config.yaml can be changed by others (mode 0660); it holds the password\n"),
    (0o640, ""),
])
def test_daemon_names_a_config_file_others_may_read_or_change_and_starts(vmkeeper_bin, workdir, fakehost,
                                                                         mode, line):
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    workdir.config(CONFIG, mode)
    with Daemon(vmkeeper_bin, workdir, host.env()) as d:
        assert d.wait_stdout_lines(1, TIMEOUT) == [WATCHING.rstrip("\n")], d.stderr
        assert d.wait_until(lambda: len(d.stderr) >= len(line), TIMEOUT)
        assert d.stderr.decode() == line
        assert d.proc.poll() is None
    assert host.ops() == ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"]


def test_check_names_it_too(workdir, fakehost):
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    workdir.config(CONFIG, 0o666)
    r = subprocess.run([str(build_dir() / "vmkeeper-check")], cwd=workdir, env=host.env(), capture_output=True,
                       text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert r.stderr == "config.yaml can be read and changed by others (mode 0666); it holds the password\n"
    assert r.returncode == 1 and r.stdout.startswith("MACHINE  ON HOST  POWER"), r.stdout


@pytest.mark.parametrize("aliased", ["host: *p\n", "reset_limit: *p\n", "watch: [{name: db, addr: *p}]\n"])
def test_the_passwords_value_aliased_into_another_key_is_refused_unseen(vmkeeper_bin, workdir, fakehost,
                                                                        aliased):
    host = fakehost({"users": {"root": "S3cretPassw0rd.example"}, "vms": VMS})
    workdir.config('user: "root"\npassword: &p S3cretPassw0rd.example\n' + aliased)
    with Daemon(vmkeeper_bin, workdir, host.env()) as d:
        assert d.wait_exit(TIMEOUT) == 2
    assert d.stdout == b""
    assert d.stderr.decode().split("\n")[:2] == [
        "panic: yaml: unmarshal errors:", "  line 2: the value of password cannot be used for another key"]
    assert b"S3cret" not in d.stderr
    assert host.ops() == [] and host.connects() == []
