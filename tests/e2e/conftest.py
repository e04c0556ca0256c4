"""Peers of the end-to-end tests: a real redis-server, the fake API, the
aggregator listener, captures recorded with tcpdump, and the agent itself."""
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("TWA_BIN", os.path.join(ROOT, "build", "de-ravaz-uziva"))
PY = sys.executable


def peak_rss_wrap(out):
    """Runs a command so that its own peak resident size (bytes) lands in
    out: os.wait4 on a child of pytest would report pytest's own peak."""
    return [PY, os.path.join(ROOT, "tests", "e2e", "peak_rss.py"), str(out)]


def peak_rss_read(out):
    with open(out) as f:
        return int(f.read())
TOKEN = "e2e-token-8d1f"


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, timeout, what, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def wait_file(path, timeout=20):
    return wait_for(lambda: os.path.exists(path), timeout, path)


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
    for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY",
              "all_proxy", "SOCKS_SERVER", "__TW_SUPERVISOR"):
        env.pop(k, None)
    env.update(extra or {})
    return env


def in_netns(netns):
    """The command prefix that runs a program in a network namespace."""
    return ["ip", "netns", "exec", netns] if netns else []


def stop(proc, sig=signal.SIGTERM, timeout=10):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# The verbs the agent's command table knows, read from its source.
def table_verbs():
    src = open(os.path.join(ROOT, "src", "redis", "digest.cc")).read()
    groups = src[src.index("const std::vector<Group> groups = {"):src.index("// clang-format on")]
    verbs = set(re.findall(r'"([a-z]+)"', groups))
    verbs |= set(re.findall(r't\.emplace\("([a-z]+)"', src))
    return verbs


def command_counts(commandstats):
    """calls + rejected_calls per command name ("config|get" counts as config),
    from INFO commandstats."""
    out = collections.Counter()
    for line in commandstats.splitlines():
        if line.startswith("cmdstat_config|resetstat:calls=1,"):
            continue  # our own reset, over the Unix socket
        m = re.match(r"cmdstat_([^:|]+)(\|[^:]*)?:calls=(\d+),.*rejected_calls=(\d+)", line)
        if m:
            out[m.group(1)] += int(m.group(3)) + int(m.group(4))
    return out


class RedisServer:
    """redis-server on loopback at a free port; its Unix socket (never
    captured) reads and resets the counters."""

    def __init__(self, tmp, ipv6=False, netns=None, bind=None, extra=()):
        self.dir = str(tmp)
        self.host = "::1" if ipv6 else "127.0.0.1"
        self.port = free_port(socket.AF_INET6 if ipv6 else socket.AF_INET, self.host)
        self.sock = os.path.join(self.dir, "redis.sock")
        self.proc = subprocess.Popen(
            [*in_netns(netns), "redis-server", "--port", str(self.port), "--bind",
             bind or self.host, "--unixsocket",
             self.sock, "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir",
             self.dir, "--logfile", os.path.join(self.dir, "redis.log"),
             # Clients from other addresses: only in a namespace of the test's own.
             *(["--protected-mode", "no"] if netns else []), *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.cli("ping").strip() == "PONG", 20, "redis-server")
        self.cli("config", "resetstat")

    @property
    def binding(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def cli(self, *args):
        r = subprocess.run(["redis-cli", "-s", self.sock, *args], capture_output=True, text=True)
        return r.stdout

    def cli_tcp(self, *args):
        """redis-cli over TCP: what the agent sees."""
        return subprocess.run(["redis-cli", "-h", self.host, "-p", str(self.port), *args],
                              capture_output=True, text=True).stdout

    def counts(self):
        return command_counts(self.cli("info", "commandstats"))

    def bench(self, *args, host=None, netns=None):
        r = subprocess.run([*in_netns(netns), "redis-benchmark", "-h", host or self.host, "-p",
                            str(self.port), "-q", *args], capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def stop(self):
        stop(self.proc)


class Capture:
    """tcpdump on lo for the server's port, written to a file."""

    def __init__(self, tmp, port, name="capture.pcap"):
        self.path = os.path.join(str(tmp), name)
        self.log = self.path + ".log"
        self.proc = subprocess.Popen(
            ["tcpdump", "-i", "lo", "-s", "0", "-B", "65536", "-U", "-w", self.path,
             f"tcp port {port}"], stdout=subprocess.DEVNULL, stderr=open(self.log, "w"))
        wait_for(lambda: "listening on" in open(self.log).read(), 20, "tcpdump")

    def finish(self):
        # libpcap hands over a partly filled block only after its time-out.
        time.sleep(1.3)
        stop(self.proc, signal.SIGINT)
        text = open(self.log).read()
        assert "\n0 packets dropped by kernel" in text, text


class FakeApi:
    """The fake API; started again with the port of one that ended, it
    appends to the same request log."""

    def __init__(self, tmp, netns=None, port=0):
        d = str(tmp)
        self.log = os.path.join(d, "api.jsonl")
        self.routes = os.path.join(d, "api-routes.json")
        port_file = os.path.join(d, "api.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        if not port:
            self.set_routes({})
        self.proc = subprocess.Popen(
            [*in_netns(netns), PY, os.path.join(ROOT, "tools", "fakeapi", "fakeapi.py"), "--log",
             self.log,
             "--routes", self.routes, "--port-file", port_file, "--port", str(port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_file(port_file)
        self.port = int(open(port_file).read())
        self.uri = f"http://127.0.0.1:{self.port}/api"

    def set_routes(self, routes):
        tmp = self.routes + ".tmp"
        with open(tmp, "w") as f:
            json.dump(routes, f)
        os.rename(tmp, self.routes)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        # A line without its end is still being written.
        return [json.loads(l) for l in open(self.log) if l.endswith("\n") and l.strip()]

    def stop(self):
        stop(self.proc)


class Aggregator:
    def __init__(self, tmp, netns=None, port=0, name="aggr"):
        d = str(tmp)
        self.log = os.path.join(d, name + ".jsonl")
        port_file = os.path.join(d, name + ".port")
        self.proc = subprocess.Popen(
            [*in_netns(netns), PY, os.path.join(ROOT, "tools", "aggrlisten", "aggrlisten.py"),
             "--udp", str(port),
             "--port-file", port_file, "--log", self.log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_file(port_file)
        self.port = int(open(port_file).read())
        self.uri = f"127.0.0.1:{self.port}"

    def points(self):
        if not os.path.exists(self.log):
            return []
        pts = []
        for line in open(self.log):
            # A line without its end is still being written: the next read has it.
            if line.endswith("\n") and line.strip():
                pts.extend(json.loads(line)["points"])
        return pts

    def sums(self, prefix=""):
        out = collections.Counter()
        for p in self.points():
            if p["name"].startswith(prefix):
                out[p["name"]] += p["value"]
        return out

    def last(self, name):
        vals = [p["value"] for p in self.points() if p["name"] == name]
        return vals[-1] if vals else None

    def stop(self):
        stop(self.proc)


class Agent:
    """The agent against the fake API and the aggregator listener, logging to
    standard error (a file)."""

    def __init__(self, tmp, api, aggr, *args, host_id=7, env=None, name="agent", netns=None,
                 token=TOKEN, wrap=(), **popen):
        d = str(tmp)
        self.errpath = os.path.join(d, name + ".err")
        base = ["--host-id", str(host_id), "--log-type", "stderr",
                "--lock-dir", os.path.join(d, "lock"), "--run-dir", os.path.join(d, "run")]
        if token:
            base += ["--api-token", token]
        if api:
            base += ["--api-uri", api.uri]
        if aggr:
            base += ["--aggr-uri", aggr.uri]
        # wrap: a program that runs the agent (strace ...).
        self.args = [*in_netns(netns), *wrap, BIN, *base, *args]
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(self.errpath, "w"), env=clean_env(env), **popen)
        _STARTED.append(self)

    def err(self):
        return open(self.errpath, errors="replace").read()

    def wait_log(self, text, timeout=30):
        def seen():
            if text in self.err():
                return True
            assert self.proc.poll() is None, f"agent ended ({self.proc.returncode}):\n{self.err()}"
            return False
        wait_for(seen, timeout, repr(text))

    def wait(self, timeout=60):
        return self.proc.wait(timeout)

    def stop(self, sig=signal.SIGTERM):
        stop(self.proc, sig)


@pytest.fixture
def api(tmp_path):
    a = FakeApi(tmp_path)
    yield a
    a.stop()


@pytest.fixture
def aggr(tmp_path):
    a = Aggregator(tmp_path)
    yield a
    a.stop()


@pytest.fixture
def redis(tmp_path):
    r = RedisServer(tmp_path)
    yield r
    r.stop()


@pytest.fixture(scope="session")
def metrics_peer(tmp_path_factory):
    go = shutil.which("go")
    if not go:
        pytest.skip("no Go tool chain (golang-go): run ./dev.sh deps")
    d = tmp_path_factory.mktemp("metricspeer")
    out = d / "metricspeer"
    env = dict(os.environ, GOCACHE=str(d / "gocache"), GOPATH=str(d / "gopath"), HOME=str(d),
               GOPROXY="off", GO111MODULE="off", GOFLAGS="")
    r = subprocess.run([go, "build", "-o", str(out),
                        os.path.join(ROOT, "tests", "queryagent", "metricspeer", "main.go")],
                       env=env, capture_output=True, text=True, cwd=d)
    assert r.returncode == 0, r.stderr
    return str(out)


_STARTED = []


@pytest.fixture(autouse=True)
def _no_agent_outlives_its_test():
    yield
    while _STARTED:
        _STARTED.pop().stop(signal.SIGKILL)
