"""pytest side of the fake host: FakeHost runs fakehost.py as a child process; Daemon runs vmkeeper.

    with FakeHost(tmp_path, {"users": {"root": "pw"}, "vms": [...]}) as host:
        with Daemon(vmkeeper_bin, workdir, host.env()) as d:
            d.wait_stdout_lines(2)
        assert host.ops() == ["RetrieveServiceContent", "Login", ...]
"""
import ctypes
import json
import os
import pathlib
import select
import signal
import subprocess
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
# The interpreter with Debian's packages; the fake host itself needs only the standard library.
PYTHON = "/usr/bin/python3"
# Seconds the fake host may take to make its certificates and start listening.
START_TIMEOUT = 20
# Seconds a child gets to end after SIGTERM before it is killed.
STOP_GRACE = 5
PR_SET_PDEATHSIG = 1
# Proxy variables that would otherwise leak into a child from the test's own environment.
PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
              "all_proxy", "NO_PROXY", "no_proxy")


def _die_with_parent():
    # A test process that crashes or is killed takes its children with it.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def clean_env(extra=None):
    """The test's environment without any proxy variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    env.update(extra or {})
    return env


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class FakeHost:
    """Runs the fake host with `scenario` (a dict, see README.md) in state_dir for a `with` block."""

    def __init__(self, state_dir, scenario, cert_san=None, self_signed=False, listen="127.0.0.1",
                 https_port=0, proxy_port=0, wrap=()):
        self.state_dir = pathlib.Path(state_dir)
        self.scenario = scenario
        self.argv = [*wrap, PYTHON, str(HERE / "fakehost.py"), "--scenario",
                     str(self.state_dir / "scenario.json"), "--state-dir", str(self.state_dir),
                     "--listen", listen, "--https-port", str(https_port),
                     "--proxy-port", str(proxy_port)]
        if cert_san:
            self.argv += ["--cert-san", cert_san]
        if self_signed:
            self.argv.append("--self-signed")
        self.proc = None

    def start(self):
        self.state_dir.mkdir(parents=True, exist_ok=True)
        (self.state_dir / "scenario.json").write_text(json.dumps(self.scenario))
        self.stderr = open(self.state_dir / "fakehost.stderr", "wb")
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=self.stderr,
                                     stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_TIMEOUT)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.stop()
            raise RuntimeError("fake host did not start: "
                               + (self.state_dir / "fakehost.stderr").read_text())
        info = json.loads(line)
        self.https_port, self.proxy_port = info["https_port"], info["proxy_port"]
        self.ca_file, self.log_file = info["ca_file"], info["log"]
        return self

    def stop(self):
        if self.proc is not None:
            _stop(self.proc)
            self.proc.stdout.close()
            self.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def log_entries(self):
        """Every line of requests.jsonl: SOAP requests, CONNECTs, TLS failures, other HTTP."""
        path = pathlib.Path(self.log_file)
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line]

    def requests(self):
        """The SOAP requests received, in order of arrival."""
        return [e for e in self.log_entries() if e["kind"] == "soap"]

    def ops(self):
        return [e["op"] for e in self.requests()]

    def connects(self):
        """The targets of the CONNECT requests the proxy received."""
        return [e["target"] for e in self.log_entries() if e["kind"] == "connect"]

    def live_sessions(self):
        """Login sessions that no Logout (or idle limit) has ended; 0 before the first Login."""
        path = self.state_dir / "sessions"
        return int(path.read_text()) if path.exists() else 0

    def set_vm(self, vm_id, **state):
        """Changes a machine's `power` and/or `heartbeat` from now on (DIR/vm-state.json)."""
        path = self.state_dir / "vm-state.json"
        states = json.loads(path.read_text()) if path.exists() else {}
        states.setdefault(vm_id, {}).update(state)
        (self.state_dir / "vm-state.json.new").write_text(json.dumps(states))
        os.replace(self.state_dir / "vm-state.json.new", path)

    def events(self):
        """The user events that LogUserEvent logged, in order: [{"entity", "msg", "time"}]."""
        path = self.state_dir / "events.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line]

    def wait_for_ops(self, count, timeout=10):
        """Waits until `count` SOAP requests have arrived; returns the ops seen."""
        end = time.monotonic() + timeout
        while len(self.ops()) < count and time.monotonic() < end:
            time.sleep(0.05)
        return self.ops()

    def env(self, extra=None):
        """Environment for vmkeeper: through this host's proxy, trusting its CA."""
        return clean_env(dict({"HTTPS_PROXY": f"http://127.0.0.1:{self.proxy_port}",
                               "SSL_CERT_FILE": self.ca_file}, **(extra or {})))


class Daemon:
    """Runs a binary (vmkeeper) in cwd and collects its output; killed at the end of the block."""

    def __init__(self, binary, cwd, env, argv_prefix=()):
        self.argv = [*argv_prefix, str(binary)]
        self.cwd, self.env = cwd, env
        self.stdout, self.stderr = b"", b""
        self._cond = threading.Condition()
        self.proc = None

    def _reader(self, stream, attr):
        while True:
            data = stream.read1(65536)
            with self._cond:
                if not data:
                    setattr(self, attr + "_closed", True)
                    self._cond.notify_all()
                    return
                setattr(self, attr, getattr(self, attr) + data)
                self._cond.notify_all()

    def __enter__(self):
        self.stdout_closed = self.stderr_closed = False
        self.proc = subprocess.Popen(self.argv, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=_die_with_parent)
        self._threads = [threading.Thread(target=self._reader, args=(self.proc.stdout, "stdout"),
                                          daemon=True),
                         threading.Thread(target=self._reader, args=(self.proc.stderr, "stderr"),
                                          daemon=True)]
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for t in self._threads:
            t.join(STOP_GRACE)

    def wait_until(self, pred, timeout):
        with self._cond:
            return self._cond.wait_for(pred, timeout)

    def wait_stdout_lines(self, n, timeout=20):
        """Waits for n complete lines on stdout; returns them (fewer if the process ended first)."""
        self.wait_until(lambda: self.stdout.count(b"\n") >= n or self.stdout_closed, timeout)
        return self.stdout.decode("utf-8", "replace").split("\n")[:n]

    def wait_exit(self, timeout=20):
        """Waits for the process to end and its output to be read; returns the exit status or None."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.wait_until(lambda: self.stdout_closed and self.stderr_closed, STOP_GRACE)
        return rc

    def status_kib(self, field):
        """A memory figure of the running process, in KiB: field "VmRSS" or "VmHWM" of its
        /proc status. Raises when the process has none (it has ended)."""
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        raise RuntimeError(f"no {field} for {self.proc.pid}")

    def alive_after(self, seconds):
        """True when the process is still running `seconds` from now."""
        try:
            self.proc.wait(seconds)
            return False
        except subprocess.TimeoutExpired:
            return True
