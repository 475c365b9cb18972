"""Network namespaces for tests: namespaces joined by veth pairs, commands run
inside them, and cleanup however a test ends.

    with netns.Lab() as lab:
        probe = lab.namespace("probe")
        guest = lab.namespace("guest")
        lab.link(probe, ["10.201.0.1/24"], guest, ["10.201.0.2/24"])
        probe.open_ping_sockets()
        out = probe.run("ping", "-c1", "10.201.0.2")

Every namespace is named "<prefix><pid>-<n>-<role>" after the process that
made it (prefix "vkt-" for the tests, "vkdemo-" for scripts/demo.py); Lab()
first sweeps away the namespaces of its prefix whose processes are gone
(killing what still runs inside them). A namespace may be given its own
/etc/hosts, which `ip netns exec` mounts over the real one; its resolv.conf
always points at its own loopback, so no lookup ever leaves it.

Needs root and iproute2; `skip_reason()` says why a test cannot run.
Run `python3 tests/netns.py sweep` to clean up by hand.
"""
import itertools
import os
import pathlib
import shutil
import signal
import subprocess
import sys

PREFIX = "vkt-"
ETC_NETNS = pathlib.Path("/etc/netns")
_counter = itertools.count(1)


def skip_reason():
    """Why namespace tests cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if shutil.which("ip") is None:
        return "needs iproute2's ip"
    return None


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check, timeout=30)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _delete(name):
    """Kills what runs in namespace `name` and removes it with its /etc/netns files."""
    pids = _ip("netns", "pids", name, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    _ip("netns", "delete", name, check=False)
    shutil.rmtree(ETC_NETNS / name, ignore_errors=True)


def list_namespaces():
    out = _ip("netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def sweep_stale(prefix=PREFIX):
    """Removes the namespaces named with `prefix` of earlier processes that no longer run."""
    for name in list_namespaces():
        if not name.startswith(prefix):
            continue
        try:
            pid = int(name[len(prefix):].split("-")[0])
        except ValueError:
            pid = None
        if pid is None or not _pid_alive(pid):
            _delete(name)
    if ETC_NETNS.is_dir():
        for d in ETC_NETNS.glob(prefix + "*"):
            if d.name not in list_namespaces():
                shutil.rmtree(d, ignore_errors=True)


class Namespace:
    """One network namespace of a Lab."""

    def __init__(self, lab, name):
        self.lab = lab
        self.name = name
        # What runs a command inside, put before its argv: ip execs the command itself, so its
        # process id and working directory stay those of the process started.
        self.prefix = ["ip", "netns", "exec", name]

    def argv(self, *argv):
        """The command line that runs `argv` inside this namespace."""
        return [*self.prefix, *map(str, argv)]

    def run(self, *argv, check=True, timeout=60, env=None):
        """Runs `argv` inside; gives the CompletedProcess with text output."""
        return subprocess.run(self.argv(*argv), capture_output=True, text=True, check=check,
                              timeout=timeout, env=env)

    def popen(self, *argv, **kwargs):
        """Starts `argv` inside, in a session of its own that the Lab kills at its end."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("text", True)
        p = subprocess.Popen(self.argv(*argv), start_new_session=True, **kwargs)
        self.lab.processes.append(p)
        return p

    def ip(self, *args):
        return _ip("-n", self.name, *map(str, args))

    def sysctl(self, key, value):
        self.run("sysctl", "-q", "-w", f"{key}={value}")

    def open_ping_sockets(self, low=0, high=2147483647):
        """Lets groups low..high open datagram ICMP sockets here (per namespace)."""
        self.sysctl("net.ipv4.ping_group_range", f"{low} {high}")

    def ignore_echo(self):
        """Makes this namespace's kernel ignore echo requests, IPv4 and IPv6."""
        self.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
        self.sysctl("net.ipv6.icmp.echo_ignore_all", 1)


class Lab:
    """Namespaces and processes that all go away when the Lab is closed."""

    def __init__(self, prefix=PREFIX):
        self.prefix = prefix
        self.namespaces = []
        self.processes = []
        self._links = 0
        sweep_stale(prefix)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def namespace(self, role, hosts=None):
        """A new namespace with its loopback up; `hosts` becomes its /etc/hosts."""
        name = f"{self.prefix}{os.getpid()}-{next(_counter)}-{role}"
        etc = ETC_NETNS / name
        etc.mkdir(parents=True, exist_ok=True)
        # `ip netns exec` can only mount over files that exist in /etc.
        if pathlib.Path("/etc/resolv.conf").exists():
            (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        if hosts is not None:
            (etc / "hosts").write_text(hosts)
        _ip("netns", "add", name)
        ns = Namespace(self, name)
        self.namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def link(self, a, a_addrs, b, b_addrs):
        """Joins `a` and `b` with a veth pair carrying the given addresses
        (CIDR, IPv4 or IPv6; IPv6 ones skip duplicate detection). Gives the
        two interface names."""
        self._links += 1
        ea, eb = f"vk{self._links}a", f"vk{self._links}b"
        _ip("link", "add", ea, "netns", a.name, "type", "veth", "peer", "name", eb, "netns", b.name)
        for ns, dev, addrs in ((a, ea, a_addrs), (b, eb, b_addrs)):
            for addr in addrs:
                extra = ["nodad"] if ":" in addr else []
                ns.ip("addr", "add", addr, "dev", dev, *extra)
            ns.ip("link", "set", dev, "up")
        return ea, eb

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                p.communicate(timeout=10)
            except (subprocess.TimeoutExpired, ValueError, OSError):
                pass
        self.processes.clear()
        for ns in self.namespaces:
            _delete(ns.name)
        self.namespaces.clear()


if __name__ == "__main__":
    if sys.argv[1:] == ["sweep"]:
        sweep_stale()
    else:
        sys.exit("usage: netns.py sweep")
