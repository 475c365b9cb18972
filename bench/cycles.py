#!/usr/bin/python3
"""The first cycle of the built daemon against many guests, one machine after another and with
parallel_ping on: its length, CPU time, wake-ups and resident memory.

    sudo /usr/bin/python3 bench/cycles.py [--build DIR] [--counts 10,30,100,300,1000]
                                          [--modes serial,parallel] [--serial-cap SECONDS] [--json FILE]
                                          [--metrics]

Each (count, mode) gets three network namespaces of its own: the daemon's, beside the fake ESXi
host (tests/fakehost) that lists COUNT machines; one that holds the answering guests' addresses;
and one that holds the silent guests' addresses and ignores echo requests. The guests are addresses
on the loopback device of those two namespaces, routed through one veth pair each, so a thousand
guests cost three namespaces and one neighbour entry per pair. One guest in thirty is silent (at
least one): 10 of 300, 33 of 1000. All (count, mode) runs go at the same time: the daemons are idle
but for their probes, so they do not slow one another, and the whole takes as long as the longest
cycle.

Measured from the "in ping tick" line to the last line of the cycle (every "finished ping to" line
and every silent guest's life text): the cycle's length; the CPU time of all the daemon's threads
(/proc/<pid>/task/*/schedstat); its voluntary context switches, that is its wake-ups; and its VmRSS
and VmHWM. The floor of the length is what the probes take by the rules of a run when each runs
alone: 15 s per silent guest and the length of one answering run (measured here, with the
icmp_probe tool, in a namespace of the same kind) per answering guest one after another, or the
longest single run with parallel_ping. A serial cycle that has not ended SERIAL_CAP seconds after
its tick is stopped; its length is then estimated from the machines it got through.

With --metrics the daemon also writes its metrics file (metrics_file) after the cycle, and the cycle
counts until the file with the cycle's figures is in place (metrics_s; cycle_s is then that figure).
"""
import argparse
import contextlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import netns  # noqa: E402
from fakehost.harness import Daemon, FakeHost  # noqa: E402

# Seconds from the hand-over to the first tick.
PERIOD = 60
STARTUP_TIMEOUT = 60
# One guest in this many is silent.
SILENT_EVERY = 30
# Seconds after its tick by which a serial cycle is given up and estimated.
SERIAL_CAP = 1100
# Seconds by which a parallel cycle must have ended.
PARALLEL_CAP = 120
# The two guest networks, each behind a /30 transfer network.
ANSWERING, SILENT = "10.1", "10.2"


def guest_addr(net, k):
    return f"{net}.{k // 250}.{k % 250 + 1}"


def guests(count):
    """[(name, addr, silent)] in the host's order."""
    silent_n = max(1, count // SILENT_EVERY)
    every = count // silent_n
    out, ans, sil = [], 0, 0
    for i in range(count):
        if i % every == every // 2 and sil < silent_n:
            out.append((f"m{i}", guest_addr(SILENT, sil), True))
            sil += 1
        else:
            out.append((f"m{i}", guest_addr(ANSWERING, ans), False))
            ans += 1
    return out


def add_guest_net(lab, daemon_ns, role, net, transfer, addrs, silent):
    """A namespace holding `addrs` on its loopback, routed from daemon_ns through a veth pair."""
    ns = lab.namespace(role)
    lab.link(daemon_ns, [f"10.255.{transfer}.1/30"], ns, [f"10.255.{transfer}.2/30"])
    daemon_ns.ip("route", "add", f"{net}.0.0/16", "via", f"10.255.{transfer}.2")
    batch = "".join(f"addr add {a}/32 dev lo\n" for a in addrs)
    subprocess.run(["ip", "-n", ns.name, "-batch", "-"], input=batch, text=True, check=True,
                   capture_output=True)
    if silent:
        ns.ignore_echo()
    return ns


def make_net(lab, count, tag):
    """The daemon's namespace with its guests; gives (daemon namespace, guests)."""
    d = lab.namespace(f"cyc{tag}")
    d.open_ping_sockets()
    gs = guests(count)
    add_guest_net(lab, d, f"ans{tag}", ANSWERING, 1, [a for _, a, s in gs if not s], False)
    add_guest_net(lab, d, f"sil{tag}", SILENT, 2, [a for _, a, s in gs if s], True)
    return d, gs


def task_sums(pid):
    """(CPU ns, voluntary switches) summed over the threads of `pid`."""
    cpu = vol = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            cpu += int((task / "schedstat").read_text().split()[0])
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    vol += int(line.split()[1])
        except OSError:
            pass
    return cpu, vol


def watch_file(path, text, stop):
    """Polls `path` every millisecond until it holds `text`; gives the monotonic time it first did."""
    while not stop.is_set():
        try:
            if text in path.read_text():
                return time.monotonic()
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    return None


def measure(binary, tmp, lab, lab_lock, count, mode, serial_cap, metrics=False):
    tag = f"{count}{mode[0]}"
    with lab_lock:  # namespaces are made one at a time
        d, gs = make_net(lab, count, tag)
    silent_n = sum(1 for g in gs if g[2])
    work = tmp / f"work-{tag}"
    work.mkdir()
    lines = ['user: "root"', 'password: "pw"']
    if mode == "parallel":
        lines.append("parallel_ping: true")
    prom = work / "vmkeeper.prom"
    if metrics:
        lines.append(f'metrics_file: "{prom}"')
    lines.append("watch:")
    for name, addr, _ in gs:
        lines += [f'  - name: "{name}"', f'    addr: "{addr}"']
    (work / "config.yaml").write_text("\n".join(lines) + "\n")
    vms = [{"id": f"vm-{i}", "name": name} for i, (name, _, _) in enumerate(gs)]
    result = {"count": count, "mode": mode, "silent": silent_n}
    with FakeHost(tmp / f"host-{tag}", {"users": {"root": "pw"}, "vms": vms}, wrap=d.argv()) as host, \
            Daemon(binary, work, host.env(), argv_prefix=d.argv()) as dm:
        pid = dm.proc.pid
        if not dm.wait_until(lambda: dm.stdout.count(b"watching virtual machine") >= count,
                             STARTUP_TIMEOUT):
            raise RuntimeError(f"{tag}: no start-up: {dm.stderr[-500:]!r}")
        time.sleep(1)
        result["rss_before_kib"] = dm.status_kib("VmRSS")
        if not dm.wait_until(lambda: b"in ping tick\n" in dm.stdout, PERIOD + 10):
            raise RuntimeError(f"{tag}: no tick")
        t0 = time.monotonic()
        cpu0, vol0 = task_sums(pid)
        written, stop = [], threading.Event()
        watcher = threading.Thread(
            target=lambda: written.append(watch_file(prom, "vmkeeper_cycles_total 1\n", stop)), daemon=True)
        if metrics:
            watcher.start()

        def done():
            out = dm.stdout
            return (out.count(b"finished ping to ") + dm.stderr.count(b"ping to target failed") >= count
                    and out.count(b"failed, left") >= silent_n)
        cap = serial_cap if mode == "serial" else PARALLEL_CAP
        ended = dm.wait_until(done, cap)
        t1 = time.monotonic()
        cpu1, vol1 = task_sums(pid)
        result["rss_kib"] = dm.status_kib("VmRSS")
        result["hwm_kib"] = dm.status_kib("VmHWM")
        finished = dm.stdout.count(b"finished ping to ")
        result["finished"] = finished
        result["failed_lines"] = dm.stderr.count(b"ping to target failed")
        result["stderr"] = dm.stderr.decode("utf-8", "replace")[:300]
        result["measured_s"] = round(t1 - t0, 3)
        result["ended"] = bool(ended)
        result["cycle_s"] = round(t1 - t0 if ended else (t1 - t0) * count / max(finished, 1), 3)
        result["cpu_ms"] = round((cpu1 - cpu0) / 1e6, 2)
        result["wakeups"] = vol1 - vol0
        if metrics:
            watcher.join(10)
            stop.set()
            if written and written[0] is not None:
                result["lines_s"] = result["cycle_s"]
                result["metrics_s"] = round(written[0] - t0, 3)
                result["cycle_s"] = max(result["cycle_s"], result["metrics_s"])
        # Machines that answered: all but the silent ones whose life text came.
        result["answered"] = finished - dm.stdout.count(b"failed, left")
    return result


def single_runs(build, lab):
    """Length in seconds of one answering and one silent run, each alone (the icmp_probe tool)."""
    d, _ = make_net(lab, 2, "floor")
    tool = pathlib.Path(build) / "icmp_probe"
    lengths = {}
    for kind, addr in (("answering", guest_addr(ANSWERING, 0)), ("silent", guest_addr(SILENT, 0))):
        out = d.run(str(tool), addr).stdout
        m = re.search(r"elapsed_us=(\d+)", out)
        if not m:
            raise RuntimeError(f"icmp_probe {addr}: {out!r}")
        lengths[kind] = int(m.group(1)) / 1e6
    return lengths


def floor_s(r, single):
    answering = r["count"] - r["silent"]
    if r["mode"] == "parallel":
        return single["silent"] if r["silent"] else single["answering"]
    return answering * single["answering"] + r["silent"] * single["silent"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("VMKEEPER_BUILD", str(ROOT / "build")))
    ap.add_argument("--counts", default="10,30,100,300,1000")
    ap.add_argument("--modes", default="serial,parallel")
    ap.add_argument("--serial-cap", type=float, default=SERIAL_CAP)
    ap.add_argument("--json", help="write the figures to this file")
    ap.add_argument("--metrics", action="store_true", help="with the metrics file on")
    args = ap.parse_args()
    if netns.skip_reason():
        sys.exit(netns.skip_reason())
    binary = (pathlib.Path(args.build) / "vmkeeper").resolve()
    counts = [int(n) for n in args.counts.split(",")]
    modes = args.modes.split(",")
    results, errors = [], []
    with contextlib.ExitStack() as stack:
        tmp = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-cycles-")))
        lab = stack.enter_context(netns.Lab())
        single = single_runs(args.build, lab)
        print(f"single runs: answering {single['answering']:.3f} s, silent {single['silent']:.3f} s",
              flush=True)
        lock = threading.Lock()

        def one(count, mode):
            try:
                r = measure(binary, tmp, lab, lock, count, mode, args.serial_cap, args.metrics)
                r["floor_s"] = round(floor_s(r, single), 3)
                results.append(r)
                est = "" if r["ended"] else f" (estimated: {r['finished']} machines in {r['measured_s']} s)"
                print(f"{mode:8s} {count:5d} machines ({r['silent']} silent): cycle {r['cycle_s']:8.2f} s"
                      f"{est}, {r['cycle_s'] / r['floor_s']:.2f} x floor {r['floor_s']:.2f} s; "
                      f"CPU {r['cpu_ms']} ms, {r['wakeups']} wake-ups, RSS {r['rss_kib']} KiB "
                      f"(before the tick {r['rss_before_kib']} KiB)", flush=True)
            except Exception as e:  # one failed configuration does not spoil the others
                errors.append(f"{mode} {count}: {e}")
                print(f"{mode} {count}: FAILED: {e}", flush=True)

        threads = [threading.Thread(target=one, args=(c, m)) for m in modes for c in counts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    results.sort(key=lambda r: (r["mode"], r["count"]))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"single": single, "cycles": results,
                                                       "errors": errors}, indent=1) + "\n")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
