#!/usr/bin/env python3
"""Writes the capture the optimised build is trained on: clients of a Redis
server at 127.0.0.1:6379 in one pcap file, each connection opened, used and
closed, with a mix of commands (strings, counters, lists, hashes, sorted
sets, transactions, inline commands), single and pipelined, some requests
split over two segments, and the server's replies. The same file every
time (fixed seed). Usage: pgo_capture.py OUT [COMMANDS]"""
import random
import struct
import sys

SERVER = (bytes([127, 0, 0, 1]), 6379)
CLIENTS = 48


def resp(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def bulk(v):
    return b"$-1\r\n" if v is None else b"$%d\r\n%s\r\n" % (len(v), v)


def command(rng):
    """One request and the server's reply to it."""
    key = b"key:%012d" % rng.randrange(100000)
    r = rng.random()
    if r < 0.30:
        return resp("GET", key), bulk(None if rng.random() < 0.1 else b"x" * rng.choice((3, 40, 300)))
    if r < 0.55:
        return resp("SET", key, b"v" * rng.choice((3, 20, 100, 700, 3000))), b"+OK\r\n"
    if r < 0.62:
        return resp("INCR", b"counter:%d" % rng.randrange(50)), b":%d\r\n" % rng.randrange(1 << 20)
    if r < 0.67:
        return resp("LPUSH", b"mylist", b"element:%d" % rng.randrange(1000)), b":%d\r\n" % rng.randrange(1000)
    if r < 0.70:
        items = [bulk(b"element:%d" % i) for i in range(10)]
        return resp("LRANGE", b"mylist", 0, 9), b"*10\r\n" + b"".join(items)
    if r < 0.75:
        return resp("HSET", b"user:%d" % rng.randrange(5000), b"name", b"n%d" % rng.randrange(99)), b":1\r\n"
    if r < 0.78:
        return resp("HGETALL", b"user:%d" % rng.randrange(5000)), b"*4\r\n" + bulk(b"name") + bulk(b"n1") + bulk(b"age") + bulk(b"33")
    if r < 0.81:
        keys = [b"key:%012d" % rng.randrange(100000) for _ in range(5)]
        return resp("MGET", *keys), b"*5\r\n" + b"".join(bulk(b"v") for _ in keys)
    if r < 0.84:
        return resp("ZADD", b"board", rng.randrange(10000), b"player:%d" % rng.randrange(900)), b":1\r\n"
    if r < 0.86:
        return resp("EXPIRE", key, 100), b":1\r\n"
    if r < 0.88:
        return resp("DEL", key), b":1\r\n"
    if r < 0.90:
        return b"PING\r\n", b"+PONG\r\n"
    if r < 0.92:
        return resp("SADD", b"tags", b"t%d" % rng.randrange(300)), b":0\r\n"
    if r < 0.94:
        return (resp("MULTI") + resp("INCR", b"tx") + resp("EXPIRE", b"tx", 60) + resp("EXEC"),
                b"+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n:1\r\n:1\r\n")
    if r < 0.95:
        return resp("HINCRBY", b"stats", b"hits", 1), b":%d\r\n" % rng.randrange(1 << 16)
    if r < 0.96:
        return resp("AUTH", b"not-a-real-password"), b"-ERR AUTH <password> called without any password configured\r\n"
    return resp("PING"), b"+PONG\r\n"


class Writer:
    def __init__(self, f):
        self.f = f
        self.t = 1765000000 * 1000000
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        self.ipid = 0

    def packet(self, src, dst, seq, ack, flags, payload=b""):
        self.ipid = (self.ipid + 1) & 0xFFFF
        tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                          5 << 4, flags, 65495, 0, 0)
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, self.ipid, 0x4000, 64, 6, 0, src[0], dst[0])
        s = sum(struct.unpack("!10H", ip))
        s = (s & 0xFFFF) + (s >> 16)
        s = (s & 0xFFFF) + (s >> 16)
        ip = ip[:10] + struct.pack("!H", ~s & 0xFFFF) + ip[12:]
        frame = b"\0" * 12 + b"\x08\x00" + ip + tcp + payload
        self.t += 7
        self.f.write(struct.pack("<IIII", self.t // 1000000, self.t % 1000000, len(frame), len(frame)))
        self.f.write(frame)


class Conn:
    def __init__(self, w, i):
        self.w = w
        self.c = (bytes([127, 0, 0, 1]), 40000 + i)
        self.cseq = 1000 + i * 7919
        self.sseq = 5000 + i * 104729

    def open(self):
        w, c, s = self.w, self.c, SERVER
        w.packet(c, s, self.cseq, 0, 0x02)
        w.packet(s, c, self.sseq, self.cseq + 1, 0x12)
        self.cseq += 1
        self.sseq += 1
        w.packet(c, s, self.cseq, self.sseq, 0x10)

    def exchange(self, req, rep, split):
        w, c, s = self.w, self.c, SERVER
        parts = [req[:split], req[split:]] if 0 < split < len(req) else [req]
        for p in parts:
            w.packet(c, s, self.cseq, self.sseq, 0x18, p)
            self.cseq += len(p)
        w.packet(s, c, self.sseq, self.cseq, 0x18, rep)
        self.sseq += len(rep)

    def close(self):
        w, c, s = self.w, self.c, SERVER
        w.packet(c, s, self.cseq, self.sseq, 0x11)
        w.packet(s, c, self.sseq, self.cseq + 1, 0x11)
        w.packet(c, s, self.cseq + 1, self.sseq + 1, 0x10)


def main():
    out = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    rng = random.Random(20261216)
    with open(out, "wb") as f:
        w = Writer(f)
        conns = [Conn(w, i) for i in range(CLIENTS)]
        for c in conns:
            c.open()
        done = 0
        while done < total:
            c = rng.choice(conns)
            n = 1 if rng.random() < 0.7 else rng.randrange(2, 17)
            pairs = [command(rng) for _ in range(n)]
            req = b"".join(p[0] for p in pairs)
            split = rng.randrange(1, len(req)) if rng.random() < 0.05 else 0
            c.exchange(req, b"".join(p[1] for p in pairs), split)
            done += n
        for c in conns:
            c.close()


if __name__ == "__main__":
    main()
