"""Replies that never end, against the built binary under an address-space limit of 1 GiB: at start-up
each ends the daemon with the text of the limit passed (status 2); in the reset road each fails its
reset with "restart vm failed: <text>" and the watch loop goes on; memory stays bounded throughout."""
import time

import pytest

from conftest import ping_net, sanitized
from fakehost.harness import Daemon, clean_env
from test_startup_host import USERS, panic_line, yaml_config

# Seconds a start-up may take against an endless reply.
TIMEOUT = 60
# The address-space limit the daemon runs under, and the peak resident memory it must stay below.
ADDRESS_SPACE = 1 << 30
PEAK_RSS = 128 << 20
HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<soapenv:Envelope '
        'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>')

CASES = [
    ("machines", "RetrieveProperties", HEAD + '<RetrievePropertiesResponse xmlns="urn:vim25">', "<returnval/>",
     "RetrieveProperties: reply over the limit of 10000 machines"),
    ("machine name", "RetrieveProperties",
     HEAD + '<RetrievePropertiesResponse xmlns="urn:vim25"><returnval><obj type="VirtualMachine">1</obj>'
     '<propSet><name>name</name><val xsi:type="xsd:string">', "n",
     "RetrieveProperties: reply over the limit of 65536 bytes in one text"),
    ("view reference", "CreateContainerView",
     HEAD + '<CreateContainerViewResponse xmlns="urn:vim25"><returnval type="ContainerView">', "v",
     "CreateContainerView: reply over the limit of 65536 bytes in one text"),
    ("nesting", "Login", HEAD + '<LoginResponse xmlns="urn:vim25">', "<returnval>",
     "Login: reply over the limit of 256 nested elements"),
    ("trailers", "Login", HEAD + '<LoginResponse xmlns="urn:vim25"/></soapenv:Body></soapenv:Envelope>',
     {"trailer": "X-Pad: " + "p" * 100}, "Login: reply over the limit of 307200 bytes of header lines"),
    ("gzip bomb of blanks", "RetrieveProperties", HEAD + '<RetrievePropertiesResponse xmlns="urn:vim25">',
     {"repeat": " ", "gzip": True}, "RetrieveProperties: reply over the limit of 1073741824 bytes"),
]


@pytest.mark.parametrize("op,head,repeat,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_endless_reply_ends_start_up_in_bounded_memory(vmkeeper_bin, workdir, fakehost, op, head, repeat, text):
    host = fakehost({"users": USERS, "vms": [{"id": "1", "name": "db"}],
                     "overrides": {op: {"endless": dict({"head": head}, **(
                         repeat if isinstance(repeat, dict) else {"repeat": repeat}))}}})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    asan = sanitized(vmkeeper_bin)
    # The daemon ends within milliseconds, too soon to be caught in /proc: GNU time gives its peak
    # resident memory over its whole life once it has ended. Started from time (a small process),
    # the figure holds no part of this test's own memory, which a child started from here would.
    peak_file = workdir / "peak-kib"
    prefix = () if asan else ("time", "-f", "%M", "-o", str(peak_file),
                              "prlimit", f"--as={ADDRESS_SPACE}", "--")
    peak = 0
    with Daemon(vmkeeper_bin, workdir, host.env(), argv_prefix=prefix) as d:
        rc = d.wait_exit(TIMEOUT)
        assert panic_line(d, rc) == text
    assert host.ops()[-1] == op
    if not asan:
        peak = int(peak_file.read_text().split()[-1]) << 10
        assert 0 < peak < PEAK_RSS, peak
    print(f"{op}: peak RSS {peak >> 10} KiB")


# The reset road with the daemon at twenty times real speed: a cycle every 3 s. Each endless reply
# ends within milliseconds, so no deadline of the road comes near.
SPEED = 20
# Daemon seconds for the four resets: start-up, then cycles 1 to 6, with room for a slow machine.
ROAD_TIMEOUT = 600
SILENT = "10.99.0.2"  # beyond a veth pair whose far end has no address
ROAD_OVERRIDES = {
    "ResetVM_Task": {"call": 1, "endless": {
        "head": HEAD + '<ResetVM_TaskResponse xmlns="urn:vim25"><returnval type="Task">', "repeat": "t"}},
    "CreatePropertyCollector": {"call": 1, "endless": {
        "head": HEAD + '<CreatePropertyCollectorResponse xmlns="urn:vim25"><returnval type="PropertyCollector">',
        "repeat": "c"}},
    "WaitForUpdatesEx": {"call": 1, "endless": {
        "head": HEAD + '<WaitForUpdatesExResponse xmlns="urn:vim25"><returnval><version>', "repeat": "7"}},
}
# The resets of cycles 3, 4 and 5 meet one endless reply each; the one of cycle 6 succeeds.
ROAD_ERRORS = ("restart vm failed: ResetVM_Task: reply over the limit of 65536 bytes in one text\n"
               "restart vm failed: CreatePropertyCollector: reply over the limit of 65536 bytes in one text\n"
               "restart vm failed: WaitForUpdatesEx: reply over the limit of 65536 bytes in one text\n")


def peak_of(pid):
    """The peak resident memory (VmHWM) of a running process, in bytes; 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def test_endless_replies_in_the_reset_road_fail_the_reset_and_the_loop_goes_on(
        vmkeeper_bin, workdir, fakehost, netns, speedup):
    ns = netns("127.0.0.1 esxi.localdomain\n")
    ping_net(ns)
    host = fakehost({"users": {"root": "pw"}, "vms": [{"id": "2", "name": "silent"}],
                     "overrides": ROAD_OVERRIDES}, https_port=443, wrap=ns.prefix)
    workdir.config(f'user: "root"\npassword: "pw"\nwatch:\n  - name: "silent"\n    addr: "{SILENT}"\n')
    asan = sanitized(vmkeeper_bin)
    fast = speedup(SPEED)
    env = fast.env(clean_env({"SSL_CERT_FILE": host.ca_file}))
    prefix = [*ns.prefix] if asan else [*ns.prefix, "prlimit", f"--as={ADDRESS_SPACE}", "--"]
    peak = 0
    with Daemon(vmkeeper_bin, workdir, env, argv_prefix=prefix) as d:
        deadline = time.monotonic() + fast.real(ROAD_TIMEOUT)
        # The fourth reset starts only once the loop has gone on past the three that failed.
        while (d.proc.poll() is None and time.monotonic() < deadline
               and d.stdout.decode().count("restarting vm 10.99.0.2(silent)") < 4):
            peak = max(peak, peak_of(d.proc.pid))
            time.sleep(0.02)
        assert d.stdout.decode().count("restarting vm 10.99.0.2(silent)") >= 4, d.stdout
        assert d.stderr.decode().startswith(ROAD_ERRORS), d.stderr
        assert d.proc.poll() is None, "the watch loop goes on"
    ops = host.ops()
    assert ops[4:7] == ["ResetVM_Task", "ResetVM_Task", "CreatePropertyCollector"], ops
    if not asan:
        assert 0 < peak < PEAK_RSS, peak
    print(f"reset road: peak RSS {peak >> 10} KiB")


def test_reset_reply_with_very_many_attributes_fails_the_reset_at_once(
        vmkeeper_bin, workdir, fakehost, netns, speedup):
    # 600,000 attributes (8 MB) in one start tag held the reset step 166 s while libxml2 checked them
    # for duplicates, past every deadline; the reply is refused at its first block now.
    ns = netns("127.0.0.1 esxi.localdomain\n")
    ping_net(ns)
    many = "".join(f' a{i}="1"' for i in range(600000))
    reply = (HEAD + f'<ResetVM_TaskResponse xmlns="urn:vim25"><returnval type="Task"{many}>haTask-2</returnval>'
             '</ResetVM_TaskResponse></soapenv:Body></soapenv:Envelope>')
    host = fakehost({"users": {"root": "pw"}, "vms": [{"id": "2", "name": "silent"}],
                     "overrides": {"ResetVM_Task": {"call": 1, "raw": reply}}}, https_port=443, wrap=ns.prefix)
    workdir.config(f'user: "root"\npassword: "pw"\nwatch:\n  - name: "silent"\n    addr: "{SILENT}"\n')
    fast = speedup(SPEED)
    with Daemon(vmkeeper_bin, workdir, fast.env(clean_env({"SSL_CERT_FILE": host.ca_file})),
                argv_prefix=[*ns.prefix]) as d:
        deadline = time.monotonic() + fast.real(ROAD_TIMEOUT)
        while d.proc.poll() is None and time.monotonic() < deadline and b"restart vm failed" not in d.stderr:
            time.sleep(0.02)
        started = time.monotonic()
        while d.proc.poll() is None and time.monotonic() < started + 10 and b"\n" not in d.stderr:
            time.sleep(0.02)
        assert d.stderr.decode().startswith(
            "restart vm failed: ResetVM_Task: reply over the limit of 64 attributes in one element\n"), d.stderr
        assert d.proc.poll() is None, "the watch loop goes on"


def test_cookies_set_on_every_reply_stay_within_the_jars_bound(vmkeeper_bin, workdir, fakehost, netns, speedup):
    # Each reply of the reset road sets 49 cookies never set before: the first fills the jar to its
    # 50 (the session's cookie among them), and no later one adds to it; the session stays.
    ns = netns("127.0.0.1 esxi.localdomain\n")
    ping_net(ns)
    road = ["ResetVM_Task", "CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx", "DestroyPropertyCollector"]
    host = fakehost({"users": {"root": "pw"}, "vms": [{"id": "2", "name": "silent"}],
                     "cookie_flood": {"count": 49, "ops": road}}, https_port=443, wrap=ns.prefix)
    workdir.config(f'user: "root"\npassword: "pw"\nwatch:\n  - name: "silent"\n    addr: "{SILENT}"\n')
    fast = speedup(SPEED)
    with Daemon(vmkeeper_bin, workdir, fast.env(clean_env({"SSL_CERT_FILE": host.ca_file})),
                argv_prefix=[*ns.prefix]) as d:
        deadline = time.monotonic() + fast.real(ROAD_TIMEOUT)
        while d.proc.poll() is None and time.monotonic() < deadline and host.ops().count("DestroyPropertyCollector") < 3:
            time.sleep(0.02)
        assert host.ops().count("DestroyPropertyCollector") >= 3, host.ops()
        assert d.stderr == b"", d.stderr
    later = [r for r in host.requests() if r["op"] not in ("RetrieveServiceContent", "Login")]
    counts = [len(r["headers"].get("Cookie", "").split("; ")) for r in later]
    assert max(counts) == 50, counts
    assert all(r["cookie_ok"] for r in later)
