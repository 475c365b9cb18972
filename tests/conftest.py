"""Shared fixtures for the tests of the built binary."""
import collections
import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VMKEEPER_BUILD", ROOT / "build"))


def sanitized(binary: pathlib.Path) -> bool:
    """Whether `binary` was built with the sanitizers. Their runtime reserves terabytes of address
    space (no address-space limit fits it) and opens a pipe to check memory before it trusts an
    object's type (so it cannot run once the open-file limit is reached)."""
    return b"__asan_init" in binary.read_bytes()


def pytest_configure(config):
    config.addinivalue_line("markers", "long: takes half a minute or more; started first")


def pytest_collection_modifyitems(items):
    # With several tests at a time (scripts/test), the long ones begin at once, side by side,
    # instead of one of them last on its own.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


def pytest_terminal_summary(terminalreporter):
    # A skipped test passes nothing: the run ends by saying how many did not run and why, in
    # place of a quiet "s" among the dots.
    skipped = terminalreporter.stats.get("skipped", [])
    if not skipped:
        return
    reasons = collections.Counter()
    for report in skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reasons[reason.removeprefix("Skipped: ")] += 1
    title = f"{len(skipped)} tests skipped: this run does not cover them"
    if os.geteuid() != 0:
        title += " (not root: the tests in network namespaces, of dpkg and of systemd need it)"
    terminalreporter.write_sep("!", title, red=True, bold=True)
    for reason, count in reasons.most_common():
        terminalreporter.write_line(f"{count:4d}  {reason}", red=True)


@pytest.fixture(scope="session")
def vmkeeper_bin() -> pathlib.Path:
    path = build_dir() / "vmkeeper"
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (cmake -S . -B build -G Ninja && cmake --build build)")
    return path


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The Debian package that cpack makes from the build under test, made once per run."""
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(build_dir() / "CPackConfig.cmake"), "-B", str(out)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("vmkeeper_*.deb"))
    assert len(debs) == 1, r.stdout
    return debs[0]


def yaml_config(watch=(), user="root", password="pw"):
    """A config.yaml with the credentials and the watch list of (name, addr) pairs."""
    def q(text):  # a JSON string is a YAML double-quoted scalar
        return json.dumps(text, ensure_ascii=False)
    lines = [f"user: {q(user)}", f"password: {q(password)}", "watch:" if watch else "watch: []"]
    for name, addr in watch:
        lines += [f"  - name: {q(name)}", f"    addr: {q(addr)}"]
    return "\n".join(lines) + "\n"


# --- fake ESXi host (tests/fakehost) -------------------------------------------------------

from fakehost.harness import FakeHost  # noqa: E402


@pytest.fixture
def fakehost(tmp_path):
    """Factory: fakehost(scenario, **FakeHost options) starts a fake host, stopped at the test's end."""
    hosts = []

    def start(scenario, **kwargs):
        host = FakeHost(tmp_path / f"fakehost{len(hosts)}", scenario, **kwargs).start()
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        host.stop()


class WorkDir(type(pathlib.Path())):
    """A working directory for one daemon run; config(text) writes its config.yaml, readable and
    writable by its owner only (the daemon warns about a file that others may read or change)."""

    def config(self, text, mode=0o600):
        path = self / "config.yaml"
        path.write_text(text)
        path.chmod(mode)
        return self


@pytest.fixture
def workdir(tmp_path):
    d = WorkDir(tmp_path / "work")
    d.mkdir()
    return d


@pytest.fixture
def speedup():
    """Factory: speedup(speed=faketime.SPEED) gives a faketime.Speed, whose env(...) runs the
    daemon that many times faster than real time. Fails when libfaketime is not installed."""
    import faketime

    def make(speed=faketime.SPEED):
        try:
            return faketime.Speed(speed)
        except RuntimeError as e:
            pytest.fail(str(e))

    return make


@pytest.fixture
def netns():
    """Factory: netns(hosts_text) makes a network namespace of the test's own (tests/netns.py),
    with only `lo` (up) and hosts_text as its /etc/hosts; its `prefix` runs a command inside.
    Removed, with what runs in it, at the test's end. Skips without root."""
    import netns as namespaces

    reason = namespaces.skip_reason()
    if reason:
        pytest.skip(reason)
    with namespaces.Lab() as lab:
        yield lambda hosts_text: lab.namespace("test", hosts=hosts_text)


# Every group may open ping sockets, and a veth pair v0 (10.99.0.1/24) - v1 is up: an address of
# 10.99.0.0/24 beyond it answers once it is added to v1, and never before.
_PING_NET = ("echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range && "
             "ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
             "ip link set v0 up && ip link set v1 up")


def ping_net(ns):
    """Makes namespace `ns` (of the netns fixture) one that guests can be pinged in: see _PING_NET."""
    subprocess.run([*ns.prefix, "/bin/sh", "-c", _PING_NET], check=True, capture_output=True)


@pytest.fixture
def pingnet(netns):
    """A namespace of the test's own in which the fake host's name is loopback, set up by ping_net."""
    ns = netns("127.0.0.1 esxi.localdomain\n")
    ping_net(ns)
    return ns
