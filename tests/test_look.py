"""The look before a reset and its evidence, end to end: the built daemon with power_check,
heartbeat_check, screenshot_before_reset and host_events against the fake host, in a network namespace
of the test's own where 10.99.0.2 never answers (as in test_watch_cycle.py), ten times faster than
real time (tests/faketime.py). Several machines share that silent address, so that one run shows
several roads side by side."""
import subprocess

import pytest

from conftest import build_dir, yaml_config
from fakehost.harness import Daemon, clean_env

SILENT = "10.99.0.2"
LIST_OPS = ["RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"]
TASK_OPS = ["CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx", "DestroyPropertyCollector"]
PERIOD = 60
# Real seconds for start-up, and a cycle's end after its tick (room for a slow, sanitized build).
STARTUP_TIMEOUT = 20
SLACK = 30
DENIED = "ServerFaultCode: Permission to perform this operation was denied."


def run(vmkeeper_bin, workdir, fakehost, ns, fast, scenario, names, settings):
    host = fakehost(dict({"users": {"root": "pw"}}, **scenario), https_port=443, wrap=ns.prefix)
    workdir.config(yaml_config([(n, SILENT) for n in names]) + settings)
    env = fast.env(clean_env({"SSL_CERT_FILE": host.ca_file}))
    return host, Daemon(vmkeeper_bin, workdir, env, ns.prefix)


def ops_of(host, vm_id):
    """The operations about machine `vm_id` (its _this or entity), in order."""
    out = []
    for r in host.requests():
        about = r["this"] if r["op"] in ("ResetVM_Task", "CreateScreenshot_Task") else r["args"].get("entity")
        if r["op"] == "RetrieveProperties" and r["this"]["value"] == "ha-property-collector":
            spec = r["args"]["specSet"]["objectSet"]["obj"]
            about = spec if spec["type"] == "VirtualMachine" else None
        if about and about.get("value") == vm_id:
            out.append(r["op"])
    return out


def test_powered_off_and_green_are_held_until_powered_on_and_red(vmkeeper_bin, workdir, fakehost,
                                                                  pingnet, speedup):
    fast = speedup()
    vms = [{"id": "1", "name": "off", "power": "poweredOff", "heartbeat": "gray"},
           {"id": "2", "name": "green", "heartbeat": "green"}]
    host, daemon = run(vmkeeper_bin, workdir, fakehost, pingnet, fast, {"vms": vms}, ["off", "green"],
                       "power_check: true\nheartbeat_check: true\nhost_events: true\nreset_limit: 1\n")
    held = (f"power check: vm {SILENT}(off) is poweredOff, not reset while it is not powered on\n"
            f"heartbeat check: vm {SILENT}(green) has a green VMware Tools heartbeat, not reset while it "
            "stays green\n")
    with daemon as d:
        # Cycle 3 asks and holds both; cycle 4 asks again in silence.
        assert host.wait_for_ops(len(LIST_OPS) + 6, fast.real(4 * PERIOD) + 2 * SLACK) and \
            host.ops().count("RetrieveProperties") >= 5, (d.stdout, d.stderr, host.ops())
        host.set_vm("1", power="poweredOn")
        host.set_vm("2", heartbeat="red")
        assert d.wait_until(lambda: len(host.events()) == 4, fast.real(2 * PERIOD) + SLACK), \
            (d.stdout, d.stderr, host.ops())
        assert d.stderr.decode() == held
        out = d.stdout.decode()
    # Held cycles lose their lives but reset nothing, and the limit of one counts none of them.
    assert out.count(f"ping vm {SILENT}(off) failed, left 0 life") == 1
    assert f"ping vm {SILENT}(off) failed, left -2 liferestarting vm {SILENT}(off)" in out
    assert f"ping vm {SILENT}(green) failed, left -2 liferestarting vm {SILENT}(green)" in out
    for vm_id in ("1", "2"):
        assert ops_of(host, vm_id) == ["RetrieveProperties", "LogUserEvent", "RetrieveProperties",
                                           "RetrieveProperties", "ResetVM_Task", "LogUserEvent"]
    silence = f"no echo reply from {SILENT} in "
    assert [(e["entity"], e["msg"]) for e in host.events()] == [
        ("1", f"vmkeeper did not reset this machine: {silence}3 cycles, but it is poweredOff"),
        ("2", f"vmkeeper did not reset this machine: {silence}3 cycles, but its VMware Tools heartbeat is green"),
        ("1", f"vmkeeper reset this machine: {silence}5 cycles"),
        ("2", f"vmkeeper reset this machine: {silence}5 cycles"),
    ]


def test_all_four_on_the_road_of_one_reset(vmkeeper_bin, workdir, fakehost, pingnet, speedup):
    fast = speedup()
    host, daemon = run(vmkeeper_bin, workdir, fakehost, pingnet, fast,
                       {"vms": [{"id": "7", "name": "db", "heartbeat": "red"}]}, ["db"],
                       "power_check: true\nheartbeat_check: true\nscreenshot_before_reset: true\n"
                       "host_events: true\n")
    with daemon as d:
        assert d.wait_until(lambda: len(host.events()) == 1, fast.real(3 * PERIOD) + SLACK), \
            (d.stdout, d.stderr, host.ops())
        out, err = d.stdout.decode(), d.stderr.decode()
    pings = f"in ping tick\nstart ping to {SILENT}\nfinished ping to {SILENT}\n"
    # The next cycle may have begun meanwhile.
    assert out.startswith("watching virtual machine: addr=10.99.0.2, name=db\n"
                   + pings + f"ping vm {SILENT}(db) failed, left 2 life"
                   + pings + f"ping vm {SILENT}(db) failed, left 1 life"
                   + pings + f"ping vm {SILENT}(db) failed, left 0 life"
                   + f"restarting vm {SILENT}(db)screenshot of vm {SILENT}(db): [datastore1] db/db-1.png\n"), out
    assert err == ""
    assert host.ops() == LIST_OPS + ["RetrieveProperties", "CreateScreenshot_Task", *TASK_OPS,
                                     "ResetVM_Task", *TASK_OPS, "LogUserEvent"]
    assert host.events()[0]["msg"] == (f"vmkeeper reset this machine: no echo reply from {SILENT} in 3 cycles; "
                                       "console screenshot before the reset: [datastore1] db/db-1.png")


def test_refused_and_endless_screenshots_and_refused_events_never_stop_the_reset(
        vmkeeper_bin, workdir, fakehost, pingnet, speedup):
    fast = speedup()
    refusal = {"code": "ServerFaultCode", "string": "Permission to perform this operation was denied.",
               "type": "NoPermission",
               "detail_xml": '<object type="VirtualMachine">2</object>'
                             "<privilegeId>VirtualMachine.Interact.CreateScreenshot</privilegeId>"}
    scenario = {"vms": [{"id": "1", "name": "slow", "screenshot_task": "never"}, {"id": "2", "name": "denied"}],
                "denied": ["Global.LogEvent"],
                "overrides": {"CreateScreenshot_Task": {"call": 2, "fault": refusal}}}
    host, daemon = run(vmkeeper_bin, workdir, fakehost, pingnet, fast, scenario, ["slow", "denied"],
                       "screenshot_before_reset: true\nhost_events: true\n")
    lacks = " (the account lacks the privilege "
    with daemon as d:
        assert d.wait_until(lambda: d.stderr.decode().count("host event") == 2, fast.real(3 * PERIOD) + 2 * SLACK), \
            (d.stdout, d.stderr, host.ops())
        err = d.stderr.decode()
    assert err == (f'screenshot of vm {SILENT}(slow) failed: Post "https://esxi.localdomain/sdk": '
                   "context deadline exceeded\n"
                   f"host event for vm {SILENT}(slow) failed: {DENIED}{lacks}Global.LogEvent)\n"
                   f"screenshot of vm {SILENT}(denied) failed: {DENIED}{lacks}"
                   "VirtualMachine.Interact.CreateScreenshot)\n"
                   f"host event for vm {SILENT}(denied) failed: {DENIED}{lacks}Global.LogEvent)\n")
    reqs = host.requests()
    shots = [r for r in reqs if r["op"] == "CreateScreenshot_Task"]
    resets = [r for r in reqs if r["op"] == "ResetVM_Task"]
    assert [r["this"]["value"] for r in resets] == ["1", "2"]
    # The endless screenshot holds its reset 30 of the daemon's seconds, not more; the refused one
    # not at all (the fake host's times are real seconds).
    assert fast.fake(resets[0]["time"] - shots[0]["time"]) == pytest.approx(30, abs=5)
    assert fast.fake(resets[1]["time"] - shots[1]["time"]) < 2
    assert host.events() == []


def test_check_shows_heartbeats_and_a_privilege_the_account_lacks(workdir, fakehost, pingnet):
    check_bin = build_dir() / "vmkeeper-check"
    vms = [{"id": "1", "name": "db", "heartbeat": "red"}, {"id": "2", "name": "web", "power": "poweredOff",
                                                          "heartbeat": "gray"}]
    host = fakehost({"users": {"root": "pw"}, "vms": vms, "denied": ["Global.LogEvent"]}, https_port=443,
                    wrap=pingnet.prefix)
    workdir.config(yaml_config([("db", "127.0.0.1"), ("web", SILENT)])
                   + "heartbeat_check: true\nscreenshot_before_reset: true\nhost_events: true\n")
    r = subprocess.run([*pingnet.prefix, str(check_bin)], cwd=workdir, capture_output=True, text=True, timeout=30,
                       env=clean_env({"SSL_CERT_FILE": host.ca_file}), stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stderr) == (1, "")
    lacks = "  the account lacks the privilege Global.LogEvent on this machine\n"
    assert r.stdout == ("MACHINE  ON HOST  POWER       HEARTBEAT  ADDRESS    RESOLVES  ECHO\n"
                        "db       yes      poweredOn   red        127.0.0.1  yes       answers\n" + lacks +
                        "web      yes      poweredOff  gray       10.99.0.2  yes       silent\n" + lacks +
                        "settings: heartbeat_check=true screenshot_before_reset=true host_events=true\n"
                        "ping permission: yes\n")
    # Asked within the session; nothing taken, nothing logged.
    assert host.ops() == LIST_OPS + ["HasPrivilegeOnEntity", "HasPrivilegeOnEntity", "Logout"]
    assert host.events() == []
