#!/usr/bin/env python3
"""Reference decoder for Redis command counts and response times.

Reads a capture file and prints, per verb, how many commands the clients
sent and their response times, under this model:

  * Each client connection's byte stream is rebuilt by sequence number:
    bytes already received are ignored (retransmissions), segments that
    arrive early wait for the bytes before them.
  * Every complete command (a RESP array of bulk strings, or an inline
    command line) is stamped with the capture time of the client packet
    whose arrival completed it.
  * The next server packet that carries bytes not seen before ends every
    command pending on that connection: response time = its capture time -
    the command's stamp. Times below 1 us, or of 1 s and more, count as 1 us.
  * Commands still pending when the connection ends (FIN, RST, a new SYN,
    the end of the capture) count 1 us.

It shares no code with the agent; it is meant for tests that check the
agent against the model (and for report tools' tests).

  redis_rtime_reference.py CAPTURE HOST:PORT [--commands FILE]

Prints one JSON object: {"connections": n, "commands": n, "verbs": {verb:
{"count": n, "mean_ns": x, "p99_ns": y}}}. p99 is the nearest-rank value
(index ceil(0.99 n) - 1 of the sorted times). With --commands, FILE gets one
JSON object per command: {"verb", "args" (up to 256 bytes each, as
latin-1 text), "ts_ns", "duration_ns"}.
"""
import json
import math
import socket
import struct
import sys

MIN_NS = 1000
MAX_NS = 1000000000
SYN, FIN, RST = 0x02, 0x01, 0x04


def seq_diff(a, b):
    """a - b in serial number arithmetic (signed 32 bits)."""
    d = (a - b) & 0xFFFFFFFF
    return d - (1 << 32) if d & 0x80000000 else d


def frames(path):
    """Yields (time_ns, link_type, frame bytes) of a classic pcap file."""
    with open(path, 'rb') as f:
        data = f.read()
    magic = data[:4]
    if magic in (b'\xd4\xc3\xb2\xa1', b'\x4d\x3c\xb2\xa1'):
        end = '<'
    elif magic in (b'\xa1\xb2\xc3\xd4', b'\xa1\xb2\x3c\x4d'):
        end = '>'
    else:
        raise SystemExit('not a pcap file: ' + path)
    nano = magic in (b'\x4d\x3c\xb2\xa1', b'\xa1\xb2\x3c\x4d')
    link = struct.unpack(end + 'I', data[20:24])[0] & 0x0FFFFFFF
    off = 24
    hdr = struct.Struct(end + 'IIII')
    while off + 16 <= len(data):
        sec, frac, caplen, _ = hdr.unpack_from(data, off)
        off += 16
        yield sec * 1000000000 + (frac if nano else frac * 1000), link, data[off:off + caplen]
        off += caplen


def ip_payload(link, frame):
    """(ip version, ip datagram) or None."""
    if link == 1:  # Ethernet, with any VLAN tags
        pos, etype = 12, None
        while True:
            if pos + 2 > len(frame):
                return None
            etype = struct.unpack_from('>H', frame, pos)[0]
            if etype in (0x8100, 0x88A8, 0x9100):
                pos += 4
                continue
            pos += 2
            break
    elif link == 113:  # Linux cooked
        etype, pos = struct.unpack_from('>H', frame, 14)[0], 16
    elif link == 276:  # Linux cooked v2
        etype, pos = struct.unpack_from('>H', frame, 0)[0], 20
    elif link == 0:  # BSD loopback
        fam = struct.unpack_from('<I', frame, 0)[0]
        etype, pos = (0x0800 if fam == 2 else 0x86DD), 4
    elif link in (12, 101):  # raw IP
        etype = 0x0800 if frame[0] >> 4 == 4 else 0x86DD
        pos = 0
    else:
        return None
    if etype == 0x0800:
        return 4, frame[pos:]
    if etype == 0x86DD:
        return 6, frame[pos:]
    return None


def tcp_segment(link, frame):
    """(src, sport, dst, dport, seq, ack, flags, payload) or None."""
    ip = ip_payload(link, frame)
    if ip is None:
        return None
    ver, d = ip
    if ver == 4:
        if len(d) < 20 or d[9] != 6:
            return None
        ihl = (d[0] & 15) * 4
        total = struct.unpack_from('>H', d, 2)[0]
        src, dst, tcp = socket.inet_ntop(socket.AF_INET, d[12:16]), socket.inet_ntop(
            socket.AF_INET, d[16:20]), d[ihl:total]
    else:
        if len(d) < 40 or d[6] != 6:
            return None
        plen = struct.unpack_from('>H', d, 4)[0]
        src, dst, tcp = socket.inet_ntop(socket.AF_INET6, d[8:24]), socket.inet_ntop(
            socket.AF_INET6, d[24:40]), d[40:40 + plen]
    if len(tcp) < 20:
        return None
    sport, dport, seq, ack = struct.unpack_from('>HHII', tcp, 0)
    hl = (tcp[12] >> 4) * 4
    return src, sport, dst, dport, seq, ack, tcp[13], bytes(tcp[hl:])


class ClientStream:
    """A client's byte stream and the commands parsed from it."""

    def __init__(self):
        self.next = None  # sequence number of the first byte not received in order
        self.early = {}  # seq -> bytes waiting behind a hole
        self.buf = bytearray()
        self.pos = 0
        self.corrupt = False

    def add(self, seq, data):
        """Adds a segment; returns the commands it completed (lists of args)."""
        if self.next is None:
            self.next = seq
        d = seq_diff(seq, self.next)
        if d + len(data) <= 0:
            return []
        if d < 0:
            data, seq, d = data[-d:], self.next, 0
        if d > 0:
            old = self.early.get(seq)
            if old is None or len(old) < len(data):
                self.early[seq] = data
            return []
        self.buf += data
        self.next = (self.next + len(data)) & 0xFFFFFFFF
        # Segments that now continue the stream (possibly overlapping it).
        moved = True
        while moved and self.early:
            moved = False
            for s in list(self.early):
                dd = seq_diff(s, self.next)
                seg = self.early[s]
                if dd <= 0:
                    del self.early[s]
                    if dd + len(seg) > 0:
                        self.buf += seg[-dd:]
                        self.next = (self.next + dd + len(seg)) & 0xFFFFFFFF
                    moved = True
        return self.parse()

    def parse(self):
        out = []
        b = self.buf
        while not self.corrupt and self.pos < len(b):
            cmd, end = parse_command(b, self.pos)
            if end is None:
                break
            if end < 0:
                self.corrupt = True
                break
            self.pos = end
            if cmd:
                out.append(cmd)
        if self.pos > 1 << 20:
            del b[:self.pos]
            self.pos = 0
        return out


def parse_command(b, i):
    """(args, end) of the command at b[i:]; end None if incomplete, -1 if not RESP."""
    if b[i] == 0x2A:  # '*'
        nl = b.find(b'\r\n', i)
        if nl < 0:
            return None, None
        try:
            n = int(b[i + 1:nl])
        except ValueError:
            return None, -1
        j, args = nl + 2, []
        for _ in range(max(n, 0)):
            if j >= len(b):
                return None, None
            if b[j] != 0x24:  # '$'
                return None, -1
            nl = b.find(b'\r\n', j)
            if nl < 0:
                return None, None
            ln = int(b[j + 1:nl])
            if nl + 2 + ln + 2 > len(b):
                return None, None
            args.append(bytes(b[nl + 2:nl + 2 + ln]))
            j = nl + 2 + ln + 2
        return args, j
    if b[i] == 0x0D:  # a bare CR LF
        if i + 1 >= len(b):
            return None, None
        return [], i + 2
    nl = b.find(b'\n', i)
    if nl < 0:
        return None, None
    return b[i:nl].rstrip(b'\r').split(), nl + 1


def clamp(ns):
    return ns if MIN_NS <= ns < MAX_NS else MIN_NS


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    path, endpoint = argv[1], argv[2]
    host, port = endpoint.rsplit(':', 1)
    host, port = host.strip('[]'), int(port)
    cmd_file = None
    if len(argv) > 4 and argv[3] == '--commands':
        cmd_file = open(argv[4], 'w')

    conns = {}  # client (addr, port) -> state
    durations = {}
    count = 0
    opened = 0

    def finish(ts, verb, args, dur):
        nonlocal count
        count += 1
        durations.setdefault(verb, []).append(dur)
        if cmd_file:
            cmd_file.write(json.dumps({'verb': verb,
                                       'args': [a[:256].decode('latin-1') for a in args],
                                       'ts_ns': ts, 'duration_ns': dur}) + '\n')

    def close(c):
        for ts, args in c['pending']:
            finish(ts, args[0].decode('latin-1').lower(), args, MIN_NS)
        c['pending'] = []

    for t, link, frame in frames(path):
        seg = tcp_segment(link, frame)
        if seg is None:
            continue
        src, sport, dst, dport, seq, ack, flags, data = seg
        if dst == host and dport == port:
            key, is_req = (src, sport), True
        elif src == host and sport == port:
            key, is_req = (dst, dport), False
        else:
            continue
        c = conns.get(key)
        if flags & (FIN | RST):
            if c:
                close(c)
                del conns[key]
            continue
        if c is None or (flags & SYN and is_req):
            if c:
                close(c)
            if not (flags & SYN or (is_req and data)):
                continue
            c = conns[key] = {'client': ClientStream(), 'srv': None, 'pending': []}
            opened += 1
        if flags & SYN:
            if is_req:
                c['client'].next = (seq + 1) & 0xFFFFFFFF
            else:
                c['srv'] = (seq + 1) & 0xFFFFFFFF
            continue
        if not data:
            continue
        if is_req:
            for args in c['client'].add(seq, data):
                c['pending'].append((t, args))
        else:
            end = (seq + len(data)) & 0xFFFFFFFF
            if c['srv'] is not None and seq_diff(end, c['srv']) <= 0:
                continue  # a retransmission
            c['srv'] = end
            for ts, args in c['pending']:
                finish(ts, args[0].decode('latin-1').lower(), args, clamp(t - ts))
            c['pending'] = []
    for c in conns.values():
        close(c)
    if cmd_file:
        cmd_file.close()

    verbs = {}
    for verb, ds in sorted(durations.items()):
        ds.sort()
        verbs[verb] = {'count': len(ds), 'mean_ns': sum(ds) / len(ds),
                       'p99_ns': ds[max(math.ceil(0.99 * len(ds)) - 1, 0)]}
    json.dump({'connections': opened, 'commands': count, 'verbs': verbs}, sys.stdout)
    print()


if __name__ == '__main__':
    main(sys.argv)
