#!/usr/bin/env python3
"""Churning clients for the memory benchmark.

Keeps CONNS connections open to a Redis server at once; each sends a few GETs
of keys that were never set, reads the "$-1" replies and closes, and a new
connection takes its place. Key names are letters only, so each of the
DIGESTS names is a distinct digest ("get mab" …). Runs SECONDS seconds, then
prints the commands sent and the connections made.

  churn_load.py HOST PORT CONNS DIGESTS SECONDS
"""
import asyncio
import random
import string
import sys
import time

host, port, conns, digests, seconds = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:6])


def name(i):
    s = ""
    while True:
        s = string.ascii_lowercase[i % 26] + s
        i //= 26
        if i == 0:
            return "m" + s


keys = [name(i).encode() for i in range(digests)]
sent = made = 0


async def client(end):
    global sent, made
    while time.monotonic() < end:
        try:
            r, w = await asyncio.open_connection(host, port)
        except OSError:
            await asyncio.sleep(0.1)
            continue
        made += 1
        for _ in range(random.randint(1, 5)):
            k = random.choice(keys)
            w.write(b"*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n" % (len(k), k))
            await r.readexactly(5)  # "$-1\r\n"
            sent += 1
        w.close()
        await w.wait_closed()


async def main():
    end = time.monotonic() + seconds
    await asyncio.gather(*(client(end) for _ in range(conns)))


asyncio.run(main())
print(f"commands {sent} connections {made}")
