"""The daemon's start-up through a real proxy that nobody here wrote: Debian's tinyproxy.

tinyproxy runs on a free loopback port with its own configuration and forwards every CONNECT to the
fake host's own CONNECT proxy as its upstream, so the built-in name esxi.localdomain reaches the fake
host without any change to name resolution."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from fakehost.harness import Daemon, _die_with_parent, _stop, clean_env
from test_startup_host import TIMEOUT, USERS, yaml_config, start_up, watching

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
# Seconds tinyproxy may take to accept connections.
PROXY_START = 10

CONFIG = """Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients 20
Allow 127.0.0.1
ConnectPort 443
Upstream http 127.0.0.1:{upstream}
LogLevel Info
Syslog Off
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def tinyproxy(tmp_path):
    """Factory: tinyproxy(upstream_port) starts an own tinyproxy instance; returns its port."""
    procs = []

    def start(upstream):
        port = free_port()
        conf = tmp_path / "tinyproxy.conf"
        conf.write_text(CONFIG.format(port=port, upstream=upstream))
        log = open(tmp_path / "tinyproxy.log", "wb")
        procs.append(subprocess.Popen([TINYPROXY, "-d", "-c", str(conf)], stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      preexec_fn=_die_with_parent))
        end = time.monotonic() + PROXY_START
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                if procs[-1].poll() is not None:
                    break
                time.sleep(0.05)
        pytest.fail("tinyproxy did not start: " + (tmp_path / "tinyproxy.log").read_text())

    if not os.access(TINYPROXY, os.X_OK):
        pytest.fail("tinyproxy is not installed (scripts/install-deps installs it)")
    yield start
    for p in procs:
        _stop(p)


def test_start_up_through_tinyproxy(vmkeeper_bin, workdir, fakehost, tinyproxy):
    host = fakehost({"users": USERS, "vms": [{"id": "1", "name": "db"}, {"id": "2", "name": "web"}]})
    port = tinyproxy(host.proxy_port)
    workdir.config(yaml_config(watch=[("web", "127.0.0.2"), ("db", "127.0.0.1")]))
    env = clean_env({"HTTPS_PROXY": f"http://127.0.0.1:{port}", "SSL_CERT_FILE": host.ca_file})
    reqs = start_up(vmkeeper_bin, workdir, host,
                    [watching("127.0.0.1", "db"), watching("127.0.0.2", "web")], env)
    assert [r["op"] for r in reqs] == ["RetrieveServiceContent", "Login", "CreateContainerView",
                                       "RetrieveProperties"]
    connects = [e for e in host.log_entries() if e["kind"] == "connect"]
    # The tunnel came from tinyproxy (it names itself in Via), not straight from the daemon.
    assert [c["target"] for c in connects] == ["esxi.localdomain:443"]
    assert "tinyproxy" in connects[0]["headers"].get("Via", "")


def test_proxy_that_refuses_the_tunnel(vmkeeper_bin, workdir, fakehost, tinyproxy):
    # tinyproxy answers CONNECT with an error when its upstream turns the tunnel down.
    host = fakehost({"users": USERS, "proxy": {"status": 403, "reason": "Forbidden"}})
    port = tinyproxy(host.proxy_port)
    workdir.config(yaml_config())
    env = clean_env({"HTTPS_PROXY": f"http://127.0.0.1:{port}", "SSL_CERT_FILE": host.ca_file})
    with Daemon(vmkeeper_bin, workdir, env) as d:
        rc = d.wait_exit(TIMEOUT)
    assert rc == 2 and d.stdout == b""
    first = d.stderr.decode().split("\n")[0]
    assert first.startswith('panic: Post "https://esxi.localdomain/sdk": '), first
    assert host.ops() == []


def test_idle_tunnel_is_closed_by_the_daemon_at_the_first_tick_after_ninety_seconds(
        vmkeeper_bin, workdir, fakehost, speedup):
    # The start-up's connection, through the fake host's own proxy, then nothing to do: no
    # machine is watched. The ticks come at 60 and 120 s of the daemon's time.
    host = fakehost({"users": USERS})
    workdir.config(yaml_config())
    fast = speedup()
    with Daemon(vmkeeper_bin, workdir, fast.env(host.env())) as d:
        # The close comes before the tick's line; the proxy logs it a moment later.
        assert d.wait_until(lambda: d.stdout.count(b"in ping tick\n") == 2, fast.real(200)), d.stdout
        ends, give_up = [], time.monotonic() + 5
        while not ends and time.monotonic() < give_up:
            time.sleep(0.05)
            ends = [e for e in host.log_entries() if e["kind"] == "tunnel_end"]
        last_request = host.requests()[-1]["time"]
    assert host.ops() == ["RetrieveServiceContent", "Login", "CreateContainerView",
                          "RetrieveProperties"]
    # (The fake host may close its side first: at the TLS close the daemon sends before its own.)
    assert len(ends) == 1 and ends[0]["client_end"] is not None, ends
    idle = fast.fake(ends[0]["client_end"] - last_request)
    # Not before the pool's 90 s, and at the first tick after them: at most a period late.
    assert 90 <= idle <= 150, idle
