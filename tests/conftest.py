"""Shared fixtures for the tests of the built binary."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VMKEEPER_BUILD", ROOT / "build"))


@pytest.fixture(scope="session")
def vmkeeper_bin() -> pathlib.Path:
    path = build_dir() / "vmkeeper"
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (cmake -S . -B build -G Ninja && cmake --build build)")
    return path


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
    """A working directory for one daemon run; config(text) writes its config.yaml."""

    def config(self, text):
        (self / "config.yaml").write_text(text)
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
def netns(tmp_path):
    """Factory: netns(hosts_text) makes a private network+mount namespace whose /etc/hosts is
    hosts_text; returns a harness.NetNs (its `prefix` runs a command inside). Skips without root."""
    from fakehost.harness import NetNs

    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    made = []

    def make(hosts_text):
        made.append(NetNs(tmp_path, hosts_text))
        return made[-1]

    yield make
    for ns in made:
        ns.close()
