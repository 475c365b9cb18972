"""Throwaway certificate authority and host certificate, made with the openssl command."""
import os
import subprocess
import sys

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


def _ca(d):
    _openssl("req", "-x509", "-new", *EC_KEY, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", VALID_DAYS, "-subj", "/O=fakehost/CN=fakehost throwaway CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash", cwd=d)


def _leaf(d, name, san, self_signed):
    """Writes name.pem and name.key: valid for `san`, signed by ca.pem or by itself."""
    if self_signed:
        _openssl("req", "-x509", "-new", *EC_KEY, "-keyout", f"{name}.key", "-out", f"{name}.pem",
                 "-days", VALID_DAYS, "-subj", "/O=fakehost/CN=esxi.localdomain",
                 "-addext", "basicConstraints=critical,CA:FALSE",
                 "-addext", f"subjectAltName={san}", cwd=d)
        return
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write(HOST_EXT.format(san=san))
    _openssl("req", "-new", *EC_KEY, "-keyout", f"{name}.key", "-out", f"{name}.csr",
             "-subj", "/O=fakehost/CN=esxi.localdomain", cwd=d)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", VALID_DAYS,
             "-extfile", f"{name}.ext", cwd=d)


def make(state_dir, san=None, self_signed=False):
    """Writes ca.pem, host.pem and host.key into state_dir; returns (ca_file, cert_file, key_file).

    The host certificate is signed by the CA and valid for `san` (an openssl
    subjectAltName list, DEFAULT_SAN when None). With self_signed the host
    certificate signs itself instead, so a client that trusts ca.pem rejects it.
    """
    d = str(state_dir)
    _ca(d)
    _leaf(d, "host", san or DEFAULT_SAN, self_signed)
    return (os.path.join(d, "ca.pem"), os.path.join(d, "host.pem"), os.path.join(d, "host.key"))


def make_set(d):
    """Writes ca.pem and, each with its .key, host.pem (signed by it, valid for DEFAULT_SAN),
    other.pem (signed by it, valid for other.invalid only) and self.pem (valid for DEFAULT_SAN,
    signed by itself), for a test process that starts many hosts (fakehost.py --certs)."""
    _ca(d)
    for name, san, self_signed in (("host", DEFAULT_SAN, False),
                                   ("other", "DNS:other.invalid", False),
                                   ("self", DEFAULT_SAN, True)):
        _leaf(d, name, san, self_signed)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIR  (writes the certificates of make_set into DIR)")
    make_set(sys.argv[1])
