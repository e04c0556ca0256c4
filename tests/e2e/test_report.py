"""de-ravaz-uziva-report on real Redis traffic: captures recorded here from
redis-benchmark and a scripted client, and a live capture on lo."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import ROOT, command_counts, stop

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TWA_REPORT_BIN", os.path.join(ROOT, "build", "de-ravaz-uziva-report"))
RECORD = os.path.join(ROOT, "tools", "record_redis_capture.sh")
CLIENT = os.path.join(HERE, "redis_script_client.py")
REFERENCE = os.path.join(ROOT, "tools", "redis_rtime_reference.py")

TOP = {"start", "end", "span_s", "time_is", "commands", "connections", "verbs", "digests",
       "blocking", "errors", "errors_by_class", "errors_by_digest", "slowest", "largest_replies", "clients", "keys",
       "histogram", "unaccounted", "losses"}
VERB = {"calls", "total_us", "mean_us", "p50_us", "p99_us", "max_us", "errors",
        "errors_by_class"}
DIGEST = VERB | {"id", "digest", "verb", "reply_bytes_mean", "reply_bytes_max", "examples"}
SLOW = {"time_us", "at", "client", "verb", "digest", "command", "command_cut"}
CLIENT_KEYS = {"address", "calls", "total_us"}
KEY = {"key", "verbs", "calls", "total_us"}
BAND = {"band", "count"}
BANDS = ["100us", "500us", "1000us", "5000us", "10000us", "20000us", "40000us", "80000us",
         "160000us", "320000us", "640000us", "1000000us", "inf"]

needs_tools = pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(t) for t in
                                 ("redis-server", "redis-cli", "redis-benchmark", "tcpdump")),
    reason="needs root, redis-server, redis tools and tcpdump")


def report(*args, timeout=120):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def record(tmp, command):
    """Records command (with $PORT) into tmp; returns the server port. A capture
    whose kernel dropped packets is no ground truth: record again."""
    for _ in range(3):
        r = subprocess.run([RECORD, tmp, command], capture_output=True, text=True, timeout=300)
        with open(os.path.join(tmp, "tcpdump.log")) as f:
            if r.returncode == 0 and "\n0 packets dropped by kernel" in f.read():
                return int(r.stdout.split()[-1])
    pytest.fail("recording failed: " + r.stderr)


def server_counts(tmp):
    with open(os.path.join(tmp, "commandstats.txt")) as f:
        return command_counts(f.read())


def check_json_shape(j):
    assert set(j) == TOP
    for v in j["verbs"].values():
        assert set(v) == VERB
    for d in j["digests"] + j["blocking"]:
        assert set(d) == DIGEST
        assert re.fullmatch(r"[0-9a-f]{16}", d["id"])
        assert d["p50_us"] <= d["p99_us"] <= d["max_us"]
    for c in j["clients"]:
        assert set(c) == CLIENT_KEYS
    for k in j["keys"]:
        assert set(k) == KEY
        assert isinstance(k["verbs"], list)
    assert [b["band"] for b in j["histogram"]] == BANDS
    for b in j["histogram"]:
        assert set(b) == BAND
    assert isinstance(j["unaccounted"], dict)
    for c in j["slowest"]:
        assert set(c) == SLOW
    assert [c["time_us"] for c in j["slowest"]] == sorted(
        (c["time_us"] for c in j["slowest"]), reverse=True)


@pytest.fixture(scope="module")
def bench():
    """One redis-benchmark capture shared by the tests below."""
    if os.geteuid() != 0 or not shutil.which("redis-benchmark") or not shutil.which("tcpdump"):
        pytest.skip("needs root, redis tools and tcpdump")
    tmp = tempfile.mkdtemp(prefix="twa-report-e2e")
    port = record(tmp, "redis-benchmark -p $PORT -n 3000 -c 8 -P 4 -r 500 -d 100 -q "
                       "-t get,set,incr,lpush,hset,mset,lrange_100")
    yield tmp, port
    shutil.rmtree(tmp, ignore_errors=True)


@needs_tools
def test_benchmark_json_counts_every_command(bench):
    tmp, port = bench
    r = report("-binding", "127.0.0.1:%d" % port, "-json", "-top", "0",
               os.path.join(tmp, "capture.pcap"))
    assert r.returncode == 0, r.stderr
    j = json.loads(r.stdout)
    check_json_shape(j)
    server = server_counts(tmp)
    assert {v: j["verbs"][v]["calls"] for v in j["verbs"]} == {v: server[v] for v in j["verbs"]}
    for verb in ("get", "set", "incr", "lpush", "hset", "mset", "lrange"):
        assert j["verbs"][verb]["calls"] == server[verb]
    assert j["commands"] == sum(v["calls"] for v in j["verbs"].values())
    assert sum(b["count"] for b in j["histogram"]) == j["commands"] - j["unaccounted"]["untimed"]
    assert j["unaccounted"]["untimed"] == 0
    assert sum(c["calls"] for c in j["clients"]) == j["commands"]
    assert j["clients"][0]["address"] == "127.0.0.1"
    assert j["connections"] >= 8 * 7
    # Mean and p99 per verb as the independent reference decoder finds them.
    ref = subprocess.run([sys.executable, REFERENCE, os.path.join(tmp, "capture.pcap"),
                          "127.0.0.1:%d" % port], capture_output=True, text=True, timeout=300)
    assert ref.returncode == 0, ref.stderr
    ref = json.loads(ref.stdout)["verbs"]
    for verb, v in j["verbs"].items():
        assert v["calls"] == ref[verb]["count"], verb
        assert v["mean_us"] == pytest.approx(ref[verb]["mean_ns"] / 1000, rel=0.01), verb
        assert v["p99_us"] == pytest.approx(ref[verb]["p99_ns"] / 1000, rel=0.01), verb
    # redis-benchmark's keys: key:<12 digits> (-r), and the list and hash it fills.
    keys = {k["key"]: k for k in j["keys"]}
    assert keys["mylist"]["calls"] == server["lpush"] + server["lrange"]
    assert keys["myhash"]["calls"] == server["hset"]
    assert any(re.fullmatch(r"key:\d{12}", k) for k in keys)


@needs_tools
def test_benchmark_text_is_readable_at_80_columns(bench):
    tmp, port = bench
    r = report("-binding", "127.0.0.1:%d" % port, os.path.join(tmp, "capture.pcap"))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "Redis traffic to 127.0.0.1:%d" % port
    for title in ("Digests by total time", "Verbs by total time", "Clients by total time",
                  "Hot keys by calls", "Hot keys by total time", "Response times",
                  "Not accounted for"):
        assert title in lines
    for line in lines:
        assert len(line) <= 80, line
    assert re.search(r"^  ≤ 100µs  ", r.stdout, re.M)
    assert re.search(r"\d(µs|ms) ", r.stdout)


def ports_in(path):
    """Every TCP port of the capture, as tcpdump reads it."""
    out = subprocess.run(["tcpdump", "-nn", "-r", path], capture_output=True, text=True,
                         timeout=120).stdout
    return {int(p) for p in re.findall(r"\d+\.\d+\.\d+\.\d+\.(\d+)[ :]", out)}


@needs_tools
def test_binding_that_matches_nothing_names_the_ports_seen(bench):
    tmp, port = bench
    f = os.path.join(tmp, "capture.pcap")
    # Server and client ports come from the same ephemeral range: the port
    # next to the server's may be a client's.
    seen = ports_in(f)
    other = next(p for p in list(range(port + 1, 65536)) + list(range(1024, port))
                 if p not in seen)
    r = report("-binding", "127.0.0.1:%d" % other, f)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ("de-ravaz-uziva-report: no packets to or from 127.0.0.1:%d in %s; "
                        "ports seen: %d\n" % (other, f, port))


def expected_keys(log):
    """Key -> calls, by the key rules of the commands the script uses."""
    every = {"mget", "del", "exists"}
    out = {}
    for entry in log:
        words = entry["command"]
        verb = words[0].lower()
        keys = words[1:] if verb in every else words[1:2]
        for k in keys:
            out[k] = out.get(k, 0) + 1
    return out


@needs_tools
def test_scripted_client_keys_and_reply_sizes(tmp_path):
    tmp = str(tmp_path)
    log_path = os.path.join(tmp, "client.json")
    port = record(tmp, "%s %s $PORT %s" % (sys.executable, CLIENT, log_path))
    with open(log_path) as f:
        log = json.load(f)
    r = report("-binding", "127.0.0.1:%d" % port, "-json", "-top", "0",
               os.path.join(tmp, "capture.pcap"))
    assert r.returncode == 0, r.stderr
    j = json.loads(r.stdout)
    check_json_shape(j)
    assert {k["key"]: k["calls"] for k in j["keys"]} == expected_keys(log)
    verbs = {k["key"]: k["verbs"] for k in j["keys"]}
    assert verbs["hot:a"] == ["get", "mget", "exists"]
    assert verbs["hot:b"] == ["set", "mget", "del", "exists"]

    # Reply sizes: per digest, the mean and max of what the client read.
    sizes = {}
    for entry in log:
        sizes.setdefault(" ".join(entry["command"]), []).append(entry["reply_bytes"])
    by_digest = {d["digest"]: d for d in j["digests"]}
    lrange = by_digest["lrange l ?"]
    got = [e["reply_bytes"] for e in log if e["command"][0] == "LRANGE"]
    assert lrange["reply_bytes_max"] == max(got)
    assert lrange["reply_bytes_mean"] == pytest.approx(sum(got) / len(got))
    assert by_digest["get big"]["reply_bytes_max"] == sizes["GET big"][0] == 20010
    get_a = by_digest["get hot:?"]
    assert get_a["reply_bytes_max"] == sizes["GET hot:a"][0]
    assert get_a["reply_bytes_mean"] == sizes["GET hot:a"][0]

    # The largest reply (GET big) heads the text report's list, with its command.
    t = report("-binding", "127.0.0.1:%d" % port, os.path.join(tmp, "capture.pcap"))
    assert t.returncode == 0, t.stderr
    largest = t.stdout.split("Largest replies\n", 1)[1].splitlines()[1]
    assert "GET big" in largest and " 20 KiB " in largest

    hidden = report("-binding", "127.0.0.1:%d" % port, "-hide-keys",
                    os.path.join(tmp, "capture.pcap"))
    assert hidden.returncode == 0
    for key in ("hot:a", "cold:c", "key with spaces", "GET big"):
        assert key not in hidden.stdout


def start_live(*args):
    p = subprocess.Popen([BIN, "-device", "lo", *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    line = p.stderr.readline()
    if not line.startswith("de-ravaz-uziva-report: capturing on device lo for "):
        stop(p, signal.SIGKILL)
        pytest.fail(line)
    return p


@needs_tools
def test_live_capture_ends_at_interrupt_and_reports(redis):
    p = start_live("-binding", redis.binding, "-json", "-duration", "10m")
    try:
        redis.bench("-n", "2000", "-c", "4", "-t", "get,set")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        stop(p, signal.SIGKILL)
    assert p.returncode == 0, err
    assert "\r" not in err  # no progress line when standard error is not a terminal
    j = json.loads(out)
    check_json_shape(j)
    server = redis.counts()
    for verb in ("get", "set"):
        assert j["verbs"][verb]["calls"] == server[verb]


@needs_tools
def test_live_capture_stops_after_duration(redis):
    start = time.time()
    p = start_live("-binding", redis.binding, "-duration", "2s")
    try:
        redis.cli_tcp("set", "k", "v")
        out, err = p.communicate(timeout=60)
    finally:
        stop(p, signal.SIGKILL)
    assert p.returncode == 0, err
    assert time.time() - start >= 2
    assert out.startswith("Redis traffic to %s\n  from      device lo\n" % redis.binding)
    assert re.search(r"^  set +1 ", out, re.M)


def test_usage_errors():
    if not os.path.exists(BIN):
        pytest.skip("not built")
    r = report()
    assert r.returncode == 2
    assert "usage: de-ravaz-uziva-report" in r.stderr
    r = report("-binding", "127.0.0.1:1", "/nonexistent/capture.pcap")
    assert r.returncode == 1
    assert r.stderr == ("de-ravaz-uziva-report: cannot read /nonexistent/capture.pcap: "
                        "No such file or directory\n")


class Resp:
    """A plain RESP client over TCP: one command, one reply."""

    def __init__(self, port):
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b":"):
            return rest
        if kind == b"-":
            return Exception(rest.decode())
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.sock.recv(65536)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        assert kind == b"*", line
        n = int(rest)
        return None if n < 0 else [self._reply() for _ in range(n)]

    def __call__(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        return self._reply()

    def close(self):
        self.sock.close()


def errorstats(server):
    out = {}
    for line in server.cli("info", "errorstats").splitlines():
        m = re.match(r"errorstat_([A-Z]+):count=(\d+)", line.strip())
        if m:
            out[m.group(1)] = int(m.group(2))
    return out


@pytest.fixture
def slow_traffic(tmp_path):
    """Known traffic on a real server: a DEBUG SLEEP of 300 ms, KEYS over 30,000
    keys, WRONGTYPE on purpose, a BLPOP that waits 400 ms for a push, and quick
    GETs and SETs in between; captured by tcpdump."""
    from conftest import Capture, RedisServer
    if os.geteuid() != 0 or not shutil.which("redis-server") or not shutil.which("tcpdump"):
        pytest.skip("needs root, redis-server and tcpdump")
    server = RedisServer(tmp_path, extra=["--enable-debug-command", "yes"])
    try:
        # Filled over the Unix socket: not in the capture.
        server.cli("debug", "populate", "30000", "session")
        server.cli("rpush", "queue:list", "a")
        before = errorstats(server)
        cap = Capture(tmp_path, server.port)
        a, b = Resp(server.port), Resp(server.port)
        facts = {}
        for i in range(50):
            a("set", "user:%d" % i, "v")
            a("get", "user:%d" % i)
        assert a("debug", "sleep", "0.3") == b"OK"
        for _ in range(2):
            assert len(a("keys", "session:*")) == 30000
        for _ in range(3):
            assert isinstance(a("incr", "queue:list"), Exception)
        time.sleep(1.1)  # the blocking pop in a later second of its own
        import threading
        pusher = threading.Timer(0.4, lambda: b("rpush", "jobs", "1"))
        t0 = time.time()
        pusher.start()
        assert a("blpop", "jobs", "5") == [b"jobs", b"1"]
        facts["blpop_s"] = time.time() - t0
        pusher.join()
        for i in range(20):
            a("get", "user:%d" % i)
        a.close()
        b.close()
        cap.finish()
        after = errorstats(server)
        facts["errorstats"] = {k: v - before.get(k, 0) for k, v in after.items()
                               if v != before.get(k, 0)}
        yield server.binding, cap.path, facts
    finally:
        server.stop()


@needs_tools
def test_slowest_blocking_and_errors_agree_with_the_server(slow_traffic):
    binding, path, facts = slow_traffic
    r = report("-binding", binding, "-json", "-top", "0", path)
    assert r.returncode == 0, r.stderr
    j = json.loads(r.stdout)
    check_json_shape(j)
    slow = j["slowest"]
    assert slow[0]["command"] == "debug sleep 0.3", slow[0]
    assert 300_000 <= slow[0]["time_us"] < 1_000_000
    assert [c["command"] for c in slow[1:3]] == ["keys session:*"] * 2
    assert all(c["verb"] != "blpop" for c in slow)
    assert slow[0]["client"].startswith("127.0.0.1:")
    # The wait is apart, and out of the totals.
    assert [d["verb"] for d in j["blocking"]] == ["blpop"]
    wait = j["blocking"][0]["max_us"] / 1e6
    assert 0.4 <= wait <= facts["blpop_s"] + 0.05
    assert all(d["verb"] != "blpop" for d in j["digests"])
    assert j["verbs"]["blpop"]["calls"] == 1 and j["verbs"]["blpop"]["total_us"] == 0
    assert sum(v["total_us"] for v in j["verbs"].values()) == pytest.approx(
        sum(d["total_us"] for d in j["digests"]), rel=1e-6)
    # Errors: as INFO errorstats counted them.
    assert facts["errorstats"] == {"WRONGTYPE": 3}
    assert j["errors_by_class"] == facts["errorstats"]
    assert j["errors"] == 3
    assert j["verbs"]["incr"]["errors"] == 3
    incr = next(d for d in j["digests"] if d["verb"] == "incr")
    assert incr["errors_by_class"] == {"WRONGTYPE": 3}
    assert j["start"] < j["end"]

    t = report("-binding", binding, path)
    assert t.returncode == 0, t.stderr
    for line in t.stdout.replace(path, "capture.pcap").splitlines():
        assert len(line) <= 80, line
    slowest = t.stdout.split("Slowest commands\n", 1)[1].splitlines()
    assert "debug sleep 0.3" in slowest[1] and "keys session:*" in slowest[2]
    assert "\nBlocking commands (waits, left out of the times above)\n" in t.stdout
    assert re.search(r"^  WRONGTYPE +3  100\.0%$", t.stdout, re.M)
    assert ("  response time on the wire (request to first reply packet, includes queueing)\n"
            in t.stdout)
    # The examples name the pattern behind the digest "keys ?".
    assert "\n  keys ?\n    keys session:*\n" in t.stdout


@needs_tools
def test_timeline_rows_agree_with_the_traffic(slow_traffic):
    binding, path, facts = slow_traffic
    r = report("-binding", binding, "-json", "-interval", "1s", path)
    assert r.returncode == 0, r.stderr
    j = json.loads(r.stdout)
    rows = j["timeline"]
    assert j["interval_s"] == 1
    assert sum(row["commands"] for row in rows) == j["commands"]
    assert sum(row["errors"] for row in rows) == 3
    # The second of the DEBUG SLEEP and the KEYS shows them; the BLPOP's wait
    # (in a later second, after a pause of 1.1 s) shows in no row.
    stall = max(rows, key=lambda row: row["max_us"] or 0)
    assert stall["max_us"] == j["slowest"][0]["time_us"]
    # The errors came right after it: in its second or the next.
    at = rows.index(stall)
    assert sum(row["errors"] for row in rows[at:at + 2]) == 3
    assert all(row["max_us"] is None or row["max_us"] < 400_000 for row in rows)
    assert rows[-1]["commands"] >= 1
    starts = [row["start"] for row in rows]
    assert starts == sorted(starts) and len(set(starts)) == len(starts)


@needs_tools
def test_live_capture_prints_timeline_rows_as_they_pass(redis):
    p = start_live("-binding", redis.binding, "-interval", "1s", "-duration", "4s")
    try:
        for _ in range(3):
            redis.bench("-n", "300", "-c", "2", "-t", "get")
            time.sleep(0.5)
        out, err = p.communicate(timeout=60)
    finally:
        stop(p, signal.SIGKILL)
    assert p.returncode == 0, err
    lines = err.splitlines()
    head = [i for i, line in enumerate(lines) if line.split() == ["UTC", "cmd/s", "p50", "p99",
                                                                   "max", "errors", "lost"]]
    assert len(head) == 1, err
    rows = [line for line in lines[head[0] + 1:] if re.match(r"  \d\d:\d\d:\d\d  ", line)]
    assert len(rows) >= 2, err
    assert "\nTimeline (every 1.00s; blocking commands in cmd/s only)\n" in out


@needs_tools
def test_live_progress_line_on_a_terminal_counts_losses(redis):
    import pty
    master, slave = pty.openpty()
    p = subprocess.Popen([BIN, "-device", "lo", "-binding", redis.binding, "-duration", "3s"],
                         stdout=subprocess.PIPE, stderr=slave, text=True)
    os.close(slave)
    try:
        time.sleep(1)
        redis.bench("-n", "500", "-c", "2", "-t", "get")
        out, _ = p.communicate(timeout=60)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    finally:
        stop(p, signal.SIGKILL)
        os.close(master)
    assert p.returncode == 0
    assert re.search(rb"\r  [\d,]+ commands, [\d,]+ packets, 0:0\d elapsed, nothing lost", seen), seen
    assert "Redis traffic to" in out
