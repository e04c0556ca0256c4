#!/usr/bin/env python3
"""Sends COMMANDS unpipelined GETs over CONNS connections, cycling over
DIGESTS key names of letters only, so each name is a distinct digest.

    bench/digest_load.py HOST PORT CONNS DIGESTS COMMANDS
"""
import asyncio
import string
import sys

host, port, conns, digests, commands = sys.argv[1], *map(int, sys.argv[2:6])


def name(i):
    s = ""
    while True:
        s = string.ascii_lowercase[i % 26] + s
        i //= 26
        if i == 0:
            return "m" + s


keys = [name(i).encode() for i in range(digests)]


async def client(c):
    r, w = await asyncio.open_connection(host, port)
    for n in range(c, commands, conns):
        k = keys[n % digests]
        w.write(b"*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n" % (len(k), k))
        await w.drain()
        line = await r.readline()  # "$-1": never set
        if not line.startswith(b"$-1"):
            raise SystemExit(f"unexpected reply {line!r}")
    w.close()
    await w.wait_closed()


async def main():
    await asyncio.gather(*(client(c) for c in range(conns)))


asyncio.run(main())
