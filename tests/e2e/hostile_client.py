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
"""
import os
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


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = [int(a) for a in sys.argv[3:]]
    {"unterminated": unterminated, "bigarray": bigarray, "random": random_bytes,
     "abandon": abandon}[mode](port, *args)


if __name__ == "__main__":
    main()
