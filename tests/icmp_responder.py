"""An ICMP echo peer that misbehaves on purpose, for the echo client's tests.

    icmp_responder.py MODE

Answers the echo requests that reach its network namespace from raw sockets,
IPv4 and IPv6; the namespace's kernel must ignore echo itself
(net.ipv4.icmp_echo_ignore_all=1, net.ipv6.icmp.echo_ignore_all=1). Prints
"ready" once it listens. MODE is one of:

  twice   every request answered twice
  first   only sequence number 0 answered
  short   every request answered first with a reply whose payload is
          [1 2 3], then properly
  flood   the first request answered with replies whose payload is [1 2 3],
          sent without pause for as long as the responder runs
"""
import select
import socket
import struct
import sys

ECHO_REQUEST_V4, ECHO_REPLY_V4 = 8, 0
ECHO_REQUEST_V6, ECHO_REPLY_V6 = 128, 129


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def reply(reply_type, ident, seq, payload, v4):
    head = struct.pack("!BBHHH", reply_type, 0, 0, ident, seq)
    msg = head + payload
    if v4:  # the kernel fills in ICMPv6 checksums of raw sockets itself
        msg = msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]
    return msg


def replies(mode, reply_type, ident, seq, payload, v4):
    good = reply(reply_type, ident, seq, payload, v4)
    if mode == "twice":
        return [good, good]
    if mode == "first":
        return [good] if seq == 0 else []
    if mode == "short":
        return [reply(reply_type, ident, seq, bytes([1, 2, 3]), v4), good]
    raise SystemExit(f"unknown mode {mode}")


def main():
    mode = sys.argv[1]
    s4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    print("ready", flush=True)
    while True:
        for s in select.select([s4, s6], [], [])[0]:
            data, peer = s.recvfrom(65536)
            v4 = s is s4
            if v4:
                data = data[(data[0] & 0x0F) * 4:]  # IPv4 raw sockets include the IP header
            if len(data) < 8 or data[0] != (ECHO_REQUEST_V4 if v4 else ECHO_REQUEST_V6):
                continue
            ident, seq = struct.unpack("!HH", data[4:8])
            if mode == "flood":
                short = reply(ECHO_REPLY_V4 if v4 else ECHO_REPLY_V6, ident, seq, bytes([1, 2, 3]), v4)
                while True:
                    try:
                        s.sendto(short, peer)
                    except BlockingIOError:
                        pass
            for m in replies(mode, ECHO_REPLY_V4 if v4 else ECHO_REPLY_V6, ident, seq, data[8:], v4):
                s.sendto(m, peer)


if __name__ == "__main__":
    main()
