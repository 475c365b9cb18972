"""HTTP CONNECT proxy of the fake host: every CONNECT, whatever its target, reaches the fake host."""
import selectors
import socket
import socketserver
import time

# Largest request head the proxy reads before giving up on a client.
MAX_HEAD = 65536
# Bytes moved per read while tunnelling.
CHUNK = 65536
# Seconds a tunnel stays half open after one side has closed.
HALF_OPEN_WAIT = 5


class ProxyHandler(socketserver.BaseRequestHandler):
    def read_head(self):
        data = b""
        while b"\r\n\r\n" not in data:
            more = self.request.recv(4096)
            if not more or len(data) > MAX_HEAD:
                return None, b""
            data += more
        head, rest = data.split(b"\r\n\r\n", 1)
        return head.decode("iso-8859-1"), rest

    def reply(self, status, reason):
        self.request.sendall(f"HTTP/1.1 {status} {reason}\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n".encode())

    def handle(self):
        server = self.server
        head, rest = self.read_head()
        if head is None:
            return
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip()] = value.strip()
        method = parts[0] if parts else ""
        target = parts[1] if len(parts) > 1 else ""
        server.host.log({"kind": "connect", "method": method, "target": target,
                         "headers": headers})
        if method != "CONNECT":
            self.reply(405, "Method Not Allowed")
            return
        conf = server.conf
        if "status" in conf:
            self.reply(conf["status"], conf.get("reason", ""))
            return
        upstream_addr = (server.upstream[0], conf.get("target_port", server.upstream[1]))
        try:
            upstream = socket.create_connection(upstream_addr, timeout=10)
        except OSError:
            self.reply(502, "Bad Gateway")
            return
        upstream.settimeout(None)
        for s in (self.request, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with upstream:
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            client_end, host_end = pump(self.request, upstream)
        server.host.log({"kind": "tunnel_end", "target": target, "client_end": client_end,
                         "host_end": host_end})


def pump(a, b):
    """Moves bytes both ways until both sides have closed (a side's end is passed on to the other
    as a half-close) or a read or write fails; a side still open HALF_OPEN_WAIT seconds after the
    other closed is dropped. Returns (a's end, b's end): when each was read, on the monotonic
    clock, or None."""
    ends = {a: None, b: None}
    peer = {a: b, b: a}
    sel = selectors.DefaultSelector()
    for s in (a, b):
        sel.register(s, selectors.EVENT_READ)
    try:
        while len(sel.get_map()) > 0:
            timeout = None if ends[a] is None and ends[b] is None else HALF_OPEN_WAIT
            ready = sel.select(timeout)
            if not ready:
                break
            for key, _ in ready:
                data = key.fileobj.recv(CHUNK)
                if data:
                    peer[key.fileobj].sendall(data)
                    continue
                ends[key.fileobj] = time.monotonic()
                sel.unregister(key.fileobj)
                try:
                    peer[key.fileobj].shutdown(socket.SHUT_WR)
                except OSError:
                    pass
    except OSError:
        pass
    finally:
        sel.close()
    return ends[a], ends[b]


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, host, upstream, conf):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.host, self.upstream, self.conf = host, upstream, conf
        super().__init__(address, ProxyHandler)
