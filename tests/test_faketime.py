"""The sped-up clocks of tests/faketime.py keep the echo client's timing: its one-second grid of
requests and its time limit, in the daemon's own seconds, in a tenth of the real time."""
import time

import pytest

import netns
from conftest import build_dir

pytestmark = pytest.mark.skipif(netns.skip_reason() is not None, reason=netns.skip_reason() or "")


def test_silent_run_keeps_its_grid_and_limit_at_ten_times_speed(speedup):
    fast = speedup(10)
    with netns.Lab() as lab:
        probe, guest = lab.namespace("probe"), lab.namespace("guest")
        lab.link(probe, ["10.203.0.1/24"], guest, ["10.203.0.2/24"])
        probe.open_ping_sockets()
        guest.ignore_echo()
        began = time.monotonic()
        r = probe.run(build_dir() / "icmp_probe", "10.203.0.2", 4, 15000, env=fast.env())
        took = time.monotonic() - began
    assert (r.returncode, r.stderr) == (0, "")
    stats = dict(f.split("=") for f in r.stdout.splitlines()[-1].split())
    # All four requests within the limit, and the run ends at the limit of its own clock.
    assert (stats["sent"], stats["recv"]) == ("4", "0")
    assert 15.0 <= int(stats["elapsed_us"]) / 1e6 < 15.5
    assert took < fast.real(15) + 3
