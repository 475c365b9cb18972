#!/usr/bin/python3
"""Cycles of the built daemon in which machines are reset, a cycle with names that never resolve,
and the fping and iputils ping anchors on the same addresses.

    sudo /usr/bin/python3 bench/reset_cycles.py [--build DIR] [--counts 100,1000] [--json FILE]
                                                [--serial-cap SECONDS]

Resets: COUNT guests, one in ten silent from the start, in network namespaces of their own (as
bench/cycles.py makes them); the fake ESXi host's reset task takes TASK_S seconds of real time. The
silent guests' lives run out in the third cycle, which resets all of them: it is measured from its
"in ping tick" line to its last line or the fake host's receipt of the last DestroyPropertyCollector
of its resets, whichever comes later.
Parallel runs go with the default parallel_resets (32) and with parallel_resets equal to the
number of resets. The floor of such a cycle: the longest single reset road (ResetVM_Task to the
DestroyPropertyCollector of its wait, measured alone in the same run) plus one silent probe.
A serial cycle of more than SERIAL_MEASURED machines would take over an hour to reach its third
cycle: it is estimated from the largest serial one measured (its probes per machine, plus one road
per reset).

Names: 100 guests (one in ten silent) and five more machines whose addresses are names that a
name server in the daemon's namespace takes and never answers (the resolver's defaults: 5 s, two
attempts); the first cycle, both modes, against the same cycle without the five.

Anchors: on each reset cycle's addresses, after its daemon has gone, `fping -c 4 -p 1000 -t 12000`
over all of them at once, and one `ping -c 4 -w 15` (iputils) for each address, all at once: the
length of one probe of every address by the tools administrators use.
"""
import argparse
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
import netns  # noqa: E402
from cycles import ANSWERING, SILENT, add_guest_net, guest_addr, single_runs  # noqa: E402
from fakehost.harness import Daemon, FakeHost  # noqa: E402

PERIOD = 60
STARTUP_TIMEOUT = 60
RESET_EVERY = 10
TASK_S = 2
SERIAL_CAP = 1500
# The largest serial reset cycle that is measured; larger ones are estimated from it.
SERIAL_MEASURED = 300
PARALLEL_CAP = 240
NAMES = [f"gone{i}.example" for i in range(1, 6)]
BLACK_HOLE = ("import socket, time\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('127.0.0.1', 53))\n"
              "print('ready', flush=True)\n"
              "time.sleep(100000)\n")


def guests(count):
    """[(name, addr, silent)]: one in RESET_EVERY silent, spread over the list."""
    out, ans, sil = [], 0, 0
    for i in range(count):
        if i % RESET_EVERY == RESET_EVERY // 2:
            out.append((f"m{i}", guest_addr(SILENT, sil), True))
            sil += 1
        else:
            out.append((f"m{i}", guest_addr(ANSWERING, ans), False))
            ans += 1
    return out


def make_net(lab, gs, tag):
    d = lab.namespace(f"rst{tag}")
    d.open_ping_sockets()
    add_guest_net(lab, d, f"ra{tag}", ANSWERING, 1, [a for _, a, s in gs if not s], False)
    add_guest_net(lab, d, f"rs{tag}", SILENT, 2, [a for _, a, s in gs if s], True)
    return d


def write_config(work, text):
    """config.yaml in `work`, readable by its owner only (it holds the password)."""
    path = work / "config.yaml"
    path.write_text(text)
    path.chmod(0o600)


def config(gs, parallel, in_flight=None, extra=()):
    lines = ['user: "root"', 'password: "pw"']
    if parallel:
        lines.append("parallel_ping: true")
    if in_flight:
        lines.append(f"parallel_resets: {in_flight}")
    lines.append("watch:")
    for name, addr, _ in list(gs) + list(extra):
        lines += [f'  - name: "{name}"', f'    addr: "{addr}"']
    return "\n".join(lines) + "\n"


def anchors(d, addrs, tmp, tag):
    """Seconds of one fping over all `addrs`, and of one iputils ping per address, all at once."""
    listing = tmp / f"addrs-{tag}"
    listing.write_text("".join(a + "\n" for a in addrs))
    t = time.monotonic()
    d.run("fping", "-q", "-c", "4", "-p", "1000", "-t", "12000", "-i", "1", "-f", str(listing), check=False,
          timeout=120)
    fping_s = time.monotonic() - t
    script = f"while read a; do ping -q -n -c 4 -w 15 \"$a\" >/dev/null & done < {listing}; wait"
    t = time.monotonic()
    d.run("/bin/sh", "-c", script, check=False, timeout=120)
    return round(fping_s, 3), round(time.monotonic() - t, 3)


def reset_roads(host):
    """Seconds from each ResetVM_Task to the DestroyPropertyCollector that ends its wait (serial) or
    the group's (parallel), as the fake host received them; and the time of the last destroy."""
    reqs = host.requests()
    resets = [r["time"] for r in reqs if r["op"] == "ResetVM_Task"]
    destroys = [r["time"] for r in reqs if r["op"] == "DestroyPropertyCollector"]
    return resets, destroys


def measure_resets(binary, tmp, lab, lock, count, mode, in_flight, cap):
    tag = f"{count}{mode[0]}{in_flight or ''}"
    gs = guests(count)
    with lock:
        d = make_net(lab, gs, tag)
    n_reset = sum(1 for g in gs if g[2])
    work = tmp / f"work-{tag}"
    work.mkdir()
    write_config(work, config(gs, mode == "parallel", in_flight))
    vms = [{"id": f"vm-{i}", "name": name, "task": {"seconds": TASK_S}} for i, (name, _, _) in enumerate(gs)]
    r = {"count": count, "mode": mode, "resets": n_reset, "in_flight": in_flight or (32 if mode == "parallel" else 1)}
    with FakeHost(tmp / f"host-{tag}", {"users": {"root": "pw"}, "vms": vms}, wrap=d.argv()) as host, \
            Daemon(binary, work, host.env(), argv_prefix=d.argv()) as dm:
        if not dm.wait_until(lambda: dm.stdout.count(b"watching virtual machine") >= count, STARTUP_TIMEOUT):
            raise RuntimeError(f"{tag}: no start-up: {dm.stderr[-300:]!r}")
        # The first cycle, without resets: the probes alone, as the anchors do them.
        if not dm.wait_until(lambda: b"in ping tick\n" in dm.stdout, PERIOD + 10):
            raise RuntimeError(f"{tag}: no tick")
        t_first = time.monotonic()

        def first_done():
            out = dm.stdout.split(b"in ping tick\n")[1]
            return out.count(b"finished ping to ") >= count and out.count(b"failed, left") >= n_reset
        if dm.wait_until(first_done, cap):
            r["probe_cycle_s"] = round(time.monotonic() - t_first, 3)
        # The third cycle: the one whose resets count.
        if not dm.wait_until(lambda: dm.stdout.count(b"in ping tick\n") >= 3, 2 * cap + 3 * PERIOD):
            raise RuntimeError(f"{tag}: no third tick")
        t0 = time.monotonic()
        want = n_reset if mode == "serial" else 1

        def done():
            return reset_roads(host)[1].__len__() >= want
        ended = dm.wait_until(done, cap) if mode == "parallel" else None
        if mode == "serial":
            end = time.monotonic() + cap
            while time.monotonic() < end and len(reset_roads(host)[1]) < want:
                time.sleep(0.2)
            ended = len(reset_roads(host)[1]) >= want
        t1 = time.monotonic()
        resets, destroys = reset_roads(host)
        r["ended"] = bool(ended)
        r["made"] = len(resets)

        # The cycle's last line: in a serial cycle the machines after the last reset come later.
        def lines_done():
            out = dm.stdout.split(b"in ping tick\n")[3] if dm.stdout.count(b"in ping tick\n") >= 3 else b""
            return out.count(b"finished ping to ") >= count and out.count(b"failed, left") >= n_reset
        # (A parallel cycle writes all its lines before its resets start.)
        lines_at = time.monotonic() if mode == "serial" and ended and dm.wait_until(lines_done, cap) else None
        if ended:
            r["cycle_s"] = round(max(destroys[-1], lines_at or 0) - t0, 3)
        else:
            # The machines it got through, and the resets' roads still to come.
            finished = dm.stdout.split(b"in ping tick\n")[3].count(b"finished ping to ")
            road = (destroys[0] - resets[0]) if destroys else TASK_S
            left = n_reset - len(destroys)
            r["cycle_s"] = round((t1 - t0) * count / max(finished, 1) + left * road, 3)
            r["finished"] = finished
        r["measured_s"] = round(t1 - t0, 3)
        r["stderr"] = dm.stderr.decode("utf-8", "replace")[:300]
    if mode == "parallel" and not in_flight:
        r["fping_s"], r["ping_s"] = anchors(d, [a for _, a, _ in gs], tmp, tag)
    return r


def single_road(binary, tmp, lab, lock):
    """Seconds of one reset road alone: ResetVM_Task to its DestroyPropertyCollector."""
    gs = [("m0", guest_addr(SILENT, 0), True)]
    with lock:
        d = make_net(lab, gs, "road")
    work = tmp / "work-road"
    work.mkdir()
    write_config(work, config(gs, False))
    vms = [{"id": "vm-0", "name": "m0", "task": {"seconds": TASK_S}}]
    with FakeHost(tmp / "host-road", {"users": {"root": "pw"}, "vms": vms}, wrap=d.argv()) as host, \
            Daemon(binary, work, host.env(), argv_prefix=d.argv()):
        end = time.monotonic() + 3 * PERIOD + 60
        while time.monotonic() < end and not reset_roads(host)[1]:
            time.sleep(0.2)
        resets, destroys = reset_roads(host)
        if not destroys:
            raise RuntimeError("single road: no reset")
        return round(destroys[0] - resets[0], 3)


def measure_names(binary, tmp, lab, lock, mode, with_names):
    tag = f"n{mode[0]}{int(with_names)}"
    gs = guests(100)
    with lock:
        d = make_net(lab, gs, tag)
    # The resolver's defaults, against a name server that never answers.
    (pathlib.Path("/etc/netns") / d.name / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    hole = d.popen("/usr/bin/python3", "-c", BLACK_HOLE, stdout=subprocess.PIPE, text=True)
    hole.stdout.readline()
    extra = [(f"n{i}", name, True) for i, name in enumerate(NAMES)] if with_names else []
    work = tmp / f"work-{tag}"
    work.mkdir()
    write_config(work, config(gs, mode == "parallel", extra=extra))
    vms = [{"id": f"vm-{i}", "name": name} for i, (name, _, _) in enumerate(gs + extra)]
    silent_n = sum(1 for g in gs if g[2])
    with FakeHost(tmp / f"host-{tag}", {"users": {"root": "pw"}, "vms": vms}, wrap=d.argv()) as host, \
            Daemon(binary, work, host.env(), argv_prefix=d.argv()) as dm:
        if not dm.wait_until(lambda: b"in ping tick\n" in dm.stdout, STARTUP_TIMEOUT + PERIOD):
            raise RuntimeError(f"{tag}: no tick")
        t0 = time.monotonic()

        def done():
            return (dm.stdout.count(b"finished ping to ") >= len(gs) and dm.stdout.count(b"failed, left") >= silent_n
                    and dm.stderr.count(b"ping to target failed") >= len(extra))
        dm.wait_until(done, SERIAL_CAP if mode == "serial" else PARALLEL_CAP)
        return {"mode": mode, "names": len(extra), "machines": len(gs), "cycle_s": round(time.monotonic() - t0, 3),
                "failed_lines": dm.stderr.count(b"ping to target failed")}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("VMKEEPER_BUILD", str(ROOT / "build")))
    ap.add_argument("--counts", default="100,1000")
    ap.add_argument("--serial-cap", type=float, default=SERIAL_CAP)
    ap.add_argument("--json")
    args = ap.parse_args()
    if netns.skip_reason():
        sys.exit(netns.skip_reason())
    binary = (pathlib.Path(args.build) / "vmkeeper").resolve()
    counts = [int(n) for n in args.counts.split(",")]
    out = {"task_s": TASK_S, "resets": [], "names": [], "errors": []}
    with contextlib.ExitStack() as stack:
        tmp = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-resets-")))
        lab = stack.enter_context(netns.Lab())
        out["single"] = single_runs(args.build, lab)
        lock = threading.Lock()

        def guarded(what, fn, *a):
            try:
                res = fn(*a)
                print(f"{what}: {res}", flush=True)
                return res
            except Exception as e:  # one failed configuration does not spoil the others
                out["errors"].append(f"{what}: {e}")
                print(f"{what}: FAILED: {e}", flush=True)

        jobs = []
        for c in counts:
            # A serial cycle of more machines outlasts the bench by far: estimated below.
            if c <= SERIAL_MEASURED:
                jobs.append(("resets", f"serial {c}", measure_resets, binary, tmp, lab, lock, c, "serial", None,
                             args.serial_cap))
            jobs.append(("resets", f"parallel {c}", measure_resets, binary, tmp, lab, lock, c, "parallel", None,
                         PARALLEL_CAP))
            if c // RESET_EVERY > 32:
                jobs.append(("resets", f"parallel {c} all in flight", measure_resets, binary, tmp, lab, lock, c,
                             "parallel", c // RESET_EVERY, PARALLEL_CAP))
        for mode in ("serial", "parallel"):
            for with_names in (False, True):
                jobs.append(("names", f"names {mode} {with_names}", measure_names, binary, tmp, lab, lock, mode,
                             with_names))
        road = {}
        threads = [threading.Thread(target=lambda: road.update(s=guarded("single road", single_road, binary, tmp,
                                                                         lab, lock)))]
        for kind, what, fn, *a in jobs:
            threads.append(threading.Thread(
                target=lambda kind=kind, what=what, fn=fn, a=a: (lambda res: res and out[kind].append(res))(
                    guarded(what, fn, *a))))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out["road_s"] = road.get("s")
    # A serial cycle of more machines, from the largest one measured: its probes scale with the
    # machines, and each of its resets adds one road.
    measured = [r for r in out["resets"] if r["mode"] == "serial" and r["ended"]]
    if measured and out["road_s"]:
        base = max(measured, key=lambda r: r["count"])
        per_machine = (base["cycle_s"] - base["resets"] * out["road_s"]) / base["count"]
        for c in counts:
            if c > SERIAL_MEASURED:
                n = len([g for g in guests(c) if g[2]])
                out["resets"].append({"count": c, "mode": "serial", "resets": n, "in_flight": 1, "ended": False,
                                      "estimated_from": base["count"],
                                      "cycle_s": round(per_machine * c + n * out["road_s"], 3)})
    for r in out["resets"]:
        if out["road_s"]:
            r["floor_s"] = round(out["single"]["silent"] + out["road_s"], 3)
    out["resets"].sort(key=lambda r: (r["count"], r["mode"], r["in_flight"]))
    out["names"].sort(key=lambda r: (r["mode"], r["names"]))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(out, indent=1) + "\n")
    print(json.dumps(out, indent=1))
    return 1 if out["errors"] else 0


if __name__ == "__main__":
    sys.exit(main())
