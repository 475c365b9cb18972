#!/usr/bin/python3
"""Resident memory of the daemon after start-up against how many machines the host lists.

    sudo /usr/bin/python3 bench/startup_memory.py [--build DIR] [--listed 100,1000,5000] [--watched 10]

For each count it starts the built daemon in a network namespace of its own beside the fake ESXi
host (tests/fakehost), which lists that many realistic machines (about 51 KB of properties each, as
in testdata/vim25/responses/RetrieveProperties-realistic.xml), WATCHED of them configured. Once the
daemon has written its "watching" lines and settled, it reads VmRSS (resident now) and VmHWM (the
peak, during the listing) from /proc/<pid>/status, then stops it. Prints one line per count and,
with --json FILE, writes the figures there. The floor is the smallest listing: the claim is that
memory after start-up follows the watched machines, not the listed ones.
"""
import argparse
import contextlib
import json
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import netns  # noqa: E402
from fakehost.harness import Daemon, FakeHost  # noqa: E402

# Seconds a start-up against the largest listing may take (the fake host builds the reply in Python).
STARTUP_TIMEOUT = 300
# Seconds to let the daemon settle after its last "watching" line.
SETTLE = 1.0


def measure(binary, listed, watched, tmp, lab):
    """{'listed', 'watched', 'rss_kib', 'hwm_kib', 'startup_s'} of one start-up."""
    ns = lab.namespace("mem")
    vms = [{"id": f"vm-{i}", "name": f"m{i}", "template": "realistic"} for i in range(listed)]
    # The watched machines are spread over the listing.
    step = max(1, listed // watched)
    names = [f"m{i}" for i in range(0, listed, step)][:watched]
    work = tmp / f"work-{listed}"
    work.mkdir()
    text = 'user: "root"\npassword: "pw"\nwatch:\n' + "".join(
        f'  - name: "{n}"\n    addr: "127.0.0.1"\n' for n in names)
    (work / "config.yaml").write_text(text)
    with FakeHost(tmp / f"host-{listed}", {"users": {"root": "pw"}, "vms": vms}, wrap=ns.argv()) as host:
        start = time.monotonic()
        with Daemon(binary, work, host.env(), argv_prefix=ns.argv()) as d:
            if not d.wait_until(lambda: d.stdout.count(b"watching virtual machine") >= len(names)
                                or d.proc.poll() is not None, STARTUP_TIMEOUT):
                sys.exit(f"no start-up with {listed} listed: {d.stderr!r}")
            took = time.monotonic() - start
            time.sleep(SETTLE)
            if d.proc.poll() is not None:
                sys.exit(f"the daemon ended with {listed} listed: {d.stderr!r}")
            return {"listed": listed, "watched": len(names), "rss_kib": d.status_kib("VmRSS"),
                    "hwm_kib": d.status_kib("VmHWM"), "startup_s": round(took, 2)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("VMKEEPER_BUILD", str(ROOT / "build")))
    ap.add_argument("--listed", default="100,1000,5000")
    ap.add_argument("--watched", type=int, default=10)
    ap.add_argument("--json", help="write the figures to this file")
    args = ap.parse_args()
    if netns.skip_reason():
        sys.exit(netns.skip_reason())
    binary = (pathlib.Path(args.build) / "vmkeeper").resolve()
    results = []
    with contextlib.ExitStack() as stack:
        tmp = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-mem-")))
        lab = stack.enter_context(netns.Lab())
        for listed in (int(n) for n in args.listed.split(",")):
            r = measure(binary, listed, args.watched, tmp, lab)
            results.append(r)
            floor = results[0]["rss_kib"]
            print(f"listed {r['listed']:5d}, watched {r['watched']:3d}: RSS {r['rss_kib']:6d} KiB "
                  f"({r['rss_kib'] / floor:.2f} x the {results[0]['listed']}-machine floor), "
                  f"peak {r['hwm_kib']:6d} KiB, start-up {r['startup_s']} s", flush=True)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
