"""The 60-s wait for a reset task, in real time (about four and a half minutes, most of it the three
silent cycles before the reset): the roads of several cycles run on sped-up clocks elsewhere, and
this is the one that shows the wait on the real clock.

A keeper namespace, whose ping group range allows datagram ICMP sockets, holds the fake host and
the built daemon; the guest db, beyond a veth pair, ignores echo requests. The host's reset task is
queued, then running, and then never changes: the daemon gives up on it 60 s after its reset
request, destroys the collector and says so on standard error.
"""
import contextlib

import pytest

import netns
from fakehost.harness import Daemon, FakeHost

pytestmark = pytest.mark.skipif(netns.skip_reason() is not None, reason=netns.skip_reason() or "")

PERIOD = 60
TASK_WAIT = 60
# Real seconds past the tick of the third cycle by which its reset has given up: db's silent run
# (15 s), the task wait, and room for a slow (sanitized) build.
RESET_SLACK = 15 + TASK_WAIT + 45
# Real seconds the collector may outlive the deadline: the last wait's end and one request.
DESTROY_LATEST = 5
DB = "10.215.1.2"
FAILED = 'restart vm failed: Post "https://esxi.localdomain/sdk": context deadline exceeded\n'
LIST_OPS = ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"]


@pytest.mark.long
def test_reset_task_that_never_ends_is_given_up_sixty_seconds_after_the_reset(vmkeeper_bin, tmp_path):
    with contextlib.ExitStack() as stack:
        lab = stack.enter_context(netns.Lab())
        keeper, db = lab.namespace("keeper"), lab.namespace("db")
        lab.link(keeper, ["10.215.1.1/24"], db, [f"{DB}/24"])
        keeper.open_ping_sockets()
        db.ignore_echo()
        host = stack.enter_context(FakeHost(
            tmp_path / "host", {"users": {"root": "pw"}, "vms": [{"id": "2", "name": "db"}],
                                "task": ["queued", "running"]}, wrap=keeper.argv()))
        work = tmp_path / "work"
        work.mkdir()
        (work / "config.yaml").write_text(
            f'user: "root"\npassword: "pw"\nwatch:\n  - name: "db"\n    addr: "{DB}"\n')
        (work / "config.yaml").chmod(0o600)  # the owner's only: no warning about its mode
        d = stack.enter_context(Daemon(vmkeeper_bin, work, host.env(), argv_prefix=keeper.argv()))

        assert d.wait_until(lambda: d.stderr.decode() == FAILED,
                            3 * PERIOD + RESET_SLACK), (d.stdout, d.stderr, host.ops())
        # The fourth tick fell due during the wait: its cycle may have begun at once.
        out = d.stdout.decode()
        road = (f"watching virtual machine: addr={DB}, name=db\n"
                + "".join(f"in ping tick\nstart ping to {DB}\nfinished ping to {DB}\n"
                          f"ping vm {DB}(db) failed, left {life} life" for life in (2, 1, 0))
                + f"restarting vm {DB}(db)")
        assert out.startswith(road) and "in ping tick\n".startswith(out[len(road):][:13]), out
        assert d.proc.poll() is None
        requests = host.requests()[:11]

    assert [r["op"] for r in requests] == LIST_OPS + [
        "ResetVM_Task", "CreatePropertyCollector", "CreateFilter",
        "WaitForUpdatesEx", "WaitForUpdatesEx", "WaitForUpdatesEx", "DestroyPropertyCollector"]
    # The wait began when the reset request had its answer, after it arrived: a whole minute of
    # the real clock lies between the two ends.
    waited = requests[-1]["time"] - requests[4]["time"]
    assert TASK_WAIT <= waited < TASK_WAIT + DESTROY_LATEST, waited
