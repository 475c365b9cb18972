"""Which certificate authorities the daemon trusts, as README and vmkeeper(8) say: SSL_CERT_FILE names a
bundle read in place of the system's bundle file, while the certificate directory (the system's
/etc/ssl/certs, or SSL_CERT_DIR) is still searched, so the bundle adds to what the directory trusts;
SSL_CERT_DIR replaces that directory. Only the fake host's CA and a CA made here are used: the
system's store is read, never changed."""
import shutil
import subprocess

import pytest

from fakehost.harness import Daemon

VMS = [{"id": "1", "name": "db"}]
CONFIG = 'user: "root"\npassword: "pw"\nwatch:\n  - name: db\n    addr: ""\n'
WATCHING = "watching virtual machine: addr=, name=db"
UNTRUSTED = 'panic: Post "https://esxi.localdomain/sdk": SSL certificate problem: unable to get local issuer certificate'
# Seconds for start-up against the fake host.
TIMEOUT = 20


@pytest.fixture
def stores(tmp_path, fakehost):
    """The fake host; a directory holding its CA in OpenSSL's hashed form; an empty directory; and the
    bundle of a CA that signed nothing here."""
    host = fakehost({"users": {"root": "pw"}, "vms": VMS})
    hashed, empty = tmp_path / "hashed", tmp_path / "empty"
    hashed.mkdir()
    empty.mkdir()
    shutil.copy(host.ca_file, hashed / "fakehost-ca.pem")
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)
    other = tmp_path / "other-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=unrelated CA",
                    "-days", "1", "-keyout", str(tmp_path / "other-ca.key"), "-out", str(other)],
                   check=True, capture_output=True)
    return host, {"hashed": str(hashed), "empty": str(empty), "other": str(other), "host": host.ca_file}


@pytest.mark.parametrize("cert_file,cert_dir,trusted", [
    # The bundle adds to the directory: a bundle without the host's CA still leaves the directory's.
    ("other", "hashed", True),
    ("host", "empty", True),
    # The directory in place of the system's: with it alone, the system's bundle file is read too
    # (it lacks the fake CA), and the directory's CA is trusted.
    (None, "hashed", True),
    ("other", "empty", False),
])
def test_bundle_and_directory(vmkeeper_bin, workdir, stores, cert_file, cert_dir, trusted):
    host, paths = stores
    env = host.env()
    del env["SSL_CERT_FILE"]
    if cert_file:
        env["SSL_CERT_FILE"] = paths[cert_file]
    env["SSL_CERT_DIR"] = paths[cert_dir]
    workdir.config(CONFIG)
    with Daemon(vmkeeper_bin, workdir, env) as d:
        if trusted:
            assert d.wait_stdout_lines(1, TIMEOUT) == [WATCHING], d.stderr
        else:
            assert d.wait_exit(TIMEOUT) == 2
            assert d.stderr.decode().split("\n")[0] == UNTRUSTED
