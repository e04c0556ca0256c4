"""The agent without its maker's backend: standalone (no API at all) in a
network namespace with nowhere to go, and its StatsD lines taken by a real
StatsD server, collectd's statsd plugin."""
import csv
import glob
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import Agent, RedisServer, stop, table_verbs, wait_for

HOST_ID = 7


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Collectd:
    """collectd with its statsd plugin on a loopback port, writing every value
    it holds to CSV files under a temp dir once a second."""

    def __init__(self, tmp):
        d = os.path.join(str(tmp), "collectd")
        os.makedirs(d)
        self.port = free_udp_port()
        self.log = os.path.join(d, "collectd.log")
        self.csv = os.path.join(d, "csv")
        conf = os.path.join(d, "collectd.conf")
        with open(conf, "w") as f:
            f.write(f"""Hostname "twa"
FQDNLookup false
BaseDir "{d}"
PIDFile "{d}/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 1
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "{self.log}"
</Plugin>
LoadPlugin statsd
<Plugin statsd>
  Host "127.0.0.1"
  Port "{self.port}"
</Plugin>
LoadPlugin csv
<Plugin csv>
  DataDir "{self.csv}"
  StoreRates false
</Plugin>
""")
        self.proc = subprocess.Popen(["collectd", "-f", "-C", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.log) and "statsd plugin: Listening on" in
                 open(self.log).read(), 20, "collectd's statsd plugin")

    def text(self):
        return open(self.log, errors="replace").read()

    def last(self, kind, name):
        """The last value collectd wrote of one StatsD metric (kind: derive
        for a counter, gauge), or None."""
        files = glob.glob(os.path.join(self.csv, "twa", "statsd", f"{kind}-{name}-*"))
        if not files:
            return None
        rows = open(sorted(files)[-1]).read().split()
        return float(rows[-1].split(",")[1]) if len(rows) > 1 else None

    def stop(self):
        stop(self.proc)


@pytest.fixture
def collectd(tmp_path):
    if not os.path.exists("/usr/lib/collectd/statsd.so"):
        pytest.skip("no collectd statsd plugin (collectd-core): run ./dev.sh deps")
    c = Collectd(tmp_path)
    yield c
    c.stop()


def test_collectd_takes_every_statsd_line_and_counts_as_the_server(tmp_path, redis, collectd):
    agent = Agent(tmp_path, None, None, "--api-uri", "", "--aggr-uri",
                  f"127.0.0.1:{collectd.port}", "--aggr-statsd-proto", "--binding",
                  redis.binding, "--capture-device", "lo", token=None, host_id=HOST_ID)
    try:
        agent.wait_log("[lo] Applying filter")
        redis.bench("-n", "5000", "-c", "4", "-t", "get,set,lpush")
        want = {v: n for v, n in redis.counts().items() if v in table_verbs()}
        assert want.get("get") == 5000, want

        def counted():
            return all(collectd.last("derive", f"{HOST_ID}.host.verbs.{v}.tput") == n
                       for v, n in want.items())
        wait_for(counted, 30, "collectd's counts", step=0.5)
        assert collectd.last("derive", f"{HOST_ID}.host.totals.queries.tput") == sum(want.values())
        # A quantile and a running total are gauges; the agent's own count too.
        assert collectd.last("gauge", f"{HOST_ID}.host.verbs.get.p99_latency_us") > 0
        assert collectd.last("gauge", f"{HOST_ID}.agents.all.libpcap.lo.packets_received.tput") > 0
        assert collectd.last("derive", f"{HOST_ID}.agents.de_ravaz_uziva.metrics_sent.count") > 0
    finally:
        agent.stop()
    assert agent.proc.returncode == 0, agent.err()
    # Every line of every kind parsed (collectd names each one it cannot).
    text = collectd.text()
    assert "Unable to parse" not in text, text
    assert "Using aggregator URI" in agent.err()


@pytest.fixture
def isolated_netns():
    """A network namespace with only lo up: no other device, no route out."""
    ns = f"twa-sa{os.getpid() % 100000}"
    subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True,
                       capture_output=True)
        yield ns
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def tracee(strace_pid):
    """The agent under strace: strace's one child."""
    def child():
        for t in os.listdir(f"/proc/{strace_pid}/task"):
            kids = open(f"/proc/{strace_pid}/task/{t}/children").read().split()
            if kids:
                return int(kids[0])
        return None
    return wait_for(child, 10, "the traced agent")


def test_standalone_needs_no_network_and_writes_the_query_log(tmp_path, isolated_netns):
    ns = isolated_netns
    srv = RedisServer(tmp_path, netns=ns)
    trace = tmp_path / "network.trace"
    query_log = tmp_path / "queries.csv"
    agent = None
    try:
        # No token, no aggregator; every network call it makes is traced.
        start = time.time()
        agent = Agent(tmp_path, None, None, "--api-uri", "", "--aggr-uri", "", "--binding",
                      srv.binding, "--query-log", str(query_log), token=None, netns=ns,
                      wrap=["strace", "-f", "-qq", "-e", "trace=network", "-o", str(trace)])
        agent.wait_log("[lo] Applying filter")
        srv.bench("-n", "3000", "-c", "4", "-t", "get,set,incr", netns=ns)
        digests = {"get key:?", "set key:? ?", "incr counter:?"}
        wait_for(lambda: query_log.exists() and
                 digests <= {r[2] for r in csv.reader(open(query_log, newline=""))}, 15,
                 "the query log's rows")
        # A run of 16 s: every periodic task that talks to an API would have
        # shown itself by then in the log or the trace (the check-in on the
        # first tick, the digests on the next, the feature states at 15 s).
        time.sleep(max(0, start + 16 - time.time()))
        os.kill(tracee(agent.proc.pid), signal.SIGTERM)
        assert agent.wait(20) == 0, agent.err()
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        srv.stop()
    err = agent.err()
    assert "sending nothing, standalone" in err, err
    assert "exiting on terminated [event:none]" in err, err
    # Nothing to warn about, nothing about an API.
    for bad in ("[WARN]", "[ERROR]", "[FATAL]", "API", "checkin", "event:sent"):
        assert bad not in err, (bad, err)

    # One row per first-seen digest: time, identifier, digest, text.
    rows = list(csv.reader(open(query_log, newline="")))
    assert len(rows) == len({r[1] for r in rows}) == len({r[2] for r in rows}), rows
    for r in rows:
        assert len(r) == 4, r
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+", r[0]), r
        assert re.fullmatch(r"\d+", r[1]) and int(r[1]) > 0, r

    # No DNS query, no socket to anywhere: the only internet sockets would
    # be the aggregator's and the API's, and there are none.
    calls = open(trace).read()
    assert "htons(53)" not in calls, calls
    inet = [l for l in calls.splitlines() if re.search(r"socket\(AF_INET6?,", l)]
    assert not inet, inet
    # The capture did run on lo.
    assert "AF_PACKET" in calls
