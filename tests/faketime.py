"""Runs the unmodified daemon with its clocks and sleeps sped up, through Debian's libfaketime.

    fast = faketime.Speed(10)
    Daemon(vmkeeper_bin, workdir, fast.env(host.env()), argv_prefix=ns.argv())
    ...   # a 60-s cycle now takes 6 real seconds
    fast.real(60) == 6.0; fast.fake(seconds on the test's clock) gives the daemon's seconds

With FAKETIME="+0 xN" the library (preloaded into every process started with this environment)
starts each process's clocks at the real time and runs them N times faster; CLOCK_MONOTONIC and
CLOCK_REALTIME alike. The waits the daemon makes are shortened to match, as checked on this
library: clock_nanosleep with TIMER_ABSTIME on CLOCK_MONOTONIC (the cycle timer), libcurl's
poll-based request and connect limits, and also nanosleep, select, epoll_wait, relative timerfds
and pthread_cond_timedwait. Two are not:
- ppoll, the echo client's wait: the library divides only the whole seconds of its timeout and
  leaves the fraction in real time. faketime_ppoll.c, built here with the system's C compiler
  and preloaded ahead of the library, scales the whole timeout.
- timerfd_settime with TFD_TIMER_ABSTIME (not used by the daemon): the wait comes far too late.

Only the process started with this environment (and what it execs: ip netns exec, setpriv) is
sped up. The fake host and the guests run in real time: delays written into a scenario are real
seconds (fast.real(...) turns the daemon's seconds into them), and the times the fake host logs
are on the real monotonic clock (fast.fake(...) turns differences of them into the daemon's).

The real clock still decides what a test can see: at N times, a step that costs the daemon's
peers d real seconds (a TLS handshake, a reply of the fake host) costs the daemon N*d of its own
seconds. Keep N so that the slowest such step, under the sanitizers on a loaded machine, stays far
below the limits the test relies on (10 leaves a 15-s request limit 1.5 real seconds).
"""
import hashlib
import os
import pathlib
import subprocess
import tempfile

# The speed the end-to-end roads run at unless a test needs another.
SPEED = 10
_LIBRARY = "libfaketime.so.1"
_PPOLL_SOURCE = pathlib.Path(__file__).resolve().parent / "faketime_ppoll.c"


def library():
    """The path of libfaketime's preload library, or None when the faketime package is missing."""
    try:
        listed = subprocess.run(["dpkg-query", "-L", "libfaketime"], capture_output=True, text=True,
                                timeout=30).stdout.splitlines()
    except (OSError, subprocess.TimeoutExpired):
        listed = []
    for line in listed:
        if line.endswith("/" + _LIBRARY) and pathlib.Path(line).is_file():
            return line
    # The wrapper knows where it was built to find the library: it puts it into LD_PRELOAD.
    try:
        preload = subprocess.run(["faketime", "-f", "+0", "/usr/bin/printenv", "LD_PRELOAD"],
                                 capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        preload = ""
    for path in preload.split(":"):
        if path.endswith(_LIBRARY) and pathlib.Path(path).is_file():
            return path
    return None


def ppoll_library():
    """faketime_ppoll.c built as a preload library, once per version of its source, in the
    temporary directory; safe when several test processes build it at the same time."""
    source = _PPOLL_SOURCE.read_bytes()
    out = (pathlib.Path(tempfile.gettempdir())
           / f"vmkeeper-faketime-ppoll-{hashlib.sha256(source).hexdigest()[:16]}.so")
    if not out.exists():
        fd, partial = tempfile.mkstemp(suffix=".so", dir=out.parent)
        os.close(fd)
        try:
            subprocess.run(["cc", "-O2", "-Wall", "-shared", "-fPIC", "-o", partial,
                            str(_PPOLL_SOURCE)], check=True, capture_output=True, timeout=120)
            os.replace(partial, out)
        finally:
            if os.path.exists(partial):
                os.unlink(partial)
    return str(out)


class Speed:
    """An environment that runs a program `speed` times faster than real time."""

    def __init__(self, speed=SPEED, lib=None):
        self.speed = speed
        self.library = lib or library()
        if self.library is None:
            raise RuntimeError("libfaketime is missing: install Debian's faketime package "
                               "(scripts/install-deps)")
        self.ppoll = ppoll_library()

    def env(self, base=None):
        """`base` (os.environ when None) with the preload and the speed set. Under
        AddressSanitizer a library preloaded ahead of the runtime is refused unless
        verify_asan_link_order is off; other builds ignore ASAN_OPTIONS."""
        env = dict(os.environ if base is None else base)
        env["LD_PRELOAD"] = ":".join(p for p in (self.ppoll, self.library, env.get("LD_PRELOAD"))
                                     if p)
        env["FAKETIME"] = f"+0 x{self.speed}"
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "0"
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"),
                                                   "verify_asan_link_order=0") if o)
        return env

    def real(self, seconds):
        """The real seconds in which the sped-up program sees `seconds` pass."""
        return seconds / self.speed

    def fake(self, seconds):
        """The seconds the sped-up program sees pass in `seconds` of real time."""
        return seconds * self.speed
