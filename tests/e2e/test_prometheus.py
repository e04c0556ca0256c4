"""The Prometheus endpoint against Debian's prometheus server and promtool:
counts a real Prometheus stores equal the servers' own, latency quantiles,
two servers told apart, a scrape promtool accepts, and the shipped examples."""
import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from conftest import (PY, ROOT, Agent, Capture, RedisServer, free_port, stop, table_verbs,
                      wait_for)

EXAMPLES = os.path.join(ROOT, "packaging", "prometheus")
BANDS = [0.0001, 0.0005, 0.001, 0.005, 0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1.0,
         float("inf")]
SECRET = "hunter2-secret-7c1"
BIG = "x" * 100000
BIG_REPLY = len(b"$100000\r\n") + 100000 + 2

needs_promtool = pytest.mark.skipif(not shutil.which("promtool"),
                                    reason="no promtool (prometheus): run ./dev.sh deps")


def http_get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


def scrape(port):
    return http_get(f"http://127.0.0.1:{port}/metrics").decode()


class Prometheus:
    """Debian's prometheus on loopback, scraping the agent every second."""

    def __init__(self, tmp, target_port):
        d = os.path.join(str(tmp), "prom")
        os.makedirs(d)
        cfg = os.path.join(d, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: agent\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{target_port}']\n")
        self.port = free_port()
        self.log = os.path.join(d, "prometheus.log")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={cfg}", f"--storage.tsdb.path={d}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdout=subprocess.DEVNULL, stderr=open(self.log, "w"), cwd=d)
        wait_for(self._ready, 30, "prometheus")

    def _ready(self):
        assert self.proc.poll() is None, open(self.log).read()
        try:
            return http_get(f"http://127.0.0.1:{self.port}/-/ready") is not None
        except OSError:
            return False

    def query(self, q):
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?" +
               urllib.parse.urlencode({"query": q}))
        r = json.loads(http_get(url))
        assert r["status"] == "success", r
        return r["data"]["result"]

    def stop(self):
        stop(self.proc)


def resp(*words):
    out = b"*%d\r\n" % len(words)
    for w in words:
        w = w if isinstance(w, bytes) else w.encode()
        out += b"$%d\r\n%s\r\n" % (len(w), w)
    return out


def hostile_commands(port):
    """Keys with quotes, backslashes, line feeds and bytes that are not UTF-8,
    and every command that carries a password, over one connection."""
    cmds = [
        resp("SET", b'we"ird\\key\nline\xff\xfe:1', "v"),
        resp("GET", b'we"ird\\key\nline\xff\xfe:1'),
        resp("HSET", b"caf\xc3\xa9\xc0\x80:2", b'"q"', b"x"),
        resp("AUTH", SECRET),
        resp("AUTH", "default", SECRET),
        resp("HELLO", "2", "AUTH", "default", SECRET),
        resp("CONFIG", "SET", "masterauth", SECRET),
        resp("ACL", "SETUSER", "bob", "on", ">" + SECRET),
        resp("MIGRATE", "127.0.0.1", "1", "k", "0", "10", "AUTH", SECRET),
        resp("LPUSH", b'we"ird\\key\nline\xff\xfe:1', "x"),  # WRONGTYPE
        resp("PING"),
    ]
    with socket.create_connection(("127.0.0.1", port)) as s:
        for c in cmds:
            s.sendall(c)
            s.recv(65536)
        # Replies longer than the packets that complete their commands.
        s.sendall(resp("SET", "big", BIG))
        s.recv(65536)
        for _ in range(2):
            s.sendall(resp("GET", "big"))
            got = b""
            while len(got) < BIG_REPLY:
                got += s.recv(1 << 20)
        s.sendall(resp("PING"))
        s.recv(65536)


def by_labels(result, *names):
    return {tuple(r["metric"].get(n, "") for n in names): float(r["value"][1]) for r in result}


@needs_promtool
def test_shipped_examples_pass_promtool():
    for args in (["check", "config", "prometheus.yml"],
                 ["check", "rules", "de-ravaz-uziva.rules.yml"],
                 ["test", "rules", "de-ravaz-uziva.rules.test.yml"]):
        r = subprocess.run(["promtool", *args], cwd=EXAMPLES, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr


@needs_promtool
def test_prometheus_stores_the_servers_counts(tmp_path, api):
    os.makedirs(tmp_path / "a")
    os.makedirs(tmp_path / "b")
    a = RedisServer(tmp_path / "a")
    b = RedisServer(tmp_path / "b")
    prom = agent = None
    try:
        mport = free_port()
        agent = Agent(tmp_path, api, None, "--aggr-uri", "127.0.0.1:9", "--capture-device", "lo",
                      "--capture-buflen", str(64 << 20), "--binding",
                      f"{a.binding},{b.binding}", "--prometheus-listen", f"127.0.0.1:{mport}")
        agent.wait_log(f"serving Prometheus metrics at http://127.0.0.1:{mport}/metrics")
        agent.wait_log("[lo] Applying filter")
        prom = Prometheus(tmp_path, mport)
        cap = Capture(tmp_path, a.port)
        a.bench("-n", "20000", "-c", "20", "-t", "get,set")
        b.bench("-n", "5000", "-c", "5", "-t", "incr,lpush")
        hostile_commands(b.port)
        cap.finish()
        verbs = table_verbs()
        want = {}
        for srv in (a, b):
            for verb, n in srv.counts().items():
                if verb in verbs:
                    want[(srv.binding, verb)] = float(n)

        q = "sum by (server, command) (de_ravaz_uziva_commands_total)"

        def stored():
            return by_labels(prom.query(q), "server", "command") == want
        try:
            wait_for(stored, 40, "prometheus to hold the counts", step=0.5)
        except AssertionError:
            pass
        assert by_labels(prom.query(q), "server", "command") == want
        # Two servers on two ports, told apart.
        assert {s for s, _ in want} == {a.binding, b.binding}

        # The p99 of GET falls in the band that holds the reference p99.
        ref = subprocess.run([PY, os.path.join(ROOT, "tools", "redis_rtime_reference.py"),
                              cap.path, a.binding], capture_output=True, text=True, check=True)
        p99 = json.loads(ref.stdout)["verbs"]["get"]["p99_ns"] / 1e9
        band = next(i for i, up in enumerate(BANDS) if p99 <= up)
        lower = BANDS[band - 1] if band else 0
        got = prom.query("histogram_quantile(0.99, sum by (le) (de_ravaz_uziva_command_"
                         f"duration_seconds_bucket{{server=\"{a.binding}\",command=\"get\"}}))")
        q99 = float(got[0]["value"][1])
        assert lower < q99 <= BANDS[band], (p99, q99)

        # A real scrape: promtool finds no problem, no password shows,  and the
        # hostile keys made it through escaped.
        body = scrape(mport)
        r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                           text=True)
        assert r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(), \
            r.stdout + r.stderr
        assert SECRET not in body
        # The process-wide losses are there, one counter each.
        for name in ("commands_untimed", "commands_unanswered", "values_streamed",
                     "membudget_giveups", "membudget_given_up_bytes",
                     "membudget_commands_given_up", "workers_refused"):
            assert re.search(rf"^de_ravaz_uziva_{name}_total \d+$", body, re.M), name
        # The digest keeps a key's leading text: a quote escaped, a cut UTF-8
        # sequence replaced.
        assert 'digest="set we\\"? ?"} 1' in body
        assert 'digest="hset caf\ufffd? \\"? ?"} 1' in body
        assert (f'de_ravaz_uziva_command_errors_total{{server="{b.binding}",command="lpush",'
                'class="WRONGTYPE"} 1') in body
        # Reply bytes per verb, exactly: redis-benchmark's GETs read "xxx"
        # ($3 CRLF xxx CRLF) and its SETs +OK CRLF; on the other server one
        # GET of "v" and two of the 100,000-byte value.
        rb = by_labels(prom.query("de_ravaz_uziva_command_reply_bytes_total"), "server",
                       "command")
        assert rb[(a.binding, "get")] == 20000 * 9
        assert rb[(a.binding, "set")] == 20000 * 5
        assert rb[(b.binding, "get")] == 7 + 2 * BIG_REPLY
        om = http_get(f"http://127.0.0.1:{mport}/metrics",
                      {"Accept": "application/openmetrics-text; version=1.0.0"}).decode()
        assert om.endswith("# EOF\n")
        assert SECRET not in om
    finally:
        if prom:
            prom.stop()
        if agent:
            agent.stop()
        a.stop()
        b.stop()


def test_a_listen_address_in_use_ends_the_start(tmp_path, api):
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    port = held.getsockname()[1]
    try:
        agent = Agent(tmp_path, api, None, "--aggr-uri", "127.0.0.1:9", "--binding",
                      "127.0.0.1:1", "--capture-device", "lo",
                      "--prometheus-listen", f"127.0.0.1:{port}")
        assert agent.wait(30) == 1, agent.err()
        assert (f"cannot serve Prometheus scrapes on 127.0.0.1:{port}: Address already in use"
                in agent.err())
    finally:
        held.close()
