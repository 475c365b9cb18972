"""Replies that never end, against the built binary at start-up: each ends the daemon with the text of
the limit passed (status 2), in bounded memory, with the daemon under an address-space limit of 1 GiB."""
import time

import pytest

from fakehost.harness import Daemon
from test_startup_host import USERS, panic_line, yaml_config

# Seconds a start-up may take against an endless reply.
TIMEOUT = 60
# The address-space limit the daemon runs under, and the peak resident memory it must stay below.
ADDRESS_SPACE = 1 << 30
PEAK_RSS = 128 << 20
HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<soapenv:Envelope '
        'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>')

CASES = [
    ("machines", "RetrieveProperties", HEAD + '<RetrievePropertiesResponse xmlns="urn:vim25">', "<returnval/>",
     "RetrieveProperties: reply over the limit of 10000 machines"),
    ("machine name", "RetrieveProperties",
     HEAD + '<RetrievePropertiesResponse xmlns="urn:vim25"><returnval><obj type="VirtualMachine">1</obj>'
     '<propSet><name>name</name><val xsi:type="xsd:string">', "n",
     "RetrieveProperties: reply over the limit of 65536 bytes in one text"),
    ("view reference", "CreateContainerView",
     HEAD + '<CreateContainerViewResponse xmlns="urn:vim25"><returnval type="ContainerView">', "v",
     "CreateContainerView: reply over the limit of 65536 bytes in one text"),
    ("nesting", "Login", HEAD + '<LoginResponse xmlns="urn:vim25">', "<returnval>",
     "Login: reply over the limit of 256 nested elements"),
]


def sanitized(binary):
    """AddressSanitizer reserves terabytes of address space: such a build cannot run under the limit."""
    return b"__asan_init" in binary.read_bytes()


@pytest.mark.parametrize("op,head,repeat,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_endless_reply_ends_start_up_in_bounded_memory(vmkeeper_bin, workdir, fakehost, op, head, repeat, text):
    host = fakehost({"users": USERS, "vms": [{"id": "1", "name": "db"}],
                     "overrides": {op: {"endless": {"head": head, "repeat": repeat}}}})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    asan = sanitized(vmkeeper_bin)
    prefix = () if asan else ("prlimit", f"--as={ADDRESS_SPACE}", "--")
    peak = 0
    with Daemon(vmkeeper_bin, workdir, host.env(), argv_prefix=prefix) as d:
        deadline = time.monotonic() + TIMEOUT
        while d.proc.poll() is None and time.monotonic() < deadline:
            try:
                with open(f"/proc/{d.proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]) * 1024)
            except OSError:
                pass
            time.sleep(0.01)
        rc = d.wait_exit(1)
        assert panic_line(d, rc) == text
    assert host.ops()[-1] == op
    if not asan:
        assert 0 < peak < PEAK_RSS, peak
    print(f"{op}: peak RSS {peak >> 10} KiB")
