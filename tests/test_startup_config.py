"""Start-up failures of the built binary caused by the configuration file: the first line on
standard error is "panic: " and the error's text (a text of several lines goes on unchanged), then
an empty line and the trace; nothing on standard output; exit status 2. No file here decodes
cleanly, so no run gets as far as the login."""
import os
import resource
import subprocess
import time

import pytest

# Seconds any one run may take; a run that does not end by then has gone wrong.
TIMEOUT = 30
# Should a file wrongly decode, the login goes to a closed port on loopback through this proxy
# instead of resolving the host's name.
PROXY_ENV = {"HTTPS_PROXY": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9"}


def env():
    e = {k: v for k, v in os.environ.items() if k.upper() not in ("NO_PROXY", "HTTPS_PROXY")}
    e.update(PROXY_ENV)
    return e


def run(binary, cwd, timeout=10, **kwargs):
    return subprocess.run([str(binary)], cwd=cwd, capture_output=True, timeout=timeout, env=env(),
                          **kwargs)


def panic_text(r):
    """Checks the start-up failure layout; returns the error's text, lines joined."""
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 2, err
    assert r.stdout == b""
    head, sep, trace = err.partition("\n\n")
    assert sep and trace, err
    assert head.startswith("panic: "), err
    return head[len("panic: "):]


def test_missing_config_panics_with_status_2(vmkeeper_bin, tmp_path):
    r = run(vmkeeper_bin, tmp_path)
    assert r.returncode == 2
    assert r.stdout == b""
    lines = r.stderr.decode().split("\n")
    assert lines[0] == "panic: open config.yaml: no such file or directory"
    assert lines[1] == ""
    assert len(lines) > 3  # the trace of the calls in progress


def test_directory_in_place_of_config(vmkeeper_bin, tmp_path):
    (tmp_path / "config.yaml").mkdir()
    r = run(vmkeeper_bin, tmp_path)
    assert r.returncode == 2
    assert r.stderr.decode().split("\n")[0] == "panic: read config.yaml: is a directory"


def merge_bomb():
    """Nine levels of ten merge keys each: a billion values if expanded."""
    lines = ["a0: &a0 {name: x, addr: y}"]
    for i in range(1, 10):
        lines.append(f"a{i}: &a{i} {{<<: [{', '.join([f'*a{i - 1}'] * 10)}]}}")
    return ("\n".join(lines) + "\nwatch: [*a9]\n").encode()


CASES = [
    ("syntax error", b"user: a\n  password: b\n",
     "yaml: line 2: mapping values are not allowed in this context"),
    ("syntax error hides type errors", b"watch: db\nuser: [a\n",
     "yaml: line 1: did not find expected ',' or ']'"),
    ("scalar in place of the list", b"user: u\nwatch: db\n",
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `db` into watch list"),
    ("problems in document order",
     b"user: u\nuser: v\nwatch: []\n",
     "yaml: unmarshal errors:\n  line 2: mapping key \"user\" already defined at line 1"),
    ("several problems, several lines",
     b"watch:\n- 42\n- name: [x]\n- name: a\n  name: b\n- 12345678901\n",
     "yaml: unmarshal errors:\n"
     "  line 2: cannot unmarshal !!int `42` into watchVm\n"
     "  line 3: cannot unmarshal !!seq into string\n"
     "  line 5: mapping key \"name\" already defined at line 4\n"
     "  line 6: cannot unmarshal !!int `1234567...` into watchVm"),
    ("reset settings of the wrong kind",
     b"boot_grace: 2 minutes\nreset_limit: -1\nreset_window: 1h\nnetwork_guard: maybe\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!str `2 minutes` into duration\n"
     "  line 2: cannot unmarshal !!int `-1` into uint\n"
     "  line 4: cannot unmarshal !!str `maybe` into bool"),
    ("reset window shorter than one cycle", b"reset_limit: 1\nreset_window: 30s\n",
     "reset_window: 30s is shorter than one cycle (1m); the reset limit would count no reset"),
    ("explicit tag not fitting", b"user: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"),
    ("password masked", b"password: !!int Secr3t\n", "yaml: cannot decode !!str `******` as a !!int"),
    ("bad Base64", b"password: !!binary '###'\n", "yaml: !!binary value contains invalid base64 data"),
    ("bad merge", b"<<: 1\n", "yaml: map merge requires map or sequence of maps as the value"),
    ("undefined anchor", b"user: *u\n", "yaml: unknown anchor 'u' referenced"),
    ("anchor containing itself", b"&t {user: a, <<: *t}\n", "yaml: anchor 't' value contains itself"),
    ("alias bomb", merge_bomb(), "yaml: document contains excessive aliasing"),
    # Large contents are made when their test runs, so that the test process never holds them all.
    ("deep flow nesting", lambda: b"[" * 1_000_000, "yaml: exceeded max depth of 10000"),
    ("deep block nesting", lambda: b"user: u\nwatch:\n" + b"- " * 100_000 + b"x\n",
     "yaml: line 3: exceeded max depth of 10000"),
    ("huge scalar", lambda: b"watch:\n- " + b"v" * (64 << 20) + b"\n",
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `vvvvvvv...` into watchVm"),
    ("invalid UTF-8", b"user: caf\xe9 au lait\n", "yaml: invalid trailing UTF-8 octet"),
    ("invalid UTF-16", b"\xff\xfeu\x00:\x00 \x00\x00\xdc", "yaml: unexpected low surrogate area"),
    ("UTF-16 problem text", "\ufeffwatch: db\n".encode("utf-16-le"),
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `db` into watch list"),
    ("binary garbage", bytes(range(256)) * 4, "yaml: control characters are not allowed"),
]


@pytest.mark.parametrize("content,text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_file_panics_with_its_error(vmkeeper_bin, tmp_path, content, text):
    (tmp_path / "config.yaml").write_bytes(content() if callable(content) else content)
    (tmp_path / "config.yaml").chmod(0o600)  # the owner's only: no warning about its mode
    del content
    r = run(vmkeeper_bin, tmp_path, timeout=TIMEOUT)
    assert panic_text(r) == text


def test_alias_bomb_ends_quickly_in_little_memory(vmkeeper_bin, tmp_path):
    (tmp_path / "config.yaml").write_bytes(merge_bomb())
    (tmp_path / "config.yaml").chmod(0o600)
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        p = subprocess.Popen([str(vmkeeper_bin)], cwd=tmp_path, stdout=out, stderr=err, env=env())
        try:
            deadline = time.monotonic() + TIMEOUT
            while True:
                pid, status, usage = os.wait4(p.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() > deadline:
                    pytest.fail("the alias bomb did not end")
                time.sleep(0.01)
        finally:
            if p.returncode is None and not pid:
                p.kill()
                p.wait()
        p.returncode = os.waitstatus_to_exitcode(status)
    assert p.returncode == 2
    assert (tmp_path / "err").read_bytes().startswith(
        b"panic: yaml: document contains excessive aliasing\n\n")
    # The expansion would need gigabytes. The figure includes what the child had before its exec
    # (a copy of this test process), and stays well below the limit also in the sanitizer build.
    assert usage.ru_maxrss * 1024 < 256 << 20, usage.ru_maxrss


def test_unreadable_file(vmkeeper_bin, tmp_path):
    config = tmp_path / "config.yaml"
    config.write_text("user: u\n")
    config.chmod(0)
    kwargs = {}
    if os.geteuid() == 0:
        # Root reads any file: run as nobody, in a directory that nobody may enter.
        tmp_path.chmod(0o755)
        kwargs = dict(user="nobody", group="nogroup", extra_groups=[])
    try:
        r = run(vmkeeper_bin, tmp_path, timeout=TIMEOUT, **kwargs)
    except PermissionError:
        pytest.skip(f"{vmkeeper_bin} cannot be run by nobody")
    assert panic_text(r) == "open config.yaml: permission denied"
