#!/usr/bin/env python3
"""Hostile Redis clients for the end-to-end tests (run inside the test's
network namespace):

  unterminated PORT PACKETS HOLD  a bulk string announced larger than what
                                  follows in PACKETS segments; held HOLD s
  bigarray PORT CONNS PACKETS HOLD  on CONNS connections an array that never
                                  ends, in PACKETS segments of 60 KiB; held HOLD s
  random PORT CONNS               random bytes on CONNS connections
  abandon PORT CONNS BATCH        CONNS connections, BATCH open at a time, each
                                  left with half a command; half end with a
                                  reset, half with a plain close
  pending PORT CONNS COUNT HOLD   on CONNS connections BLPOP on a key that never
                                  fills, then COUNT pipelined PINGs the blocked
                                  server never answers; held HOLD s
  announce PORT CONNS HOLD        a 512 MB bulk string announced on CONNS
                                  connections and never sent; held HOLD s
  halfopen PORT CONNS HOLD        CONNS connections open at once, each with half
                                  a command; held HOLD s
"""
import os
import resource
import socket
import struct
import sys
import time

HOST = "127.0.0.1"


def connect(port):
    s = socket.create_connection((HOST, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def unterminated(port, packets, hold):
    conns = []
    for _ in range(3):
        s = connect(port)
        s.sendall(b"*3\r\n$3\r\nSET\r\n$5\r\nhuger\r\n$100000\r\n")
        conns.append(s)
    for _ in range(packets):
        for s in conns:
            s.sendall(b"v" * 500)
        time.sleep(0.002)  # one segment each
    time.sleep(hold)
    for s in conns:
        s.close()


def bigarray(port, conns, packets, hold):
    socks = []
    for _ in range(conns):
        s = connect(port)
        s.sendall(b"*1000000\r\n$3\r\nDEL\r\n")
        socks.append(s)
    element = b"$61432\r\n" + b"k" * 61432 + b"\r\n"  # one 60 KiB segment each
    for _ in range(packets):
        for s in socks:
            s.sendall(element)
        time.sleep(0.005)
    time.sleep(hold)
    for s in socks:
        s.close()


def random_bytes(port, conns):
    for _ in range(conns):
        s = connect(port)
        try:
            for _ in range(4):
                s.sendall(os.urandom(2048))
        except OSError:
            pass  # the server may hang up on the garbage first
        s.close()


def abandon(port, conns, batch):
    done = 0
    while done < conns:
        n = min(batch, conns - done)
        socks = []
        for _ in range(n):
            s = connect(port)
            s.sendall(b"*2\r\n$3\r\nGET\r\n$10\r\nhalf")
            socks.append(s)
        for i, s in enumerate(socks):
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        done += n


def pending(port, conns, count, hold):
    ping = b"*1\r\n$4\r\nPING\r\n"
    socks = []
    for _ in range(conns):
        s = connect(port)
        s.sendall(b"*3\r\n$5\r\nBLPOP\r\n$7\r\nnothing\r\n$1\r\n0\r\n")
        socks.append(s)
    # One connection after the other, each in bursts, so that a capture
    # keeps up beside the honest load.
    burst = ping * 8192
    for s in socks:
        for _ in range(count // 8192):
            s.sendall(burst)
            time.sleep(0.005)
    time.sleep(hold)
    for s in socks:
        s.close()


def announce(port, conns, hold):
    socks = []
    for _ in range(conns):
        s = connect(port)
        s.sendall(b"*3\r\n$3\r\nSET\r\n$4\r\nhuge\r\n$536870912\r\n" + b"v" * 1000)
        socks.append(s)
    time.sleep(hold)
    for s in socks:
        s.close()


def halfopen(port, conns, hold):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, conns + 64)), hard))
    socks = []
    for _ in range(conns):
        s = connect(port)
        try:
            s.sendall(b"*2\r\n$3\r\nGET\r\n$10\r\nhalf")
        except OSError:
            pass  # a server at its client limit hangs up
        socks.append(s)
    time.sleep(hold)
    for s in socks:
        s.close()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = [int(a) for a in sys.argv[3:]]
    {"unterminated": unterminated, "bigarray": bigarray, "random": random_bytes,
     "abandon": abandon, "pending": pending, "announce": announce,
     "halfopen": halfopen}[mode](port, *args)


if __name__ == "__main__":
    main()
