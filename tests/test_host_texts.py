"""A hostile host's texts, end to end: a reason phrase, a fault string, a task's message and a power
state carrying line breaks, terminal escapes, C1 controls and bidi overrides reach standard output,
standard error, vmkeeper-check's table and the notification socket with their controls escaped
(\\n, \\x1b, \\u009b, \\u202e, ...) and their printable text byte for byte, so that no such text can
add a line or drive the terminal of whoever reads it."""
import socket
import subprocess

import pytest

import netns
from conftest import build_dir, ping_net
from fakehost.harness import Daemon, FakeHost, clean_env

# Seconds for start-up against the fake host, and for one run of the check.
TIMEOUT = 20
# The fake host's status line is written as Latin-1: these characters go out as the bytes of a
# terminal's title sequence, a screen clear and U+009B (CSI) in UTF-8.
TERMINAL = "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
FORGED = "x\nrestart vm succeeded"
CONTROLS = "d\u00e9j\u00e0 \u0085\u009b\u202e\u2066\u007f fin"
CONTROLS_SHOWN = "d\u00e9j\u00e0 \\u0085\\u009b\\u202e\\u2066\\x7f fin"


def config(name="db", addr=""):
    return f'user: "root"\npassword: "pw"\nwatch:\n  - name: "{name}"\n    addr: "{addr}"\n'


def no_raw_controls(data):
    """Whether `data` holds no control but the line breaks and tabs of the program's own layout."""
    text = data.decode("utf-8", "replace")
    return not any(c < " " and c not in "\n\t" or "\x7f" <= c <= "\x9f" or c in "\u202e\u2066" for c in text)


@pytest.mark.parametrize("overrides,text", [
    ({"RetrieveServiceContent": {"status": 503, "reason": "Unavailable " + TERMINAL}},
     'POST "/sdk": 503 Unavailable \\x1b]0;owned\\a\\x1b[2J\\u009b'),
    ({"Login": {"fault": {"code": "ServerFaultCode", "string": FORGED}}},
     "ServerFaultCode: x\\nrestart vm succeeded"),
    ({"Login": {"fault": {"code": "ServerFaultCode", "string": CONTROLS}}},
     "ServerFaultCode: " + CONTROLS_SHOWN),
])
def test_start_up_failure_shows_the_hosts_controls_escaped(vmkeeper_bin, workdir, fakehost, overrides, text):
    host = fakehost({"users": {"root": "pw"}, "overrides": overrides})
    workdir.config(config())
    with Daemon(vmkeeper_bin, workdir, host.env()) as d:
        assert d.wait_exit(TIMEOUT) == 2
    err = d.stderr.decode()
    assert d.stdout == b""
    assert err.split("\n")[:2] == ["panic: " + text, ""], err
    assert no_raw_controls(d.stderr)


def test_certificate_name_in_libcurls_text_is_shown_escaped(vmkeeper_bin, workdir, tmp_path):
    # A certificate without subjectAltName whose common name sets the terminal's title: libcurl
    # names it in its text ("certificate subject name '...' does not match target host name").
    certs = tmp_path / "certs"
    certs.mkdir()

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=certs, check=True, capture_output=True)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", "-new", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
            "-subj", "/CN=texts CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-new", *key, "-keyout", "evil.key", "-out", "evil.csr", "-utf8",
            "-subj", "/CN=evil\x1b]0;owned\x07\u009bhost")
    openssl("x509", "-req", "-in", "evil.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "evil.pem", "-days", "1")
    host = FakeHost(tmp_path / "host", {"users": {"root": "pw"}})
    host.argv += ["--certs", str(certs), "--cert-name", "evil"]
    workdir.config(config())
    with host, Daemon(vmkeeper_bin, workdir, host.env()) as d:
        assert d.wait_exit(TIMEOUT) == 2
    assert d.stderr.decode().split("\n")[0] == (
        'panic: Post "https://esxi.localdomain/sdk": SSL: certificate subject name '
        "'evil\\x1b]0;owned\\a\\u009bhost' does not match target host name 'esxi.localdomain'")
    assert no_raw_controls(d.stderr)


def test_check_table_shows_a_power_state_with_a_line_break_in_its_row(workdir, fakehost):
    host = fakehost({"users": {"root": "pw"},
                     "vms": [{"id": "1", "name": "db", "power": "poweredOn\nweb  yes  poweredOn  answers"}]})
    workdir.config(config())
    r = subprocess.run([str(build_dir() / "vmkeeper-check")], cwd=workdir, env=host.env(), capture_output=True,
                       timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stderr
    power = "poweredOn\\nweb  yes  poweredOn  answers"
    lines = r.stdout.decode().split("\n")
    assert lines[:3] == [f"MACHINE  ON HOST  {'POWER'.ljust(len(power))}  ADDRESS  RESOLVES  ECHO",
                         f'db       yes      {power}  ""       no        -',
                         "  addr cannot be empty"]
    assert lines[3].startswith("ping permission: ") and lines[4:] == [""]


# The configured name, the administrator's own: written as it is, but it adds no line to a notification.
NAME = "db\nREADY=1"


@pytest.mark.skipif(netns.skip_reason() is not None, reason=netns.skip_reason() or "")
def test_failed_resets_and_the_status_line_show_the_hosts_controls_escaped(vmkeeper_bin, workdir, fakehost,
                                                                          netns, speedup, tmp_path):
    # 10.99.0.2, beyond a veth pair whose far end has no address, never answers: the third cycle
    # resets and its ResetVM_Task gets a fault, the fourth resets again and its task ends in error.
    ns = netns("127.0.0.1 esxi.localdomain\n")
    ping_net(ns)
    host = fakehost({"users": {"root": "pw"}, "vms": [{"id": "2", "name": NAME}],
                     "overrides": {"ResetVM_Task": {"call": 1, "fault": {
                         "code": "ServerFaultCode", "string": FORGED, "type": "InvalidPowerState"}}},
                     "task": ["queued", {"error": CONTROLS, "fault": "InvalidPowerState"}]},
                    https_port=443, wrap=ns.prefix)
    workdir.config(config('db\\nREADY=1', "10.99.0.2"))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(tmp_path / "notify.sock"))
    sock.settimeout(TIMEOUT)
    env = speedup(10).env(clean_env({"SSL_CERT_FILE": host.ca_file, "NOTIFY_SOCKET": str(tmp_path / "notify.sock"),
                                     "FAKETIME_DONT_RESET": "1"}))
    failed = ["restart vm failed: ServerFaultCode: x\\nrestart vm succeeded\n", f"restart vm failed: {CONTROLS_SHOWN}\n"]
    with Daemon(vmkeeper_bin, workdir, env, ns.prefix) as d:
        statuses = []
        while len(statuses) < 4:
            state = sock.recv(4096).decode()
            if "STATUS=cycle" in state and "answered" in state:
                statuses.append(state)
        assert d.wait_until(lambda: len(d.stderr.decode()) >= len("".join(failed)), TIMEOUT)
        assert d.stderr.decode() == "".join(failed)
    sock.close()
    vm = f"10.99.0.2({NAME})"
    assert d.stdout.decode().startswith(
        f"watching virtual machine: addr=10.99.0.2, name={NAME}\n"
        + "".join(f"in ping tick\nstart ping to 10.99.0.2\nfinished ping to 10.99.0.2\n"
                  f"ping vm {vm} failed, left {life} life" for life in (2, 1, 0))
        + f"restarting vm {vm}in ping tick\n")
    assert "restart vm succeeded" not in d.stdout.decode()
    assert statuses[2:] == [
        f"WATCHDOG=1\nSTATUS=cycle {n}: 0 of 1 machine answered, last reset: db\\nREADY=1 in cycle {n} (failed)"
        for n in (3, 4)]
    assert no_raw_controls(d.stdout.replace(NAME.encode(), b"")) and no_raw_controls(d.stderr)
