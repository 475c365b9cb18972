#!/usr/bin/python3
"""Soak: the built daemon, unmodified, for many cycles at high speed under Debian's faketime.

    python3 bench/soak.py --cycles N [--speed X] [--build DIR]

Needs root (network namespaces), iproute2, Debian's faketime and a C compiler. The daemon runs in a
"keeper" namespace beside the fake ESXi host (tests/fakehost, in real time) and watches three
guests in namespaces of their own, joined to the keeper by veth pairs (tests/netns.py):

- "up" answers every echo request;
- "down" never answers: it is reset at every cycle from its third on;
- "flap" answers for four cycles, then is silent for four, and so on: it is reset twice in
  every silent stretch and comes back.

The reset tasks succeed and fail in turn. The host ends a login session after 30 s (of the
daemon's time) without requests, so the first request of each cycle's resets finds the
session gone and the daemon logs in again. After each cycle the daemon's resident memory
and open descriptors are read from /proc; the last line is

    soak: N cycles, RSS A -> B KiB, fds C -> D

with the figures after the first and the last cycle. Before it, the run checks that the
daemon kept to its rules at that speed (every cycle's lines, each life count, every reset
and every failure line) and says how long it took; a broken rule ends the run with status 1.

faketime speeds up the daemon's clocks, sleeps and waits through tests/faketime.py, which
preloads libfaketime with a ppoll that scales the echo client's sub-second waits too.
"""
import argparse
import ctypes
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "tests"))
import faketime  # noqa: E402
import netns  # noqa: E402
from fakehost.harness import FakeHost  # noqa: E402

CLONE_NEWNET = 0x40000000
PERIOD = 60  # the daemon's cycle period, in its own seconds
SESSION_TTL = 30  # idle seconds (daemon time) after which the host ends a session
FLAP_STRETCH = 4  # cycles that flap answers, then cycles it is silent
POWERED_OFF = "The attempted operation cannot be performed in the current state (Powered off)."
SUCCEEDING = ["running", "success"]
FAILING = ["running", {"error": POWERED_OFF, "fault": "InvalidPowerState"}]

def echo_switch(name):
    """A descriptor of net.ipv4.icmp_echo_ignore_all in network namespace `name`: writing 1 or 0
    at offset 0 makes its kernel ignore or answer echo requests at once (a new process per switch
    could come too late on a loaded machine). It is opened by a thread that joins the namespace,
    and keeps pointing there."""
    box = {}

    def enter():
        libc = ctypes.CDLL(None, use_errno=True)
        ns_fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            if libc.setns(ns_fd, CLONE_NEWNET) != 0:
                box["error"] = os.strerror(ctypes.get_errno())
                return
        finally:
            os.close(ns_fd)
        box["fd"] = os.open("/proc/sys/net/ipv4/icmp_echo_ignore_all", os.O_WRONLY)

    t = threading.Thread(target=enter)
    t.start()
    t.join()
    if "fd" not in box:
        sys.exit(f"soak: cannot enter namespace {name}: {box.get('error')}")
    return box["fd"]


def descendant_running(root_pid, exe):
    """The pid of the process below root_pid (or root_pid itself) whose executable is `exe`."""
    children = {}
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                ppid = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(d.name))
    todo = [root_pid]
    while todo:
        pid = todo.pop()
        try:
            if os.readlink(f"/proc/{pid}/exe") == str(exe):
                return pid
        except OSError:
            pass
        todo.extend(children.get(pid, []))
    return None


def usage(pid):
    """(resident KiB, open descriptors) of process `pid`."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Output:
    """Collects a stream line by line in a thread, counting the lines that end with each of
    `marks`; `cond` is notified on each line."""

    def __init__(self, stream, cond, marks=()):
        self.text = []
        self.counts = dict.fromkeys(marks, 0)
        self.closed = False
        self._stream, self._cond = stream, cond
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self._stream.readline, b""):
            line = line.decode("utf-8", "replace")
            with self._cond:
                self.text.append(line)
                for mark in self.counts:
                    if line.endswith(mark):
                        self.counts[mark] += 1
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()


def expected_flap_silent(cycle):
    """Whether flap is silent in cycle `cycle` (1-based): answering in stretches 0, 2, ..."""
    return ((cycle - 1) // FLAP_STRETCH) % 2 == 1


def check(out, err, cycles, guests, host_ops):
    """The daemon's rules over the whole run. flap's silence is taken from what the daemon says
    of it (a cycle in which its echo switch came late is counted, not failed), the others' from
    their fixed behaviour. Gives what broke, the resets, the failed resets and those late cycles."""
    problems = []
    text = "".join(out)
    parts = text.split("in ping tick\n")
    if parts[0] != "".join(f"watching virtual machine: addr={guests[n]}, name={n}\n"
                           for n in ("flap", "down", "up")):
        problems.append(f"start-up lines: {parts[0]!r}")
    life = {"flap": 3, "down": 3}
    resets = late = 0
    for cycle, body in enumerate(parts[1:cycles + 1], start=1):
        flap_silent = f"ping vm {guests['flap']}(flap) failed" in body
        late += flap_silent != expected_flap_silent(cycle)
        want = ""
        for name in ("flap", "down", "up"):
            addr = guests[name]
            want += f"start ping to {addr}\nfinished ping to {addr}\n"
            silent = name == "down" or (name == "flap" and flap_silent)
            if not silent:
                if name in life:
                    life[name] = 3
                continue
            life[name] -= 1
            want += f"ping vm {addr}({name}) failed, left {life[name]} life"
            if life[name] <= 0:
                want += f"restarting vm {addr}({name})"
                resets += 1
        if body != want:
            problems.append(f"cycle {cycle}: {body!r}, want {want!r}")
            if len(problems) > 5:
                break
            # Carry on from what the daemon says, so one slip is reported once.
            for name in life:
                m = re.findall(rf"ping vm \S+\({name}\) failed, left (-?\d+) life", body)
                life[name] = int(m[-1]) if m else 3
    if len(parts) - 1 < cycles:
        problems.append(f"{len(parts) - 1} cycles written, want {cycles}")
    failed = sum(1 for line in err if line == f"restart vm failed: {POWERED_OFF}\n")
    others = [line for line in err if line != f"restart vm failed: {POWERED_OFF}\n"]
    if others:
        problems.append(f"other lines on standard error: {others[:5]!r}")
    if host_ops.get("ResetVM_Task", 0) < resets:
        problems.append(f"{resets} resets written, {host_ops.get('ResetVM_Task', 0)} ResetVM_Task received")
    if failed != resets // 2:
        problems.append(f"{failed} failed resets of {resets}, want {resets // 2}")
    if host_ops.get("CreatePropertyCollector") != host_ops.get("DestroyPropertyCollector"):
        problems.append(f"collectors: {host_ops}")
    return problems, resets, failed, late


def count_ops(log_file):
    ops = {}
    with open(log_file) as f:
        for line in f:
            m = re.search(r'"op": "(\w+)"', line)
            if m:
                ops[m.group(1)] = ops.get(m.group(1), 0) + 1
    return ops


def soak(cycles, speed, build):
    vmkeeper = (build / "vmkeeper").resolve()
    if not vmkeeper.exists():
        sys.exit(f"{vmkeeper} is missing: build it first")
    reason = netns.skip_reason() or (None if faketime.library() else "needs Debian's faketime")
    if reason:
        sys.exit(f"soak: {reason}")
    with tempfile.TemporaryDirectory(prefix="vmkeeper-soak-") as tmp, netns.Lab() as lab:
        tmp = pathlib.Path(tmp)
        fast = faketime.Speed(speed)
        keeper = lab.namespace("keeper")
        guests, ns = {}, {}
        for i, name in enumerate(("up", "down", "flap"), start=1):
            ns[name] = lab.namespace(name)
            guests[name] = f"10.232.{i}.2"
            lab.link(keeper, [f"10.232.{i}.1/24"], ns[name], [f"{guests[name]}/24"])
        keeper.open_ping_sockets()
        ns["down"].ignore_echo()
        flap_switch = echo_switch(ns["flap"].name)

        scenario = {
            "users": {"root": "pw"},
            # The listing's order is the cycle's order: up last, so its finished line ends a cycle.
            "vms": [{"id": "3", "name": "flap"}, {"id": "2", "name": "down"}, {"id": "1", "name": "up"}],
            "task_per_reset": [SUCCEEDING if n % 2 == 0 else FAILING for n in range(2 * cycles + 16)],
            "session_ttl": fast.real(SESSION_TTL),
        }
        host = FakeHost(tmp / "host", scenario, wrap=keeper.argv())
        work = tmp / "work"
        work.mkdir()
        (work / "config.yaml").write_text(
            'user: root\npassword: pw\nwatch:\n'
            + "".join(f'  - name: {n}\n    addr: "{guests[n]}"\n' for n in ("up", "down", "flap")))
        with host:
            env = fast.env(host.env())
            argv = keeper.argv(vmkeeper)
            cond = threading.Condition()
            started = time.monotonic()
            proc = subprocess.Popen(argv, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            lab.processes.append(proc)
            # flap is the first of a cycle and up the last: once flap's run is over, its
            # behaviour for the next cycle is set; up's finished line ends the cycle.
            flap_done, cycle_done = (f"finished ping to {guests[n]}\n" for n in ("flap", "up"))
            out = Output(proc.stdout, cond, (flap_done, cycle_done))
            err = Output(proc.stderr, cond)
            samples = {}
            try:
                pid = None
                for cycle in range(1, cycles + 1):
                    for mark in (flap_done, cycle_done):
                        with cond:
                            done = cond.wait_for(lambda: out.closed or out.counts[mark] >= cycle,
                                                 timeout=max(60.0, fast.real(10 * PERIOD)))
                        if not done or out.closed:
                            sys.exit(f"soak: the daemon stopped at cycle {cycle}\n"
                                     + "".join(out.text[-20:]) + "".join(err.text[-20:]))
                        if mark == flap_done:
                            os.pwrite(flap_switch, b"%d" % expected_flap_silent(cycle + 1), 0)
                    pid = pid or descendant_running(proc.pid, vmkeeper)
                    if cycle in (1, cycles) or cycle % 1000 == 0:
                        samples[cycle] = usage(pid)
                    if cycle % 1000 == 0:
                        print(f"soak: cycle {cycle}, {time.monotonic() - started:.0f} s", flush=True)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, 9)
                proc.wait()
            wall = time.monotonic() - started
            os.close(flap_switch)
            ops = count_ops(host.log_file)
        problems, resets, failed, late = check(out.text, err.text, cycles, guests, ops)
    for p in problems:
        print(f"soak: broken: {p}")
    print(f"soak: speed x{speed}, {wall:.0f} s; {resets} resets ({failed} failed), "
          f"{ops.get('Login', 0)} logins, {sum(ops.values())} requests; "
          f"flap's switch late in {late} cycles")
    print("soak: RSS KiB after cycles " + ", ".join(f"{c}: {samples[c][0]}" for c in sorted(samples)))
    (rss1, fd1), (rss2, fd2) = samples[1], samples[cycles]
    print(f"soak: {cycles} cycles, RSS {rss1} -> {rss2} KiB, fds {fd1} -> {fd2}", flush=True)
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, required=True)
    ap.add_argument("--speed", type=int, default=400, help="faketime's speed factor (default 400)")
    ap.add_argument("--build", type=pathlib.Path, default=TOP / "build")
    args = ap.parse_args()
    # Stopped from outside, the run still takes down its daemon, fake host and namespaces.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: sys.exit("soak: stopped by signal"))
    if args.cycles < 1:
        ap.error("--cycles must be at least 1")
    return soak(args.cycles, args.speed, args.build)


if __name__ == "__main__":
    sys.exit(main())
