"""Throwaway certificate authority and host certificate, made with the openssl command."""
import os
import subprocess

# Names the host certificate is valid for unless the caller asks for others.
DEFAULT_SAN = "DNS:esxi.localdomain,DNS:localhost,IP:127.0.0.1,IP:::1"
# Days of validity; the files live only as long as one test run.
VALID_DAYS = "2"
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

HOST_EXT = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
"""


def _openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {r.stderr.strip()}")


def make(state_dir, san=None, self_signed=False):
    """Writes ca.pem, host.pem and host.key into state_dir; returns (ca_file, cert_file, key_file).

    The host certificate is signed by the CA and valid for `san` (an openssl
    subjectAltName list, DEFAULT_SAN when None). With self_signed the host
    certificate signs itself instead, so a client that trusts ca.pem rejects it.
    """
    san = san or DEFAULT_SAN
    d = str(state_dir)
    _openssl("req", "-x509", "-new", *EC_KEY, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", VALID_DAYS, "-subj", "/O=fakehost/CN=fakehost throwaway CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash", cwd=d)
    with open(os.path.join(d, "host.ext"), "w") as f:
        f.write(HOST_EXT.format(san=san))
    if self_signed:
        _openssl("req", "-x509", "-new", *EC_KEY, "-keyout", "host.key", "-out", "host.pem",
                 "-days", VALID_DAYS, "-subj", "/O=fakehost/CN=esxi.localdomain",
                 "-addext", "basicConstraints=critical,CA:FALSE",
                 "-addext", f"subjectAltName={san}", cwd=d)
    else:
        _openssl("req", "-new", *EC_KEY, "-keyout", "host.key", "-out", "host.csr",
                 "-subj", "/O=fakehost/CN=esxi.localdomain", cwd=d)
        _openssl("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "host.pem", "-days", VALID_DAYS,
                 "-extfile", "host.ext", cwd=d)
    return (os.path.join(d, "ca.pem"), os.path.join(d, "host.pem"), os.path.join(d, "host.key"))
