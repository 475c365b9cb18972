#!/usr/bin/python3
"""A fake ESXi host: the vSphere Web Services API over HTTPS at /sdk, and an HTTP CONNECT proxy.

Run: fakehost.py --scenario FILE.json --state-dir DIR [--listen 127.0.0.1] [--https-port 0]
     [--proxy-port 0] [--cert-san SANLIST] [--self-signed] [--certs DIR --cert-name NAME]
     [--plan PLAN.json]
Prints one JSON line when ready:
  {"https_port":N,"proxy_port":M,"ca_file":"DIR/ca.pem","log":"DIR/requests.jsonl"}
and serves until SIGTERM or SIGINT. Scenario keys and the log format: README.md beside this file.
With --plan, the HTTPS port answers with the scripted replies of scripted.py instead of the API.
Python 3 standard library only.
"""
import argparse
import gzip
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import certs  # noqa: E402
import proxy  # noqa: E402
import scripted  # noqa: E402
import vim  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "fakehost/1"

    def log_message(self, fmt, *args):  # the request log is requests.jsonl, not stderr
        pass

    def read_body(self):
        """Returns (body bytes, chunked) from a chunked or a Content-Length request body."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = bytearray()
            while True:
                size_line = self.rfile.readline(65537)
                if not size_line:
                    raise ConnectionError("connection closed inside a chunked body")
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return bytes(data), True
                data += self.rfile.read(size)
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length), False

    def do_POST(self):
        host = self.server.host
        try:
            body, chunked = self.read_body()
        except (ConnectionError, ValueError) as e:
            host.log({"kind": "http", "method": "POST", "path": self.path, "error": str(e)})
            self.close_connection = True
            return
        if self.path != "/sdk":
            host.log({"kind": "http", "method": "POST", "path": self.path,
                      "headers": self.header_dict()})
            self.send_reply(vim.Reply(404, "", content_type=None))
            return
        reply = host.api.handle(body, chunked, self.header_dict())
        self.send_reply(reply)

    def do_GET(self):
        self.server.host.log({"kind": "http", "method": "GET", "path": self.path,
                              "headers": self.header_dict()})
        self.send_reply(vim.Reply(404, "", content_type=None))

    def header_dict(self):
        out = {}
        for name, value in self.headers.items():
            out[name] = f"{out[name]}, {value}" if name in out else value
        return out

    def send_reply(self, reply):
        if reply is None or reply.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if reply.endless:
            self.send_endless(reply)
            return
        data = reply.body.encode("utf-8") if isinstance(reply.body, str) else reply.body
        accept = self.headers.get("Accept-Encoding", "").lower()
        gzipped = reply.gzip_ok and data and "gzip" in accept
        if gzipped:
            data = gzip.compress(data)
        self.send_response(reply.status, reply.reason)
        if reply.content_type:
            self.send_header("Content-Type", reply.content_type)
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        for name, value in reply.headers.items():
            for v in (value if isinstance(value, list) else [value]):
                self.send_header(name, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


    def send_endless(self, reply):
        """A chunked reply that never ends: the head, then the piece again and again; gzipped when
        asked, each block flushed so that it compresses to the same bytes every time. With a
        trailer line, the head is the one chunk and the trailer line follows the last chunk again
        and again."""
        head, piece = (x.encode("utf-8") for x in reply.endless[:2])
        trailer = reply.endless[2]
        block = piece * max(1, (64 << 10) // max(1, len(piece)))
        first, again = head + block, block
        if trailer is not None:
            first = head
            line = trailer.encode("utf-8") + b"\r\n"
            again = line * max(1, (64 << 10) // len(line))
        elif reply.gzip_ok:
            z = zlib.compressobj(wbits=31)
            first = z.compress(first) + z.flush(zlib.Z_FULL_FLUSH)
            again = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
        self.send_response(reply.status, reply.reason)
        self.send_header("Content-Type", reply.content_type)
        if reply.gzip_ok and trailer is None:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        try:
            if trailer is not None:
                self.wfile.write(b"%x\r\n%s\r\n0\r\n" % (len(first), first))
            else:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(first), first))
                again = (b"%x\r\n%s\r\n" % (len(again), again)) * max(1, (64 << 10) // len(again))
            while not self.server.host.stop.is_set():
                self.wfile.write(again)
        except (OSError, ValueError):
            pass  # the client has had enough


class HttpsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, host, context):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.host, self.context = host, context
        super().__init__(address, Handler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)  # no reverse lookup of the listen address
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a stalled client
        # holds up nobody else.
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.host.log({"kind": "tls_error", "error": str(e)})
            return
        try:
            Handler(tls, client_address, self)
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


class Host:
    """The running fake host: servers, request log and the API state."""

    def __init__(self, scenario, state_dir):
        self.stop = threading.Event()
        self.state_dir = state_dir
        self.log_path = os.path.join(state_dir, "requests.jsonl")
        self._log_lock = threading.Lock()
        self._log_file = open(self.log_path, "a", encoding="utf-8")
        self.api = vim.Api(scenario, self)

    def log(self, entry):
        entry.setdefault("time", time.monotonic())
        line = json.dumps(entry, ensure_ascii=False)
        with self._log_lock:
            self._log_file.write(line + "\n")
            self._log_file.flush()


    def write_state(self, name, text):
        """Replaces DIR/name with `text` whole, so that a reader never sees a partial file."""
        path = os.path.join(self.state_dir, name)
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(text + "\n")
        os.replace(path + ".new", path)


def parse_args(argv):
    p = argparse.ArgumentParser(description="fake ESXi host for vmkeeper's tests")
    p.add_argument("--scenario", required=True, help="scenario JSON file")
    p.add_argument("--state-dir", required=True, help="directory for certificates and the log")
    p.add_argument("--listen", default="127.0.0.1", help="address both servers listen on")
    p.add_argument("--https-port", type=int, default=0, help="HTTPS port (0: any free one)")
    p.add_argument("--proxy-port", type=int, default=0, help="CONNECT proxy port (0: any free one)")
    p.add_argument("--cert-san", default=None,
                   help="subjectAltName list of the host certificate, e.g. DNS:other.invalid")
    p.add_argument("--self-signed", action="store_true",
                   help="make the host certificate self-signed instead of signed by ca.pem")
    p.add_argument("--certs", default=None,
                   help="use the certificates made by certs.py in this directory, not new ones")
    p.add_argument("--cert-name", default="host",
                   help="with --certs: host, other or self (see certs.make_set)")
    p.add_argument("--plan", default=None,
                   help="answer every request with the scripted replies of this file (scripted.py)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    if args.certs:
        ca_file = os.path.join(args.certs, "ca.pem")
        cert_file = os.path.join(args.certs, args.cert_name + ".pem")
        key_file = os.path.join(args.certs, args.cert_name + ".key")
    else:
        ca_file, cert_file, key_file = certs.make(state_dir, args.cert_san, args.self_signed)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)

    host = Host(scenario, state_dir)
    if args.plan:
        with open(args.plan, encoding="utf-8") as f:
            https = scripted.ScriptedServer((args.listen, args.https_port), context, json.load(f),
                                            os.path.join(state_dir, "plan.log"))
    else:
        https = HttpsServer((args.listen, args.https_port), host, context)
    https_port = https.server_address[1]
    tunnel = proxy.ProxyServer((args.listen, args.proxy_port), host,
                               (args.listen, https_port), scenario.get("proxy", {}))
    for server in (https, tunnel):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: host.stop.set())
    print(json.dumps({"https_port": https_port, "proxy_port": tunnel.server_address[1],
                      "ca_file": ca_file, "log": host.log_path}, separators=(",", ":")),
          flush=True)
    while not host.stop.wait(1):
        pass
    # Held requests and open tunnels are daemon threads: leaving ends them.
    os._exit(0)


if __name__ == "__main__":
    main()
