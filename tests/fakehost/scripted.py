"""Scripted replies of the fake host (fakehost.py --plan PLAN.json), for the tests of the HTTPS
transport, which look at the bytes of each exchange rather than at the vSphere API.

PLAN.json is a list of replies; the n-th request gets the n-th (the last one repeats). A reply:
status, reason, headers ([[name, value], ...]), body (text) or body_file (path), gzip (always
compress), delay (seconds before answering), stall_after (send the headers and this many body
bytes, then nothing more), close (close the connection after the reply, announced with
Connection: close), drop (close the connection without a byte of reply, once the request has
been read whole), drop_unread (reset the connection once the request line and headers are read,
its body left unread and logged empty), trailer_forever (a line: the body as one chunk with chunked
transfer coding, then that trailer line again and again until the client closes).

plan.log in the state directory receives, per request, when it has been read whole (or its head,
for drop_unread):
  "== <connection number> <chunked 0|1> <body length>\n", the request line and header lines as
  received, an empty line, the body and "\n".
The CONNECT requests of the fake host's proxy go to requests.jsonl as always.
"""
import gzip
import socket
import ssl
import struct
import threading
import time

LOCK = threading.Lock()
COUNT = [0]
CONNECTIONS = [0]


def read_line(f):
    line = f.readline(65537)
    if not line:
        raise EOFError
    return line


def read_head(f):
    """Returns (request line, [header lines], chunked, content length) or raises EOFError."""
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
    return first.rstrip(b"\r\n"), headers, chunked, int(fields.get(b"content-length", b"0"))


def read_body(f, chunked, length):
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
        body = f.read(length)
    return body


def log(path, data):
    with LOCK:
        with open(path, "ab") as f:
            f.write(data)


def serve_connection(conn, context, plan, log_path):
    with LOCK:
        CONNECTIONS[0] += 1
        number = CONNECTIONS[0]
    try:
        conn = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    f = conn.makefile("rb")
    try:
        while True:
            line, headers, chunked, length = read_head(f)
            with LOCK:
                index = COUNT[0]
                COUNT[0] += 1
            reply = plan[min(index, len(plan) - 1)]
            body = b"" if reply.get("drop_unread") else read_body(f, chunked, length)
            log(log_path, b"== %d %d %d\n" % (number, chunked, len(body)) + line + b"\n" +
                b"".join(h + b"\n" for h in headers) + b"\n" + body + b"\n")
            time.sleep(reply.get("delay", 0))
            if reply.get("drop_unread"):
                # A reset, not an end: a client still sending its body sees it at its next read.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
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
            trailer = reply.get("trailer_forever")
            if trailer is not None:
                head.append(("Transfer-Encoding", "chunked"))
            else:
                head.append(("Content-Length", str(len(payload))))
            out = ("HTTP/1.1 %d %s\r\n" % (reply.get("status", 200), reply.get("reason", "OK"))).encode()
            out += b"".join(("%s: %s\r\n" % h).encode() for h in head) + b"\r\n"
            if trailer is not None:
                conn.sendall(out + b"%x\r\n%s\r\n0\r\n" % (len(payload), payload))
                lines = (trailer.encode() + b"\r\n") * 1024
                while True:  # until the client gives up
                    conn.sendall(lines)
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


class ScriptedServer:
    """Serves `plan` over TLS with `context` on `address`, one thread a connection."""

    def __init__(self, address, context, plan, log_path):
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.listener = socket.create_server(address, family=family)
        self.server_address = self.listener.getsockname()
        self.context, self.plan, self.log_path = context, plan, log_path

    def serve_forever(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=serve_connection,
                             args=(conn, self.context, self.plan, self.log_path),
                             daemon=True).start()
