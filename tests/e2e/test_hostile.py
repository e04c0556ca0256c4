"""Hostile traffic against a real redis-server in a network namespace of the
test's own, beside well-formed clients: an endless bulk string, arrays that
never end, a flood of tiny pipelined commands, random bytes, connections
opened and abandoned; and every segment of the server's traffic arriving
twice. The agent survives, its memory stays bounded, and its counts equal the
server's. Larger runs by hand: TWA_HOSTILE_CONNS=50000
TWA_HOSTILE_PIPELINED=1000000 (figures in bench/README.md)."""
import os
import pwd
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import json

import pytest

from conftest import (BIN, PY, ROOT, TOKEN, Agent, Aggregator, Capture, FakeApi, RedisServer,
                      clean_env, in_netns, peak_rss_read, peak_rss_wrap, stop, wait_for)
from test_agent import (NOBODY, as_nobody, live_agent, nobody_dir, verb_sums,
                        wait_counted)
from test_faults import wanted

assert nobody_dir  # a fixture, used by name

CLIENT = os.path.join(ROOT, "tests", "e2e", "hostile_client.py")
CONNS = int(os.environ.get("TWA_HOSTILE_CONNS", "5000"))
PIPELINED = int(os.environ.get("TWA_HOSTILE_PIPELINED", "200000"))
# Growth of resident memory allowed here, beyond the agent at rest (whose
# resident memory includes the capture ring). A connection holds at most
# stream-length-limit packets (6.4 MB at 64 KiB each) per direction while a
# message is incomplete; the five never-ending arrays hold about 30 MB.
PEAK_GROWTH_LIMIT = 512 << 20
# The agent's whole resident memory with its default memory budget (and a
# capture ring of 32 MiB), whatever the traffic.
RSS_BOUND = 256 << 20
# Connections of the pending-commands attack (BLPOP, then 2^18 PINGs each);
# 120 by hand: TWA_PENDING_CONNS=120.
PENDING_CONNS = int(os.environ.get("TWA_PENDING_CONNS", "24"))
HALF_OPEN = int(os.environ.get("TWA_HALF_OPEN", "2000"))
HONEST = ("get", "set", "incr", "lpush")


@pytest.fixture
def netns():
    name = f"twa-h{os.getpid() % 100000}"
    subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True,
                       capture_output=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def peak_rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def status_field(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(field)


class ThreadPeak:
    """The most threads a process ran, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, 0, False
        self.th = threading.Thread(target=self.run, daemon=True)
        self.th.start()

    def run(self):
        while not self.done:
            try:
                self.peak = max(self.peak, status_field(self.pid, "Threads"))
            except (OSError, AssertionError):
                return
            time.sleep(0.05)

    def stop(self):
        self.done = True
        self.th.join()
        return self.peak


def honest(counts):
    return {v: n for v, n in counts.items() if v in HONEST}


def assert_counted_exactly(aggr, want):
    """The agent's counts per verb equal want and its capture dropped nothing."""
    wait_counted(aggr, want, 60)
    assert aggr.last("agents.all.libpcap.lo.packets_dropped.tput") == 0
    assert verb_sums(aggr) == want


def test_hostile_traffic_in_a_namespace(tmp_path, netns):
    api = FakeApi(tmp_path, netns=netns)
    aggr = Aggregator(tmp_path, netns=netns)
    srv = RedisServer(tmp_path, netns=netns)
    agent = None
    hostile = []
    try:
        # The flood comes all at once on two cores: a ring that holds it.
        agent = Agent(tmp_path, api, aggr, "--binding", srv.binding, "--capture-device", "lo",
                      "--capture-buflen", str(256 << 20), netns=netns)
        agent.wait_log("[lo] Applying filter")
        idle = peak_rss(agent.proc.pid)

        def client(*args):
            return subprocess.Popen([*in_netns(netns), PY, CLIENT, args[0], str(srv.port),
                                     *map(str, args[1:])], stderr=subprocess.PIPE, text=True)
        hostile = [client("unterminated", 120, 3), client("bigarray", 5, 99, 3),
                   client("random", 300), client("abandon", CONNS, 2000)]
        # Well-formed clients meanwhile: mixed commands, then a flood of tiny
        # pipelined ones (PING inline and as arrays).
        srv.bench("-n", "20000", "-c", "10", "-t", "get,set,incr,lpush", netns=netns)
        srv.bench("-n", str(PIPELINED // 2), "-c", "2", "-P", "1000", "-t", "ping", netns=netns)
        for p in hostile:
            assert p.wait(300) == 0, p.stderr.read()
        assert agent.proc.poll() is None, agent.err()
        want = wanted(srv)
        assert want["ping"] == PIPELINED
        assert_counted_exactly(aggr, want)
        peak = peak_rss(agent.proc.pid)
        print(f"peak RSS {peak >> 20} MiB (idle {idle >> 20} MiB) after {CONNS} abandoned "
              f"connections, {PIPELINED} pipelined commands")
        assert peak - idle < PEAK_GROWTH_LIMIT, (peak, idle)
        agent.stop()
        assert agent.proc.returncode == 0, agent.err()
    finally:
        for p in hostile:
            if p.poll() is None:
                p.kill()
                p.wait()
        if agent:
            agent.stop(signal.SIGKILL)
        srv.stop()
        aggr.stop()
        api.stop()


def test_every_segment_twice_in_a_namespace(tmp_path, netns):
    """tc mirrors each packet to and from the server's port back into lo's
    ingress: the server's TCP and the capture see every segment twice."""
    api = FakeApi(tmp_path, netns=netns)
    aggr = Aggregator(tmp_path, netns=netns)
    srv = RedisServer(tmp_path, netns=netns)
    agent = None
    try:
        tc = ["ip", "netns", "exec", netns, "tc"]
        rules = [tc + ["qdisc", "add", "dev", "lo", "clsact"]] + [
            tc + ["filter", "add", "dev", "lo", "egress", "protocol", "ip", "u32", "match", "ip",
                  side, str(srv.port), "0xffff", "action", "mirred", "ingress", "mirror", "dev",
                  "lo"] for side in ("dport", "sport")]
        for r in rules:
            if subprocess.run(r, capture_output=True).returncode != 0:
                pytest.skip("no tc clsact/u32/mirred in this kernel")
        # The ring holds the whole 20,000-byte burst below (about 165 MB, each
        # segment twice): with 64 MiB, a machine of two CPUs busy with the
        # server, the client and the mirroring sometimes left the agent behind.
        agent = Agent(tmp_path, api, aggr, "--binding", srv.binding, "--capture-device", "lo",
                      "--capture-buflen", str(256 << 20), netns=netns)
        agent.wait_log("[lo] Applying filter")
        srv.bench("-n", "20000", "-c", "10", "-t", "get,set,incr,lpush", netns=netns)
        srv.bench("-n", "50000", "-c", "4", "-P", "16", "-t", "get,set", netns=netns)
        srv.bench("-n", "2000", "-c", "4", "-d", "20000", "-t", "get,set", netns=netns)
        want = wanted(srv)
        assert_counted_exactly(aggr, want)
        agent.stop()
        assert agent.proc.returncode == 0, agent.err()
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        srv.stop()
        aggr.stop()
        api.stop()


# Files and programs another local user prepared for the root agent: a link
# where its lock, log or query log goes, a directory that user may write, a
# capture helper that user may rewrite. Each is refused with a clear error,
# and nothing is created, appended or run.

ATTACKER = pwd.getpwnam("daemon")  # an unprivileged user other than the agent's


def as_user(user):
    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return drop


def prepare(user, script):
    """Runs a shell script as user (the attacker's preparations)."""
    subprocess.run(["sh", "-ec", script], check=True, preexec_fn=as_user(user))


def recorded(tmp_path, *commands):
    """A capture of the given redis-cli commands on a real server: (path, binding)."""
    srv = RedisServer(tmp_path)
    try:
        cap = Capture(tmp_path, srv.port)
        for c in commands:
            srv.cli_tcp(*c)
        cap.finish()
    finally:
        srv.stop()
    return cap.path, srv.binding


COMMON = ["--host-id", "1", "--api-token", "t", "--fetch-config=false",
          "--binding", "127.0.0.1:6379", "--api-uri", "http://127.0.0.1:9/api"]


def test_lock_and_log_paths_another_user_prepared_are_refused(tmp_path, nobody_dir):
    victim = tmp_path / "victim"  # in a directory only root may write
    d = nobody_dir
    prepare(NOBODY, f"""
        mkdir {d}/lock && ln -s {victim} {d}/lock/de-ravaz-uziva_1
        ln -s {tmp_path} {d}/lockdir-link
        mkdir {d}/logs && ln -s {victim} {d}/logs/de-ravaz-uziva_1.log
    """)
    anyone = tmp_path / "anyone"  # like /run/lock: root's, but anyone may write
    anyone.mkdir()
    os.chmod(anyone, 0o1777)
    cases = [
        (["--lock-dir", f"{d}/lock"],
         f"refusing locking directory ({d}/lock): directory {d}/lock is owned by uid "
         f"{NOBODY.pw_uid}, not by root or the agent's user"),
        (["--lock-dir", f"{d}/lockdir-link"],
         f"refusing locking directory ({d}/lockdir-link): directory {d}/lockdir-link is a "
         "symbolic link"),
        (["--lock-dir", str(anyone)],
         f"refusing locking directory ({anyone}): directory {anyone} may be written by other "
         "users (mode 1777)"),
        (["--lock-dir", str(tmp_path / "lock"), "--log-type", "file", "--log-dir", f"{d}/logs"],
         f"directory {d}/logs is owned by uid {NOBODY.pw_uid}, not by root or the agent's user"),
    ]
    for args, error in cases:
        r = subprocess.run([BIN, "--log-type", "stderr", *COMMON, *args], capture_output=True,
                           text=True, timeout=60, env=clean_env(), stdin=subprocess.DEVNULL)
        assert r.returncode == 1, (args, r.stderr)
        assert "[FATAL] pid[" in r.stderr and error in r.stderr, (args, r.stderr)
        assert not victim.exists(), args
        assert os.listdir(anyone) == [], args
        assert not (tmp_path / "de-ravaz-uziva_1").exists(), args  # through lockdir-link


def test_query_log_link_another_user_prepared_is_refused(tmp_path, nobody_dir, api, aggr):
    path, binding = recorded(tmp_path, ["set", "key\nssh-ed25519 AAAA attacker", "v"],
                             ["get", "other"])
    victim = tmp_path / "authorized_keys"
    victim.write_text("root's own line\n")
    prepare(NOBODY, f"ln -s {victim} {nobody_dir}/queries.csv")
    agent = Agent(tmp_path, api, aggr, "--dump-file", path, "--binding", binding,
                  "--block-fanout", "--query-log", f"{nobody_dir}/queries.csv")
    assert agent.wait() == 0, agent.err()
    assert (f"query log not written: directory {nobody_dir} is owned by uid {NOBODY.pw_uid}, "
            "not by root or the agent's user") in agent.err()
    assert victim.read_text() == "root's own line\n"


def test_capture_helper_another_user_may_rewrite_is_refused(tmp_path, nobody_dir):
    """The unprivileged agent (nobody) and a helper that daemon could rewrite:
    by owning it, or by owning its directory."""
    marker = os.path.join(nobody_dir, "helper-ran")
    theirs = tempfile.mkdtemp(prefix="twa-e2e-theirs-")
    try:
        os.chmod(theirs, 0o755)
        os.chown(theirs, ATTACKER.pw_uid, ATTACKER.pw_gid)
        script = f"#!/bin/sh\ntouch {marker}\n"
        owned = os.path.join(nobody_dir, "owned-helper")
        in_theirs = os.path.join(theirs, "helper")
        for p, owner in ((owned, ATTACKER.pw_uid), (in_theirs, 0)):
            with open(p, "w") as f:
                f.write(script)
            os.chown(p, owner, NOBODY.pw_gid)
            os.chmod(p, 0o750)
        cases = [
            (owned, f"File \"{owned}\" is owned by uid {ATTACKER.pw_uid}, not by root or the "
                    "agent's user"),
            (in_theirs, f"File \"{in_theirs}\" is in a directory the agent cannot trust: "
                        f"directory {theirs} is owned by uid {ATTACKER.pw_uid}, not by root or "
                        "the agent's user"),
        ]
        for helper, error in cases:
            r = subprocess.run([BIN, "--log-type", "stderr", *COMMON, "--lock-dir",
                                os.path.join(nobody_dir, "lock"), "--pcap-helper", helper],
                               capture_output=True, text=True, timeout=60, env=clean_env(),
                               stdin=subprocess.DEVNULL, preexec_fn=as_nobody)
            assert r.returncode == 9, r.stderr
            assert f"pcap-helper \"{helper}\" invalid: {error}" in r.stderr, r.stderr
            time.sleep(0.2)
            assert not os.path.exists(marker)
    finally:
        shutil.rmtree(theirs, ignore_errors=True)


# Client bytes in log lines: a key holding a line feed and a terminal escape
# stays inside its line at the debug level.

def test_a_key_with_a_line_feed_forges_no_log_line(tmp_path, api, aggr, redis):
    forged = "2027/01/01 00:00:00 [ERROR] pid[1] FORGED LINE"
    agent = live_agent(tmp_path, api, aggr, redis, "--log-level", "6")
    try:
        redis.cli_tcp("set", f"key\n{forged}\x1b[2J", "v")
        agent.wait_log("\\n" + forged + "\\x1b[2J")
    finally:
        agent.stop()
    err = agent.err()
    assert not any(line.startswith(forged) for line in err.splitlines()), err[-3000:]
    assert "\x1b" not in err


# A metrics-agent peer that answers with bytes that are no gob stream: the
# link backs off instead of redialling at once.

GARBAGE_PEER = r"""
import os, socket, sys, time
path, out = sys.argv[1], sys.argv[2]
os.makedirs(os.path.dirname(path), exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(64)
n = 0
while True:
    c, _ = s.accept()
    n += 1
    try:
        c.sendall(b"\xff\xfe not a gob stream \x00\x01\x02" * 8)
    except OSError:
        pass
    c.close()
    with open(out + ".tmp", "w") as f:
        f.write(str(n))
    os.rename(out + ".tmp", out)
"""


def test_a_peer_that_sends_no_gob_causes_no_reconnect_storm(tmp_path, api, aggr, redis):
    socket_path = tmp_path / "run" / "tw-redis-metrics_7" / "ipc"
    count = tmp_path / "accepted"
    peer = subprocess.Popen([PY, "-c", GARBAGE_PEER, str(socket_path), str(count)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = live_agent(tmp_path, api, aggr, redis)
    try:
        wait_for(count.exists, 20, "the agent to connect")
        first = int(count.read_text())
        time.sleep(4)
        later = int(count.read_text())
        assert agent.proc.poll() is None
    finally:
        agent.stop()
        stop(peer)
    # The pause doubles from 250 ms to 8 s: a handful of dials in 4 s.
    assert later - first <= 8, (first, later)
    assert agent.err().count("error reading server vars:") <= later + 1


def hostile_mix(netns, port, pending=PENDING_CONNS, half_open=HALF_OPEN, hold=6):
    """The attacks on memory and threads, each held open for a while."""
    def client(*args):
        return subprocess.Popen([*in_netns(netns), PY, CLIENT, args[0], str(port),
                                 *map(str, args[1:])], stderr=subprocess.PIPE, text=True)
    return [client("pending", pending, 1 << 18, hold), client("bigarray", 5, 99, hold),
            client("announce", 5, hold), client("halfopen", half_open, hold)]


def test_memory_budget_and_worker_bound_in_a_namespace(tmp_path, netns):
    """Beside honest load, clients that would make the agent keep without
    end: commands the blocked server never answers, arrays and a bulk that
    never end, thousands of half-sent commands. The agent's resident memory
    stays under the bound with the default budget, the connections holding
    the most give theirs up (counted), the worker threads stay bounded, and
    the honest load is counted exactly."""
    api = FakeApi(tmp_path, netns=netns)
    aggr = Aggregator(tmp_path, netns=netns)
    srv = RedisServer(tmp_path, netns=netns)
    agent = None
    hostile = []
    try:
        agent = Agent(tmp_path, api, aggr, "--binding", srv.binding, "--capture-device", "lo",
                      "--capture-buflen", str(32 << 20), netns=netns)
        agent.wait_log("[lo] Applying filter")
        threads = ThreadPeak(agent.proc.pid)
        hostile = hostile_mix(netns, srv.port)
        srv.bench("-n", "20000", "-c", "10", "-t", ",".join(HONEST), netns=netns)
        for p in hostile:
            assert p.wait(300) == 0, p.stderr.read()
        assert agent.proc.poll() is None, agent.err()
        want = honest(wanted(srv))
        assert want["get"] == 20000
        try:
            wait_for(lambda: honest(verb_sums(aggr)) == want, 60, "the honest counts", step=0.5)
        except AssertionError:
            pass
        peak = peak_rss(agent.proc.pid)
        workers = threads.stop()
        wait_for(lambda: aggr.last("agents.all.membudget.giveups.tput"), 10, "give-ups counted")
        given = int(aggr.last("agents.all.membudget.given_up_bytes.tput"))
        commands = aggr.last("agents.all.membudget.commands_given_up.tput")
        print(f"peak RSS {peak >> 20} MiB, {workers} threads at most, "
              f"{aggr.last('agents.all.membudget.giveups.tput')} give-ups of {given >> 20} MiB "
              f"({commands} commands waiting for replies)")
        assert peak < RSS_BOUND, peak
        assert honest(verb_sums(aggr)) == want
        assert aggr.last("agents.all.libpcap.lo.packets_dropped.tput") == 0
        assert commands > 0
        # The request parser keeps a half-sent command itself, so such
        # connections need no worker; the bound shows in the thread count.
        assert workers < 256 + 64, workers
        assert "memory budget of 67108864 bytes reached" in agent.err()
        agent.stop()
        assert agent.proc.returncode == 0, agent.err()
    finally:
        for p in hostile:
            if p.poll() is None:
                p.kill()
                p.wait()
        if agent:
            agent.stop(signal.SIGKILL)
        srv.stop()
        aggr.stop()
        api.stop()


def peak_of(cmd, **kw):
    """Runs cmd to its end: (exit status, peak resident bytes, stdout, stderr)."""
    out_path = kw.pop("out")
    with open(out_path + ".out", "w") as o, open(out_path + ".err", "w") as e:
        p = subprocess.Popen([*peak_rss_wrap(out_path + ".peak"), *cmd], stdin=subprocess.DEVNULL,
                             stdout=o, stderr=e, **kw)
        p.wait()
    return (p.returncode, peak_rss_read(out_path + ".peak"), open(out_path + ".out").read(),
            open(out_path + ".err").read())


@pytest.fixture
def attack_capture(tmp_path):
    """The attacks beside honest load against a server on lo, recorded by
    tcpdump: (capture path, binding, the server's honest counts)."""
    srv = RedisServer(tmp_path)
    cap = Capture(tmp_path, srv.port)
    hostile = []
    try:
        hostile = hostile_mix(None, srv.port, pending=8, half_open=500, hold=2)
        srv.bench("-n", "20000", "-c", "10", "-t", ",".join(HONEST))
        for p in hostile:
            assert p.wait(300) == 0, p.stderr.read()
        cap.finish()
        yield cap.path, srv.binding, honest(wanted(srv))
    finally:
        for p in hostile:
            if p.poll() is None:
                p.kill()
        srv.stop()


def test_memory_budget_in_file_mode_and_for_the_report(tmp_path, attack_capture, api, aggr):
    """The same attacks read from a capture file: the agent and the report
    tool each stay under the bound with their default budget and count the
    honest load exactly."""
    path, binding, want = attack_capture
    peakpath = tmp_path / "agent.peak"
    agent = Agent(tmp_path, api, aggr, "--dump-file", path, "--binding", binding,
                  "--block-fanout", wrap=peak_rss_wrap(peakpath))
    assert agent.wait() == 0, agent.err()
    time.sleep(0.5)
    assert honest(verb_sums(aggr)) == want
    agent_peak = peak_rss_read(peakpath)

    report = os.environ.get("TWA_REPORT_BIN", os.path.join(ROOT, "build",
                                                           "de-ravaz-uziva-report"))
    status, report_peak, out, err = peak_of([report, "-binding", binding, "-json", path],
                                            out=str(tmp_path / "report"))
    assert status == 0, err
    verbs = json.loads(out)["verbs"]
    assert {v: verbs[v]["calls"] for v in HONEST} == want
    assert "the memory budget of 67108864 bytes was reached" in err
    print(f"file mode: agent peak RSS {agent_peak >> 20} MiB, report {report_peak >> 20} MiB")
    assert agent_peak < RSS_BOUND and report_peak < RSS_BOUND, (agent_peak, report_peak)



def test_a_failed_allocation_ends_the_agent_with_a_failure_status(tmp_path, api, aggr):
    """Under an address-space limit, an allocation that cannot be had (here
    the query log's 2 GB buffer) ends the agent with status 1 and a line
    saying why, never as a clean exit."""
    if shutil.which("prlimit") is None:
        pytest.skip("no prlimit")
    empty = tmp_path / "empty.pcap"
    empty.write_bytes(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    d = str(tmp_path / "limited")
    cmd = ["prlimit", f"--as={1 << 30}", BIN, "--host-id", "8", "--api-token", TOKEN,
           "--log-type", "stderr", "--lock-dir", d, "--run-dir", d, "--api-uri", api.uri,
           "--aggr-uri", aggr.uri, "--dump-file", str(empty), "--binding", "127.0.0.1:6379",
           "--query-log", str(tmp_path / "queries.csv"), "--query-log-buffer-size",
           str(2 << 30)]
    status, _, _, err = peak_of(cmd, out=d, env=clean_env())
    assert status == 1, err
    assert "[FATAL]" in err and "out of memory: an allocation failed" in err, err[-2000:]
