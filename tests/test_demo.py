"""The demo (scripts/demo) with the built daemon: it starts, shows the watching lines, and leaves nothing
behind, whichever way it ends. The whole road of the demo takes minutes and is run by hand."""
import os
import pathlib
import select
import signal
import subprocess
import time

import pytest

from conftest import ROOT, build_dir

DEMO = ROOT / "scripts" / "demo"
# Seconds the demo may take to set up its namespaces and fake host and to show the watching lines.
START_TIMEOUT = 60
# Seconds the demo may take to clean up and end after a signal.
STOP_TIMEOUT = 20
WATCHING = [b"watching virtual machine: addr=192.0.2.10, name=web\n",
            b"watching virtual machine: addr=198.51.100.20, name=db\n"]

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="the demo needs root for its network namespaces")


def start_demo(tmpdir):
    env = dict(os.environ, VMKEEPER_BUILD=str(build_dir()), TMPDIR=str(tmpdir))
    # As from a terminal: a suite started in the background by a shell has SIGINT ignored, and
    # Python does not turn an ignored SIGINT into Ctrl-C.
    return subprocess.Popen([str(DEMO)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def read_until(proc, wanted, timeout):
    """Reads the demo's standard output until every text of `wanted` has appeared in it."""
    out, deadline = b"", time.monotonic() + timeout
    while not all(w in out for w in wanted):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([proc.stdout], [], [], max(left, 0))
        chunk = os.read(proc.stdout.fileno(), 65536) if ready else b""
        if not chunk:
            proc.kill()
            _, err = proc.communicate()
            pytest.fail(f"demo output so far: {out!r}\nstderr: {err!r}")
        out += chunk
    return out


def namespaces_of(pid):
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.startswith(f"vkdemo-{pid}-")]


def processes_using(path):
    """Processes whose working directory or command line lies under `path`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cwd = os.readlink(entry / "cwd")
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if cwd.startswith(str(path)) or str(path).encode() in cmdline:
            found.append((entry.name, cmdline))
    return found


def assert_nothing_left(pid, tmpdir):
    assert namespaces_of(pid) == []
    assert processes_using(tmpdir) == []
    assert list(tmpdir.iterdir()) == []


@pytest.fixture
def demo_tmp(tmp_path):
    d = tmp_path / "tmp"
    d.mkdir()
    yield d
    # Whatever a failed test left: the demo's processes and namespaces.
    for pid, _ in processes_using(d):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.strip() else ""
        pid = name.split("-")[1] if name.startswith("vkdemo-") else ""
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            subprocess.run(["ip", "netns", "delete", name])


@needs_root
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_demo_shows_the_watching_lines_and_cleans_up_after_a_signal(demo_tmp, sig):
    proc = start_demo(demo_tmp)
    try:
        out = read_until(proc, [b"Ctrl-C ends the demo\n"] + WATCHING, START_TIMEOUT)
        assert out.startswith(b"demo: fake ESXi host on 127.0.0.1:")
        assert out.count(b"\n") == 3  # the set-up line, then the daemon's own output
        assert len(namespaces_of(proc.pid)) == 3
        proc.send_signal(sig)
        rest, err = proc.communicate(timeout=STOP_TIMEOUT)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    assert b"panic" not in err
    assert err.endswith(b"demo: stopped; its namespaces, processes and temporary files are gone\n")
    assert_nothing_left(proc.pid, demo_tmp)


@needs_root
def test_demo_killed_outright_takes_its_children_and_the_next_demo_sweeps_the_rest(demo_tmp):
    first = start_demo(demo_tmp)
    read_until(first, WATCHING, START_TIMEOUT)
    first.kill()
    first.communicate()
    deadline = time.monotonic() + STOP_TIMEOUT
    while processes_using(demo_tmp) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_using(demo_tmp) == []
    assert len(namespaces_of(first.pid)) == 3  # only a demo that runs can remove them

    second = start_demo(demo_tmp)
    try:
        read_until(second, WATCHING, START_TIMEOUT)
        assert namespaces_of(first.pid) == []
        second.send_signal(signal.SIGINT)
        second.communicate(timeout=STOP_TIMEOUT)
    finally:
        second.kill()
        second.wait()
    assert second.returncode == 0
    assert_nothing_left(second.pid, demo_tmp)


@needs_root
def test_demo_without_root_says_so_and_sets_up_nothing():
    # The script is fed on standard input, since the tree may lie where nobody cannot reach it.
    with open(DEMO, "rb") as script:
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-s"],
                           stdin=script, capture_output=True, timeout=30, cwd="/")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == b"scripts/demo: needs root, for its network namespaces: run it as sudo scripts/demo\n"
