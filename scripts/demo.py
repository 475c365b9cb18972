"""vmkeeper's demo: the real daemon against the bundled fake ESXi host.

Two guests live in network namespaces of the demo's own: `web` answers ping all along; `db` stops
answering after the first cycle and comes back a few seconds after the fake host receives its reset.
The daemon and the fake host run in a third namespace, where the kernel's ping group range is opened to
the daemon's group only; the daemon runs as nobody and reaches the host through the fake host's proxy.
Nothing outside the demo's namespaces is touched, and everything is removed however the demo ends.

Usage (as root): /usr/bin/python3 scripts/demo.py --binary build/vmkeeper
"""
import argparse
import ctypes
import grp
import json
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKEHOST = os.path.join(ROOT, "tests", "fakehost", "fakehost.py")
sys.path.insert(0, os.path.join(ROOT, "tests"))
import netns  # noqa: E402  (the namespaces of the tests, with the demo's own prefix)

PYTHON = "/usr/bin/python3"
# Prefixes of the demo's namespace names and of its temporary directory; the demo's process id
# follows, so that what a killed demo left behind can be found.
PREFIX = "vkdemo-"
TMP_PREFIX = "vmkeeper-demo-"
# Seconds between the fake host's receipt of db's reset and db's guest answering again.
RECOVER_AFTER = 5
# Seconds the fake host may take to make its certificates and listen.
START_TIMEOUT = 20
# Seconds a child gets after SIGTERM before it is killed.
STOP_GRACE = 3
PR_SET_PDEATHSIG = 1
# The account that the fake host accepts; it exists only inside this demo.
USER, PASSWORD = "vmkeeper", "demo-password"
# Guests: name, ESXi machine id, the guest's address, the keeper's address on that link (/24 each).
GUESTS = [("web", "1", "192.0.2.10", "192.0.2.1"), ("db", "2", "198.51.100.20", "198.51.100.1")]


class Stop(Exception):
    """Raised by the signal handler so that clean-up runs on SIGTERM and SIGHUP as on Ctrl-C."""


def die_with_parent():
    # A demo that is killed outright still takes its children with it.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stale(name, prefix):
    """Whether `name` is prefix, a process id and more, of a process that no longer runs."""
    if not name.startswith(prefix):
        return False
    pid = name[len(prefix):].split("-", 1)[0]
    return pid.isdigit() and not os.path.exists(f"/proc/{pid}")


def sweep_stale():
    """Removes the temporary files an earlier demo left when it was killed before it could clean
    up (its namespaces go when the next demo's Lab begins)."""
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        if stale(name, TMP_PREFIX):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(STOP_GRACE)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


class Demo:
    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.lab = None
        self.keeper = None
        self.guest_ns = {}
        self.procs = []
        self.tmp = None

    def set_up_network(self):
        self.lab = netns.Lab(prefix=PREFIX)
        self.keeper = self.lab.namespace("keeper")
        # The daemon's group only may open ICMP datagram sockets, and only in the keeper namespace.
        nogroup = pwd.getpwnam("nobody").pw_gid
        self.keeper.open_ping_sockets(nogroup, nogroup)
        for name, _, addr, keeper_addr in GUESTS:
            ns = self.guest_ns[name] = self.lab.namespace(name)
            self.lab.link(self.keeper, [f"{keeper_addr}/24"], ns, [f"{addr}/24"])
            self.set_answering(name, True)

    def set_answering(self, name, answering):
        self.guest_ns[name].sysctl("net.ipv4.icmp_echo_ignore_all", 0 if answering else 1)

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True,
                                preexec_fn=die_with_parent, **kwargs)
        self.procs.append(proc)
        return proc

    def start_host(self):
        state = os.path.join(self.tmp, "host")
        os.mkdir(state)
        self.reset_log = os.path.join(self.tmp, "resets")
        scenario = {
            "users": {USER: PASSWORD},
            "vms": [{"id": vm_id, "name": name} for name, vm_id, *_ in GUESTS],
            "task": ["queued", "running", "success"],
            "reset_touch": self.reset_log,
        }
        path = os.path.join(self.tmp, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        host_log = open(os.path.join(self.tmp, "fakehost.stderr"), "wb")
        proc = self.start(self.keeper.argv(PYTHON, FAKEHOST, "--scenario", path,
                                           "--state-dir", state, "--listen", "127.0.0.1"),
                          stdout=subprocess.PIPE, stderr=host_log)
        host_log.close()
        ready, _, _ = select.select([proc.stdout], [], [], START_TIMEOUT)
        line = proc.stdout.readline() if ready else b""
        if not line:
            with open(os.path.join(self.tmp, "fakehost.stderr"), "rb") as f:
                raise RuntimeError("the fake host did not start: " + f.read().decode(errors="replace"))
        return json.loads(line)

    def start_daemon(self, host):
        with open(os.path.join(self.tmp, "config.yaml"), "w") as f:
            f.write(f"user: {USER}\npassword: {PASSWORD}\nwatch:\n")
            for name, _, addr, _ in GUESTS:
                f.write(f"  - name: {name}\n    addr: {addr}\n")
        # The daemon's own, as an administrator would keep it (others reading it would be warned of).
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(self.tmp, "config.yaml"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(os.path.join(self.tmp, "config.yaml"), 0o600)
        # The CA's path is given relative to the daemon's working directory, which is all that
        # nobody needs to reach: the directories above it may be closed to others.
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
               "HTTPS_PROXY": f"http://127.0.0.1:{host['proxy_port']}",
               "SSL_CERT_FILE": os.path.relpath(host["ca_file"], self.tmp)}
        for var in ("LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if var in os.environ:
                env[var] = os.environ[var]
        # A copy of the binary, for the same reason.
        shutil.copy(self.binary, os.path.join(self.tmp, "vmkeeper"))
        nogroup = grp.getgrgid(pwd.getpwnam("nobody").pw_gid).gr_name
        return self.start(self.keeper.argv("setpriv", "--reuid=nobody",
                                           f"--regid={nogroup}", "--clear-groups", "--no-new-privs",
                                           # The change of user clears the death signal; set it
                                           # again.
                                           "--pdeathsig=SIGKILL", "./vmkeeper"),
                          cwd=self.tmp, env=env, stdout=subprocess.PIPE)

    def run(self):
        sweep_stale()
        os.umask(0o022)  # the daemon, as nobody, reads what the demo and the fake host write
        self.tmp = tempfile.mkdtemp(prefix=f"{TMP_PREFIX}{os.getpid()}-")
        os.chmod(self.tmp, 0o755)
        self.set_up_network()
        host = self.start_host()
        daemon = self.start_daemon(host)
        web, db = GUESTS
        shown = os.path.relpath(self.binary)
        shown = self.binary if shown.startswith("..") else shown
        print(f"demo: fake ESXi host on 127.0.0.1:{host['https_port']} (proxy :{host['proxy_port']}) and "
              f"{shown} as nobody in namespace {self.keeper.name}; guest web at "
              f"{web[2]} answers, guest db at {db[2]} stops answering after the first cycle and comes "
              f"back {RECOVER_AFTER} s after its reset; Ctrl-C ends the demo", flush=True)
        self.forward(daemon, db)

    def forward(self, daemon, db):
        """Passes the daemon's output through unchanged and plays db's guest along the way."""
        db_name, _, db_addr, _ = db
        seen, hung, resets, recover_at = b"", False, 0, None
        fd = daemon.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise RuntimeError(f"vmkeeper ended with status {daemon.wait()}")
                os.write(sys.stdout.fileno(), chunk)
                seen = (seen + chunk)[-4096:]
                if not hung and f"finished ping to {db_addr}\n".encode() in seen:
                    self.set_answering(db_name, False)
                    hung = True
            count = self.count_resets()
            if count > resets:
                resets, recover_at = count, time.monotonic() + RECOVER_AFTER
            if recover_at is not None and time.monotonic() >= recover_at:
                self.set_answering(db_name, True)
                recover_at = None

    def count_resets(self):
        try:
            with open(self.reset_log) as f:
                return f.read().count("\n")
        except FileNotFoundError:
            return 0

    def clean_up(self):
        for proc in reversed(self.procs):
            stop_process(proc)
        if self.lab is not None:
            self.lab.close()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "vmkeeper"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("demo: needs root, for its network namespaces: run it as sudo scripts/demo")
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"demo: {args.binary} is missing: build it first (or run scripts/demo)")

    def on_signal(signum, frame):
        raise Stop()

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    demo = Demo(args.binary)
    status = 0
    try:
        demo.run()
    except (KeyboardInterrupt, Stop):
        pass
    except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
        detail = e.stderr.decode(errors="replace").strip() if getattr(e, "stderr", None) else ""
        print(f"demo: {e}{': ' + detail if detail else ''}", file=sys.stderr)
        status = 1
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        demo.clean_up()
    print("\ndemo: stopped; its namespaces, processes and temporary files are gone", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
