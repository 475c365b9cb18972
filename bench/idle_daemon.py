#!/usr/bin/python3
"""What an idle vmkeeper does between two cycles: its system calls and its wake-ups.

Between two cycles the daemon has nothing to do, and it must sleep in the kernel until the next
tick instead of polling. This measures it on the built binary, unmodified:

    sudo /usr/bin/python3 bench/idle_daemon.py [--build DIR] [--empty] [--span SECONDS]

It starts the daemon in a network namespace of its own (tests/netns.py) beside the fake ESXi host
(tests/fakehost), which it reaches through the fake host's CONNECT proxy, watching one machine whose
guest answers at the namespace's loopback address 127.0.0.1 (with --empty: no machine at all). Then:

1. Before the first tick, with no tracer: the context switches of every thread of the daemon over
   SPAN seconds (default 50), from /proc/<pid>/task/<tid>/status.
2. After the first cycle has ended, between the first and the second tick: `strace -f -tt` attached
   to every thread for SPAN seconds. It counts the system calls of each thread and by name, and the
   wake-ups: the returns of the calls that block (clock_nanosleep, poll, futex, ...). The context
   switches over this span are read too; they include those that attaching strace causes.

The threads of the daemon are listed in both phases by their names: a thread of libcurl (its
resolver or connections) would show up there and in the counts. Takes about two minutes (the first
tick comes a minute after start-up). Needs root (namespaces, ping group range, ptrace) and strace.
Exit status 1 when the daemon woke more than MAX_IDLE_WAKEUPS times in either span, else 0.
"""
import argparse
import collections
import contextlib
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import netns  # noqa: E402
from fakehost.harness import Daemon, FakeHost  # noqa: E402

# Seconds between start-up and the first tick, and between ticks.
PERIOD = 60
# Seconds a start-up, or one cycle with one answering guest, may take.
STARTUP_TIMEOUT = 30
# Seconds to let the end of a cycle or of start-up settle before a span begins.
SETTLE = 1
# Wake-ups in one idle span that still count as sleeping (an interrupted sleep resumed, say).
MAX_IDLE_WAKEUPS = 2
# System calls that block the caller until something happens; each return is one wake-up.
BLOCKING = {"clock_nanosleep", "nanosleep", "restart_syscall", "poll", "ppoll", "select",
            "pselect6", "epoll_wait", "epoll_pwait", "epoll_pwait2", "futex", "read", "recvfrom",
            "recvmsg", "accept", "accept4", "wait4"}
# One line of `strace -f -tt -o`: thread id, time, then the call, its resumption or a signal.
LINE = re.compile(r"(\d+)\s+(\d\d:\d\d:\d\d\.\d+)\s+(.*)")
CALL = re.compile(r"([a-z_0-9]+)\(")
RESUMED = re.compile(r"<\.\.\. ([a-z_0-9]+) resumed>")


def threads(pid):
    """{tid: (name, voluntary, involuntary context switches)} of every thread of `pid`."""
    found = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = dict(line.split(":\t", 1) for line in
                          (task / "status").read_text().splitlines() if ":\t" in line)
        except OSError:
            continue  # the thread ended meanwhile
        found[int(task.name)] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]),
                                 int(fields["nonvoluntary_ctxt_switches"]))
    return found


def switches_report(before, after):
    lines = []
    for tid in sorted(set(before) | set(after)):
        name, v0, n0 = before.get(tid, (after.get(tid, ("?",))[0], 0, 0))
        _, v1, n1 = after.get(tid, (name, v0, n0))
        gone = "" if tid in after else " (ended)"
        new = " (new)" if tid not in before else ""
        lines.append(f"  thread {tid} {name}{new}{gone}: voluntary +{v1 - v0}, involuntary +{n1 - n0}")
    return lines


def voluntary(before, after):
    """Voluntary context switches of all threads from `before` to `after` (new threads in full)."""
    return sum(v - before.get(tid, (name, 0, 0))[1] for tid, (name, v, _) in after.items())


def parse_trace(path):
    """Counts of a trace: per thread and per name the calls made, and the wake-ups."""
    calls, wakeups, names = collections.Counter(), collections.Counter(), collections.Counter()
    events = []
    for raw in path.read_text().splitlines():
        m = LINE.match(raw)
        if not m:
            continue
        tid, stamp, rest = int(m.group(1)), m.group(2), m.group(3)
        if rest.startswith(("---", "+++")):
            events.append(f"  {stamp} thread {tid}: {rest}")
            continue
        resumed = RESUMED.match(rest)
        name = resumed.group(1) if resumed else (CALL.match(rest).group(1) if CALL.match(rest) else "?")
        if not resumed:
            calls[tid] += 1
            names[name] += 1
        finished = "<unfinished ...>" not in rest and "<detached ...>" not in rest
        if finished and name in BLOCKING:
            wakeups[tid] += 1
        events.append(f"  {stamp} thread {tid}: {rest[:150]}")
    return calls, wakeups, names, events


def wait_output(daemon, text, count, timeout):
    if not daemon.wait_until(lambda: daemon.stdout.decode().count(text) >= count, timeout):
        sys.exit(f"no {text!r} within {timeout} s; stdout {daemon.stdout!r}, stderr {daemon.stderr!r}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("VMKEEPER_BUILD", str(ROOT / "build")))
    ap.add_argument("--empty", action="store_true", help="watch no machine at all")
    ap.add_argument("--span", type=float, default=50, help="seconds of each measured span")
    args = ap.parse_args()
    if args.span > PERIOD - 8:
        sys.exit(f"a span must fit between two ticks: at most {PERIOD - 8} s")
    binary = (pathlib.Path(args.build) / "vmkeeper").resolve()
    if netns.skip_reason():
        sys.exit(netns.skip_reason())
    watch = "watch: []\n" if args.empty else 'watch:\n  - name: "lo"\n    addr: "127.0.0.1"\n'
    cycle_end = "in ping tick\n" if args.empty else "finished ping to 127.0.0.1\n"

    with contextlib.ExitStack() as stack:
        tmp = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="vk-idle-")))
        lab = stack.enter_context(netns.Lab())
        ns = lab.namespace("idle")
        ns.open_ping_sockets()
        host = stack.enter_context(FakeHost(tmp / "host", {"users": {"root": "pw"},
                                                           "vms": [{"id": "1", "name": "lo"}]},
                                            wrap=ns.argv()))
        (tmp / "config.yaml").write_text('user: "root"\npassword: "pw"\n' + watch)
        daemon = stack.enter_context(Daemon(binary, tmp, host.env(), argv_prefix=ns.argv()))
        pid = daemon.proc.pid  # `ip netns exec` execs the daemon in place
        # The hand-over to the loop follows the listing's reply (and the watching line, if any).
        if len(host.wait_for_ops(4, STARTUP_TIMEOUT)) < 4:
            sys.exit(f"no start-up: stderr {daemon.stderr!r}")
        started = time.monotonic()
        if not args.empty:
            wait_output(daemon, "watching virtual machine", 1, STARTUP_TIMEOUT)
        print(f"vmkeeper idle benchmark: {binary}, watching "
              f"{'no machine' if args.empty else '127.0.0.1 (lo)'}, spans of {args.span:g} s")

        # Phase 1: from the hand-over to just before the first tick, nobody traces the daemon.
        time.sleep(SETTLE)
        before = threads(pid)
        time.sleep(args.span)
        after = threads(pid)
        assert time.monotonic() - started < PERIOD, "the first span ran into the first tick"
        print(f"\nphase 1: {args.span:g} s before the first tick, no tracer")
        print("\n".join(switches_report(before, after)))
        idle1 = voluntary(before, after)

        # Phase 2: between the first and the second tick, strace on every thread.
        wait_output(daemon, cycle_end, 1, PERIOD + STARTUP_TIMEOUT)
        tick1 = time.monotonic()
        time.sleep(SETTLE)
        trace = tmp / "trace"
        before = threads(pid)
        tracer = subprocess.Popen(["strace", "-f", "-tt", "-qq", "-o", str(trace), "-p", str(pid)],
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(args.span)
        tracer.send_signal(signal.SIGINT)  # strace detaches and leaves the daemon running
        tracer.wait(10)
        after = threads(pid)
        assert time.monotonic() - tick1 < PERIOD - 2, "the traced span ran into the second tick"
        if daemon.stdout.decode().count("in ping tick\n") != 1:
            sys.exit("a second cycle came during the traced span")
        calls, wakeups, names, events = parse_trace(trace)
        print(f"\nphase 2: {args.span:g} s after the first cycle, before the second tick, strace -f")
        for tid in sorted(after):
            print(f"  thread {tid} {after[tid][0]}: {calls[tid]} system calls, "
                  f"{wakeups[tid]} wake-ups")
        print("  system calls by name: "
              + (", ".join(f"{n} {c}" for n, c in names.most_common()) or "none"))
        print("  trace:" if events else "  trace: empty")
        print("\n".join(events[:40]))
        print("  context switches (attaching and detaching strace included):")
        print("\n".join(switches_report(before, after)))
        print(f"  daemon output during the run: {daemon.stdout.decode()!r}"
              + (f", stderr {daemon.stderr.decode()!r}" if daemon.stderr else ""))

        woke = sum(wakeups.values())
        print(f"\nverdict: {idle1} voluntary switches untraced, {woke} wake-ups traced; "
              + ("sleeps between cycles" if max(idle1, woke) <= MAX_IDLE_WAKEUPS else "POLLS"))
        return 0 if max(idle1, woke) <= MAX_IDLE_WAKEUPS else 1


if __name__ == "__main__":
    sys.exit(main())
