#!/usr/bin/env python3
"""A stand-in for the metrics aggregator, for tests.

Listens on UDP at 127.0.0.1 (--udp PORT, 0 for a free one; the port is
written to --port-file) or on a Unix-domain stream socket (--unix PATH), and
writes one JSON line per datagram (or per packet read from the stream) to
--log (standard output by default):

  {"transport": "udp"|"unix", "size": bytes, "form": "text"|"binary",
   "time": receive time (Unix seconds, float),
   "lf_end": true when a text datagram ends with a line feed,
   "points": [{"host": int, "ts": int|null, "name": str, "value": float|str,
               "type": "c"|"d"|"g"|"t", "text": the value field (text form)}]}

A datagram is taken as binary when its first two bytes give its own length
and its records parse; otherwise as text lines "[host ]name value type".
Runs until killed (SIGTERM/SIGINT) or, with --count N, until N datagrams or
packets were logged.
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import time


def decode_binary(b):
    """Points of one packet, or None when b is not exactly one packet."""
    if len(b) < 16:
        return None
    total, count = struct.unpack(">HH", b[:4])
    if total != len(b):
        return None
    host, ts = struct.unpack(">QI", b[4:16])
    pts, off = [], 16
    for _ in range(count):
        if off + 10 > total:
            return None
        (value,) = struct.unpack(">d", b[off:off + 8])
        typ, n = b[off + 8], b[off + 9]
        if off + 10 + n > total:
            return None
        name = b[off + 10:off + 10 + n].decode("utf-8", "replace")
        pts.append({"host": host, "ts": ts, "name": name, "value": value, "type": chr(typ)})
        off += 10 + n
    return pts if off == total else None


def decode_text(b):
    pts = []
    for line in b.decode("utf-8", "replace").split("\n"):
        if not line:
            continue
        f = line.split(" ")
        host = 0
        if len(f) == 4:
            host = int(f[0])
            f = f[1:]
        if len(f) != 3:
            pts.append({"bad_line": line})
            continue
        text = f[1]
        num = text[:-2] if f[2] == "t" and text.endswith("us") else text
        try:
            value = float(num.replace("+Inf", "inf").replace("-Inf", "-inf"))
        except ValueError:
            value = text
        pts.append({"host": host, "ts": None, "name": f[0], "value": value, "type": f[2],
                    "text": text})
    return pts


def record(b, transport):
    pts = decode_binary(b)
    rec = {"transport": transport, "size": len(b), "time": time.time()}
    if pts is not None:
        rec.update(form="binary", points=pts)
    else:
        rec.update(form="text", lf_end=b.endswith(b"\n"), points=decode_text(b))
    return rec


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--udp", type=int, help="UDP port on 127.0.0.1 (0: any free port)")
    ap.add_argument("--unix", help="Unix-domain stream socket path")
    ap.add_argument("--port-file", help="where to write the UDP port once listening")
    ap.add_argument("--log", help="JSON lines output (default: standard output)")
    ap.add_argument("--count", type=int, default=0, help="stop after this many records")
    a = ap.parse_args()
    if (a.udp is None) == (a.unix is None):
        ap.error("give exactly one of --udp and --unix")
    out = open(a.log, "a", buffering=1) if a.log else sys.stdout
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    n = 0

    def emit(b, transport):
        nonlocal n
        out.write(json.dumps(record(b, transport)) + "\n")
        out.flush()
        n += 1
        if a.count and n >= a.count:
            sys.exit(0)

    if a.udp is not None:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("127.0.0.1", a.udp))
        if a.port_file:
            tmp = a.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(str(s.getsockname()[1]))
            os.rename(tmp, a.port_file)
        while True:
            emit(s.recv(70000), "udp")
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(a.unix)
        s.listen(8)
        while True:
            conn, _ = s.accept()
            buf = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
                # The stream carries binary packets back to back.
                while len(buf) >= 2:
                    (total,) = struct.unpack(">H", buf[:2])
                    if total < 16 or len(buf) < total:
                        break
                    emit(buf[:total], "unix")
                    buf = buf[total:]
            conn.close()


if __name__ == "__main__":
    main()
