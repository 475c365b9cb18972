#!/usr/bin/python3
"""A scripted HTTPS server on loopback for the tests of the HTTPS transport.

  https_test_server.py --make-certs DIR
      writes into DIR: ca.pem/ca.key (a throwaway CA), host.pem/key (signed by
      it, valid for esxi.localdomain, localhost and 127.0.0.1), other.pem/key
      (signed by it, valid for other.invalid only) and self.pem/key (valid for
      the loopback names but signed by itself).
  https_test_server.py --cert PEM --key KEY --plan PLAN.json --log LOG
      serves HTTPS on 127.0.0.1 and an HTTP CONNECT proxy that tunnels to it,
      prints {"port": N, "proxy_port": M} on one line when both listen, and
      runs until killed.

PLAN.json is a list of replies; the n-th request gets the n-th (the last one
repeats). A reply: status, reason, headers ([[name, value], ...]), body (text)
or body_file (path), gzip (always compress), delay (seconds before answering),
stall_after (send the headers and this many body bytes, then nothing more),
close (close the connection after the reply, announced with Connection:
close), drop (close the connection
without a byte of reply, once the request has been read whole).

LOG receives, per request, when it has been read whole:
  "== <connection number> <chunked 0|1> <body length>\n", the request line and
  header lines as received, an empty line, the body and "\n". CONNECT requests
  to the proxy are logged as "== connect <target>\n".
Python standard library only.
"""
import argparse
import gzip
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

LOCK = threading.Lock()
COUNT = [0]
CONNECTIONS = [0]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certs(d):
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", "-new", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=vmkeeper test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    loopback = "DNS:esxi.localdomain,DNS:localhost,IP:127.0.0.1"
    for name, san in (("host", loopback), ("other", "DNS:other.invalid")):
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=" + san + "\n")
        openssl("req", "-new", *key, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext", cwd=d)
    openssl("req", "-x509", "-new", *key, "-keyout", "self.key", "-out", "self.pem", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=" + loopback, cwd=d)


def read_line(f):
    line = f.readline(65537)
    if not line:
        raise EOFError
    return line


def read_request(f):
    """Returns (request line, [header lines], body, chunked) or raises EOFError."""
    first = read_line(f)
    while first in (b"\r\n", b"\n"):
        first = read_line(f)
    headers = []
    while True:
        line = read_line(f)
        if line in (b"\r\n", b"\n"):
            break
        headers.append(line.rstrip(b"\r\n"))
    fields = {}
    for h in headers:
        name, _, value = h.partition(b":")
        fields[name.strip().lower()] = value.strip()
    chunked = b"chunked" in fields.get(b"transfer-encoding", b"").lower()
    body = b""
    if chunked:
        while True:
            size = int(read_line(f).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while read_line(f) not in (b"\r\n", b"\n"):
                    pass
                break
            body += f.read(size)
            read_line(f)
    else:
        body = f.read(int(fields.get(b"content-length", b"0")))
    return first.rstrip(b"\r\n"), headers, body, chunked


def log(path, data):
    with LOCK:
        with open(path, "ab") as f:
            f.write(data)


def serve_connection(conn, args, plan):
    with LOCK:
        CONNECTIONS[0] += 1
        number = CONNECTIONS[0]
    try:
        conn = args.context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    f = conn.makefile("rb")
    try:
        while True:
            line, headers, body, chunked = read_request(f)
            with LOCK:
                index = COUNT[0]
                COUNT[0] += 1
            log(args.log, b"== %d %d %d\n" % (number, chunked, len(body)) + line + b"\n" +
                b"".join(h + b"\n" for h in headers) + b"\n" + body + b"\n")
            reply = plan[min(index, len(plan) - 1)]
            time.sleep(reply.get("delay", 0))
            if reply.get("drop"):
                return
            if "body_file" in reply:
                with open(reply["body_file"], "rb") as b:
                    payload = b.read()
            else:
                payload = reply.get("body", "").encode()
            head = [("Content-Type", "text/xml; charset=utf-8")]
            if reply.get("gzip"):
                payload = gzip.compress(payload)
                head.append(("Content-Encoding", "gzip"))
            head += [tuple(h) for h in reply.get("headers", [])]
            if reply.get("close"):
                # Announced, so that the client never sends on a connection
                # that is going away (it would not send that request again).
                head.append(("Connection", "close"))
            head.append(("Content-Length", str(len(payload))))
            out = ("HTTP/1.1 %d %s\r\n" % (reply.get("status", 200), reply.get("reason", "OK"))).encode()
            out += b"".join(("%s: %s\r\n" % h).encode() for h in head) + b"\r\n"
            if "stall_after" in reply:
                conn.sendall(out + payload[:reply["stall_after"]])
                while conn.recv(4096):  # until the client gives up
                    pass
                return
            conn.sendall(out + payload)
            if reply.get("close"):
                return
    except (EOFError, OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve_proxy(conn, args):
    f = conn.makefile("rb")
    try:
        line, _, _, _ = read_request(f)
        target = line.split(b" ")[1]
        log(args.log, b"== connect " + target + b"\n")
        upstream = socket.create_connection(("127.0.0.1", args.port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
        pipe(conn, upstream)
    except (EOFError, OSError, IndexError):
        conn.close()


def accept_loop(listener, handle):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--make-certs")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--plan")
    p.add_argument("--log")
    args = p.parse_args()
    if args.make_certs:
        make_certs(args.make_certs)
        return
    with open(args.plan) as f:
        plan = json.load(f)
    args.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    args.context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server(("127.0.0.1", 0))
    proxy = socket.create_server(("127.0.0.1", 0))
    args.port = listener.getsockname()[1]
    threading.Thread(target=accept_loop, args=(proxy, lambda c: serve_proxy(c, args)), daemon=True).start()
    print(json.dumps({"port": args.port, "proxy_port": proxy.getsockname()[1]}), flush=True)
    accept_loop(listener, lambda c: serve_connection(c, args, plan))


if __name__ == "__main__":
    sys.exit(main())
