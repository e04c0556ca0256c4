"""Traffic real Redis users send, live on lo, against the server's own
counts (INFO commandstats): values far above the parser's bulk limit beside
pipelined redis-benchmark load, values holding RESP text, every inline form
the server takes and some it refuses, long responses, and commands the server
never runs."""
import json
import socket
import threading
import time

import pytest

from conftest import Agent, Aggregator, Capture, FakeApi, RedisServer, wait_for
from test_agent import verb_sums, wait_counted
from test_faults import wanted
from test_report import report


def resp(*words):
    out = b"*%d\r\n" % len(words)
    for w in words:
        w = w if isinstance(w, bytes) else w.encode()
        out += b"$%d\r\n%s\r\n" % (len(w), w)
    return out


class Conn:
    """A raw client connection over TCP (what the agent sees)."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def reply(self, timeout=30):
        """One whole reply (simple, error, integer, bulk or null)."""
        self.s.settimeout(timeout)
        while True:
            if b"\r\n" in self.buf:
                head, rest = self.buf.split(b"\r\n", 1)
                if head[:1] != b"$" or head == b"$-1":
                    self.buf = rest
                    return head
                n = int(head[1:])
                if len(rest) >= n + 2:
                    self.buf = rest[n + 2:]
                    return rest[:n]
            d = self.s.recv(1 << 20)
            assert d, "connection closed"
            self.buf += d

    def closed_after_reply(self, timeout=10):
        self.s.settimeout(timeout)
        data = b""
        while True:
            d = self.s.recv(65536)
            if not d:
                return data
            data += d

    def close(self):
        self.s.close()


@pytest.fixture
def stack(tmp_path):
    api = FakeApi(tmp_path)
    aggr = Aggregator(tmp_path)
    srv = RedisServer(tmp_path, extra=("--enable-debug-command", "yes",
                                       "--proto-max-bulk-len", str(128 << 20)))
    agent = Agent(tmp_path, api, aggr, "--binding", srv.binding, "--capture-device", "lo",
                  "--capture-buflen", str(256 << 20))
    agent.wait_log("[lo] Applying filter")
    yield srv, aggr, agent
    agent.stop()
    srv.stop()
    aggr.stop()
    api.stop()


def redis_total(aggr, name):
    return aggr.last("agents.tw_redis_query.loss." + name) or 0


def test_big_values_beside_pipelined_load(stack):
    srv, aggr, agent = stack
    sizes = [140 << 10, 1 << 20, 8 << 20, 64 << 20]
    bench = threading.Thread(target=srv.bench, args=("-n", "40000", "-c", "4", "-P", "16", "-t",
                                                     "set,get,incr"))
    bench.start()
    c = Conn(srv.port)
    for i, n in enumerate(sizes):
        # Each value holds commands in RESP and inline form: none of them
        # is one.
        filler = resp("DEL", f"victim{i}") + resp("EXPIRE", "k", "1") + b"FLUSHALL\r\n"
        value = (filler * (n // len(filler) + 1))[:n]
        c.send(resp("SET", f"big:{i}", value))
        assert c.reply(120) == b"+OK"
        c.send(resp("GET", f"big:{i}"))
        assert len(c.reply(120)) == n
    c.close()
    bench.join()
    want = wanted(srv)
    assert want["set"] >= 40000 + len(sizes) and "del" not in want and "flushall" not in want
    wait_counted(aggr, want, 90)
    assert aggr.last("agents.all.libpcap.lo.packets_dropped.tput") == 0
    assert verb_sums(aggr) == want
    wait_for(lambda: redis_total(aggr, "values_streamed_past") >= len(sizes), 10,
             "the values streamed past")
    assert redis_total(aggr, "values_streamed_past") == len(sizes)


# Inline lines the server runs, with the commands they are.
ACCEPTED = [
    b"PING\r\n", b"PING\n", b"  PING\r\n", b"\tPING\t\r\n", b"GET\tk\r\n", b"\"GET\" k\r\n",
    b"'GET' k\r\n", b"GET   k  \r\n", b"SET k \"a\\nb\\x41\"\r\n", b"SET k 'x y'\r\n",
    b"\"SET\" \"k\" \"\"\r\n", b"   \r\n", b"\r\n", b"\n", b"get\x0bk\r\n",
]
# Lines it refuses: it answers with an error and closes the connection.
REFUSED = [b"GET \"k\r\n", b"GET 'k\r\n", b"GET \"k\"x\r\n"]


def test_inline_forms(stack):
    srv, aggr, agent = stack
    c = Conn(srv.port)
    for line in ACCEPTED:
        c.send(line)
        if line.strip():
            c.reply()
    # A quoted verb split across segments.
    c.send(b"\"GE")
    time.sleep(0.2)
    c.send(b"T\" k\r\n")
    c.reply()
    # +PING is a command the server does not know.
    c.send(b"+PING\r\n")
    assert c.reply().startswith(b"-ERR")
    c.close()
    for line in REFUSED:
        r = Conn(srv.port)
        r.send(line + b"PING\r\n")
        assert r.closed_after_reply().startswith(b"-ERR Protocol error")
        r.close()
    want = wanted(srv)
    assert want["ping"] == 4 and want["get"] == 5, want
    wait_counted(aggr, want, 30)
    assert verb_sums(aggr) == want


def test_long_responses(stack, tmp_path):
    srv, aggr, agent = stack
    cap = Capture(tmp_path, srv.port)
    c = Conn(srv.port)
    c.send(resp("DEBUG", "SLEEP", "1.5"))
    assert c.reply() == b"+OK"
    c.send(resp("BLPOP", "nothing", "1"))
    assert c.reply(10) == b"*-1"
    c.close()
    want = wanted(srv)
    assert want == {"debug": 1, "blpop": 1}, want
    wait_counted(aggr, want, 30)
    assert verb_sums(aggr) == want
    # The slow command keeps its time, in the last band of the histogram;
    # the blocking one's wait is not a response time.
    debug_us = aggr.sums("host.verbs.debug.")["host.verbs.debug.time_us"]
    assert 1.5e6 <= debug_us < 3e6, debug_us
    assert aggr.sums("host.totals.queries.latency.")[
        "host.totals.queries.latency.band_1000000us_inf.count"] == 1
    assert aggr.sums("host.verbs.blpop.")["host.verbs.blpop.time_us"] < 1000
    wait_for(lambda: redis_total(aggr, "commands_untimed") >= 1, 10, "untimed")
    # The report of the same traffic agrees.
    cap.finish()
    r = report("-binding", srv.binding, "-json", cap.path)
    assert r.returncode == 0, r.stderr
    j = json.loads(r.stdout)
    assert 1.5e6 <= j["verbs"]["debug"]["mean_us"] < 3e6
    assert j["verbs"]["blpop"]["calls"] == 1
    assert j["unaccounted"]["untimed"] == 1


def test_commands_behind_a_blocked_one_are_not_run(stack):
    srv, aggr, agent = stack
    n = 10000
    conns = []
    for _ in range(2):
        c = Conn(srv.port)
        c.send(resp("BLPOP", "nothing", "0") + resp("PING") * n)
        conns.append(c)
    time.sleep(1)
    for c in conns:
        c.close()
    # Something the server does answer, so that a sample goes out.
    c = Conn(srv.port)
    c.send(resp("GET", "k"))
    c.reply()
    c.close()
    want = wanted(srv)
    assert "ping" not in want, want
    # The server counts the BLPOPs it blocked; no reply ever came, so the
    # agent counts them among the unanswered, with the PINGs behind them.
    assert want.pop("blpop") == 2
    wait_counted(aggr, want, 30)
    assert verb_sums(aggr) == want
    wait_for(lambda: redis_total(aggr, "commands_unanswered") >= 2 * (n + 1), 15,
             "the unanswered commands")
