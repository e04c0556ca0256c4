"""Connections told apart by both endpoints, and traffic that used to give
silent zeros: one client port towards two servers, IPv6 clients whose
addresses a 48-bit fold merges, VLAN-tagged and raw-IP captures, and TLS on a
bound port. Counts are the servers' own (INFO commandstats). Tagged frames
live come through a user-space relay, which needs no 802.1Q in the kernel."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import (ROOT, Agent, Aggregator, FakeApi, RedisServer, command_counts, free_port,
                      in_netns, stop, table_verbs, wait_for)
from test_agent import assert_counts_match, verb_sums

REPORT = os.environ.get("TWA_REPORT_BIN", os.path.join(ROOT, "build", "de-ravaz-uziva-report"))

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(t) for t in
                                 ("redis-server", "redis-cli", "redis-benchmark", "tcpdump", "ip")),
    reason="needs root, redis-server, redis tools, tcpdump and iproute2")


class Tcpdump:
    """tcpdump on lo (of a namespace, if given) with a filter, to a file."""

    def __init__(self, path, expr, netns=None):
        self.path = path
        self.log = path + ".log"
        self.proc = subprocess.Popen(
            [*in_netns(netns), "tcpdump", "-i", "lo", "-s", "0", "-B", "65536", "-U", "-w",
             path, expr], stdout=subprocess.DEVNULL, stderr=open(self.log, "w"))
        wait_for(lambda: "listening on" in open(self.log).read(), 20, "tcpdump")

    def finish(self):
        time.sleep(1.3)  # libpcap hands over a partly filled block after its time-out
        stop(self.proc, signal.SIGINT)
        text = open(self.log).read()
        assert "\n0 packets dropped by kernel" in text, text


def resp(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def read_reply(sock, buf):
    """One simple reply (+OK, $-1, :n); returns the rest of buf."""
    while b"\r\n" not in buf:
        chunk = sock.recv(4096)
        assert chunk, "server closed"
        buf += chunk
    return buf[buf.index(b"\r\n") + 2:]


def interleave(socks, n):
    """n SETs on every socket, one at a time, in turn, each answered."""
    bufs = [b""] * len(socks)
    for i in range(n):
        for k, s in enumerate(socks):
            s.sendall(resp("SET", f"k{k}:{i}", "v"))
            bufs[k] = read_reply(s, bufs[k])


def bound_socket(family, addr, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    return s


def agent_counts(tmp_path, api, aggr, cap, binding, *extra):
    agent = Agent(tmp_path, api, aggr, "--dump-file", cap, "--binding", binding, *extra)
    assert agent.wait() == 0, agent.err()
    time.sleep(0.5)  # the listener logs what the agent flushed
    return agent.err()


def test_one_client_port_towards_two_servers(tmp_path, api, aggr):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a = RedisServer(tmp_path / "a")
    b = RedisServer(tmp_path / "b")
    try:
        cap = Tcpdump(str(tmp_path / "two.pcap"), f"tcp port {a.port} or tcp port {b.port}")
        # One local port, two connections open at once, their commands in turn.
        s1 = bound_socket(socket.AF_INET, "127.0.0.1", 0)
        port = s1.getsockname()[1]
        s2 = bound_socket(socket.AF_INET, "127.0.0.1", port)
        s1.connect(("127.0.0.1", a.port))
        s2.connect(("127.0.0.1", b.port))
        interleave([s1, s2], 300)
        s1.close()
        s2.close()
        # Without keep-alive every request is a connection of its own: Linux
        # hands the same client ports to both servers.
        procs = [subprocess.Popen(["redis-benchmark", "-h", "127.0.0.1", "-p", str(s.port), "-q",
                                   "-k", "0", "-n", "3000", "-c", "8", "-t", "get"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for s in (a, b)]
        for p in procs:
            assert p.wait(120) == 0
        cap.finish()
        counts = a.counts() + b.counts()
    finally:
        a.stop()
        b.stop()
    assert counts["set"] == 600 and counts["get"] == 6000, counts
    agent_counts(tmp_path, api, aggr, cap.path, f"{a.binding},{b.binding}")
    assert_counts_match(counts, aggr)


@pytest.fixture
def v6_netns():
    ns = f"twa-v6{os.getpid() % 100000}"
    subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        for addr in ("2001:db8::5", "2001:db8::1", "2001:db8::100:0:100:0"):
            subprocess.run(["ip", "-n", ns, "addr", "add", f"{addr}/128", "dev", "lo", "nodad"],
                           check=True)
        yield ns
    finally:
        subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


CLIENT_PAIR = r"""
import socket, sys
sys.path.insert(0, sys.argv[3])
from test_endpoints import bound_socket, interleave
port, lport = int(sys.argv[1]), int(sys.argv[2])
socks = []
for src in ("2001:db8::1", "2001:db8::100:0:100:0"):
    s = bound_socket(socket.AF_INET6, src, lport)
    s.connect(("2001:db8::5", port))
    socks.append(s)
interleave(socks, 250)
"""


def test_ipv6_clients_a_fold_would_merge(tmp_path, api, aggr, v6_netns):
    """2001:db8::1 and 2001:db8::100:0:100:0 on one client port: two clients."""
    srv = RedisServer(tmp_path, netns=v6_netns, bind="2001:db8::5")
    try:
        cap = Tcpdump(str(tmp_path / "v6.pcap"), f"tcp port {srv.port}", netns=v6_netns)
        r = subprocess.run([*in_netns(v6_netns), sys.executable, "-c", CLIENT_PAIR, str(srv.port),
                            "40123", os.path.dirname(os.path.abspath(__file__))],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        cap.finish()
        counts = srv.counts()
    finally:
        srv.stop()
    assert counts["set"] == 500, counts
    agent_counts(tmp_path, api, aggr, cap.path, f"[2001:db8::5]:{srv.port}")
    assert_counts_match(counts, aggr)
    # query-dump takes the IPv6 binding too.
    qd = os.path.join(os.path.dirname(REPORT), "tools", "querydump", "query-dump")
    if os.path.exists(qd):
        out = subprocess.run([qd, cap.path, f"[2001:db8::5]:{srv.port}"], capture_output=True,
                             text=True, timeout=60).stdout
        assert "  set            500" in out, out


# Frames of a capture file on lo (DLT_EN10MB): rewritten with VLAN tags or
# as raw IP (link type 101), record by record.
def rewrite_pcap(src, dst, frame, linktype=None):
    data = open(src, "rb").read()
    magic, vmaj, vmin, zone, sigfigs, snap, lt = struct.unpack("<IHHiIII", data[:24])
    assert magic in (0xa1b2c3d4, 0xa1b23c4d) and lt == 1, (hex(magic), lt)
    out = [struct.pack("<IHHiIII", magic, vmaj, vmin, zone, sigfigs, max(snap, 262144),
                       linktype or lt)]
    pos = 24
    while pos + 16 <= len(data):
        sec, frac, incl, orig = struct.unpack("<IIII", data[pos:pos + 16])
        f = frame(data[pos + 16:pos + 16 + incl])
        out.append(struct.pack("<IIII", sec, frac, len(f), len(f)) + f)
        pos += 16 + incl
    open(dst, "wb").write(b"".join(out))


def tagged(tags):
    def f(eth):
        t = b"".join(struct.pack(">HH", tpid, tci) for tpid, tci in tags)
        return eth[:12] + t + eth[12:]
    return f


def raw_ip(eth):
    return eth[14:]


@pytest.fixture(scope="module")
def plain_capture(tmp_path_factory):
    """A capture of redis-benchmark on lo and the server's counts."""
    d = tmp_path_factory.mktemp("plain")
    srv = RedisServer(d)
    try:
        cap = Tcpdump(str(d / "plain.pcap"), f"tcp port {srv.port}")
        srv.bench("-n", "2000", "-c", "4", "-P", "4", "-t", "get,set,incr")
        cap.finish()
        counts = srv.counts()
    finally:
        srv.stop()
    return cap.path, srv.binding, counts


@pytest.mark.parametrize("name,frame,linktype", [
    ("dot1q", tagged([(0x8100, 100)]), None),
    ("qinq", tagged([(0x88A8, 10), (0x8100, 20)]), None),
    ("raw", raw_ip, 101),
])
def test_tagged_and_raw_ip_captures(tmp_path, api, aggr, plain_capture, name, frame, linktype):
    path, binding, counts = plain_capture
    out = str(tmp_path / f"{name}.pcap")
    rewrite_pcap(path, out, frame, linktype)
    agent_counts(tmp_path, api, aggr, out, binding)
    assert_counts_match(counts, aggr)
    r = subprocess.run([REPORT, "-binding", binding, "-json", out], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    j = json.loads(r.stdout)
    want = {v: n for v, n in counts.items() if v in table_verbs()}
    assert {v: x["calls"] for v, x in j["verbs"].items()} == want
    assert j["losses"]["holes"] == 0


def test_vlan_level_zero_says_tagged_frames_are_left_out(tmp_path, api, aggr, plain_capture):
    path, binding, _ = plain_capture
    out = str(tmp_path / "dot1q.pcap")
    rewrite_pcap(path, out, tagged([(0x8100, 100)]))
    err = agent_counts(tmp_path, api, aggr, out, binding, "--vlan-level", "0")
    assert "[TWtestDEV] vlan-level is 0: frames with VLAN tags are not captured" in err, err


def test_tls_on_a_bound_port_is_said_once_and_counted(tmp_path, api, aggr):
    d = str(tmp_path)
    key, cert = os.path.join(d, "k.pem"), os.path.join(d, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"], check=True,
                   capture_output=True)
    port = free_port()
    sock = os.path.join(d, "tls.sock")
    srv = subprocess.Popen(
        ["redis-server", "--port", "0", "--tls-port", str(port), "--bind", "127.0.0.1",
         "--tls-cert-file", cert, "--tls-key-file", key, "--tls-ca-cert-file", cert,
         "--tls-auth-clients", "no", "--unixsocket", sock, "--save", "", "--appendonly", "no",
         "--dir", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: subprocess.run(["redis-cli", "-s", sock, "ping"], capture_output=True,
                                        text=True).stdout.strip() == "PONG", 20, "redis-server")
        subprocess.run(["redis-cli", "-s", sock, "config", "resetstat"], capture_output=True)
        cap = Tcpdump(os.path.join(d, "tls.pcap"), f"tcp port {port}")
        for i in range(3):
            r = subprocess.run(["redis-cli", "--tls", "--cacert", cert, "-h", "127.0.0.1", "-p",
                                str(port), "set", f"t{i}", "v"], capture_output=True, text=True,
                               timeout=30)
            assert r.stdout.strip() == "OK", r.stderr
        cap.finish()
        counts = command_counts(subprocess.run(["redis-cli", "-s", sock, "info", "commandstats"],
                                               capture_output=True, text=True).stdout)
    finally:
        stop(srv)
    assert counts["set"] == 3, counts
    err = agent_counts(tmp_path, api, aggr, cap.path, f"127.0.0.1:{port}")
    assert err.count(f"127.0.0.1:{port} carries TLS") == 1, err
    assert aggr.last("agents.tw_redis_query.connections.encrypted.tput") == 3
    assert "Losses since start: kernel drops 0, interface drops 0," in err
    r = subprocess.run([REPORT, "-binding", f"127.0.0.1:{port}", cap.path], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "3 connections began with a TLS handshake" in r.stdout, r.stdout


RELAY = r"""
import socket, struct, sys
# Frames of the server's port seen on lo go out on veth t0 with an 802.1Q
# tag, so the agent on t1 sees tagged frames without the kernel's 8021q.
port, tpid, tci = int(sys.argv[1]), 0x8100, 100
rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
rx.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE: bursts wait here
rx.bind(("lo", 0))
tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
tx.bind(("t0", 0))
print("ready", flush=True)
while True:
    f, addr = rx.recvfrom(65536)
    if addr[2] == socket.PACKET_OUTGOING or len(f) < 38 or f[12:14] != b"\x08\x00" or f[23] != 6:
        continue
    ihl = (f[14] & 15) * 4
    sport, dport = struct.unpack(">HH", f[14 + ihl:18 + ihl])
    if port in (sport, dport):
        tx.send(f[:12] + struct.pack(">HH", tpid, tci) + f[12:])
"""


def test_live_tagged_frames_through_a_relay(tmp_path, v4_relay_netns):
    """Live capture of tagged frames with vlan-level unset: a user-space
    relay tags lo's frames onto a veth, the agent captures its peer."""
    ns = v4_relay_netns
    api = FakeApi(tmp_path, netns=ns)
    aggr = Aggregator(tmp_path, netns=ns)
    srv = RedisServer(tmp_path, netns=ns)
    relay = subprocess.Popen([*in_netns(ns), sys.executable, "-c", RELAY, str(srv.port)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    agent = None
    try:
        assert relay.stdout.readline().strip() == "ready", relay.stderr.read()
        agent = Agent(tmp_path, api, aggr, "--binding", srv.binding, "--capture-device", "t1",
                      netns=ns)
        agent.wait_log("[t1] Applying filter")
        assert "(vlan and" in agent.err()
        srv.bench("-n", "1000", "-c", "2", "-t", "get,set", netns=ns)
        counts = srv.counts()
        want = {v: n for v, n in counts.items() if v in table_verbs()}
        try:
            wait_for(lambda: verb_sums(aggr) == want, 30, "the agent's counts", step=0.5)
        except AssertionError:
            pass
        assert verb_sums(aggr) == want
    finally:
        if agent:
            agent.stop()
        stop(relay)
        srv.stop()
        aggr.stop()
        api.stop()


@pytest.fixture
def v4_relay_netns():
    ns = f"twa-vl{os.getpid() % 100000}"
    subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
    try:
        for cmd in (["link", "set", "lo", "up"],
                    ["link", "add", "t0", "type", "veth", "peer", "name", "t1"],
                    ["addr", "add", "10.95.0.1/24", "dev", "t1"],
                    ["link", "set", "t0", "up"], ["link", "set", "t1", "up"]):
            subprocess.run(["ip", "-n", ns, *cmd], check=True, capture_output=True)
        yield ns
    finally:
        subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
