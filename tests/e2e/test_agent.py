"""The whole agent against real Redis traffic: capture files recorded here,
live capture on lo, its exits, signals and what reaches the API and the
aggregator."""
import csv
import json
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import (BIN, ROOT, TOKEN, Agent, Aggregator, Capture, FakeApi, RedisServer,
                      clean_env, stop, table_verbs, wait_for)


def verb_sums(aggr):
    """host.verbs.<verb>.tput summed over every sample, per verb."""
    out = {}
    for name, v in aggr.sums("host.verbs.").items():
        if name.endswith(".tput") and name.count(".") == 3:
            out[name.split(".")[2]] = int(v)
    return out


def assert_counts_match(server_counts, aggr):
    verbs = table_verbs()
    want = {v: n for v, n in server_counts.items() if v in verbs}
    assert want, server_counts
    got = verb_sums(aggr)
    assert got == want
    total = aggr.sums("host.totals.queries.tput")["host.totals.queries.tput"]
    assert int(total) == sum(want.values())


def query_ids(aggr):
    """Identifiers (16 hex digits) of every query family the aggregator saw."""
    return {p["name"].split(".")[3] for p in aggr.points()
            if p["name"].startswith("host.queries.q.") and p["name"].endswith(".tput")}


def announced(api):
    """(identifier, digest) of every query the API received, in order."""
    out = []
    for r in api.requests():
        if r["method"] == "PUT" and r["path"] == "/api/v2/queries":
            out.extend(("%016x" % int(q["id"]), q["digest"]) for q in r["json"])
    return out


def assert_digests_once(aggr, api, query_log):
    ids = query_ids(aggr)
    assert ids
    got = announced(api)
    assert len(got) == len({i for i, _ in got}), "a digest was announced twice"
    assert {i for i, _ in got} == ids
    with open(query_log, newline="") as f:
        rows = list(csv.reader(f))
    logged = ["%016x" % int(r[1]) for r in rows]
    assert len(logged) == len(set(logged)), "a query was logged twice"
    assert set(logged) == ids
    digests = dict(got)
    for r in rows:
        assert digests["%016x" % int(r[1])] == r[2]


# Workloads, each run against a fresh server while tcpdump records.

def bench(*args):
    return lambda srv: srv.bench(*args)


SCRIPT = """SET user:1 alice
GET user:1
INCR counter
INCRBY counter 5
MSET a 1 b 2 c 3
MGET a b c
HSET h f1 v1
HGETALL h
LPUSH l x y z
LRANGE l 0 -1
SADD s m1 m2
SMEMBERS s
ZADD z 1 one 2 two
ZRANGE z 0 -1 WITHSCORES
EXPIRE user:1 100
TTL user:1
DEL a b c
EXISTS user:1
GET
CONFIG GET maxmemory
CLIENT SETNAME tester
PING
"""


def scripted(srv):
    subprocess.run(["redis-cli", "-h", srv.host, "-p", str(srv.port)], input=SCRIPT, text=True,
                   capture_output=True, check=True)
    # Inline commands over a raw connection, several in one segment.
    with socket.create_connection((srv.host, srv.port)) as s:
        s.sendall(b"SET inline 1\r\nGET inline\r\nPING\r\n")
        got = b""
        while got.count(b"\r\n") < 3:
            got += s.recv(4096)
        s.sendall(b"INCR inline\r\n")
        s.recv(4096)


WORKLOADS = {
    "plain": (False, bench("-n", "300", "-c", "20")),
    "pipelined": (False, bench("-n", "20000", "-c", "10", "-P", "16", "-t", "set,get,incr,lpush")),
    "large-values": (False, bench("-n", "200", "-c", "4", "-d", "60000", "-t", "set,get")),
    "many-clients": (False, bench("-n", "3000", "-c", "300", "-t", "get,set")),
    "ipv6": (True, bench("-n", "2000", "-c", "10", "-t", "get,set,incr")),
    "scripted": (False, scripted),
}


def have_ipv6_loopback():
    try:
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("name", list(WORKLOADS))
def test_file_mode_counts_equal_the_servers(tmp_path, api, aggr, name):
    ipv6, workload = WORKLOADS[name]
    if ipv6 and not have_ipv6_loopback():
        pytest.skip("no IPv6 on lo")
    srv = RedisServer(tmp_path, ipv6=ipv6)
    try:
        cap = Capture(tmp_path, srv.port)
        workload(srv)
        cap.finish()
        counts = srv.counts()
    finally:
        srv.stop()
    query_log = str(tmp_path / "queries.csv")
    # A file is read faster than the sampler works: without a blocking fan-out
    # it may lose every event of a digest, which then goes unannounced.
    agent = Agent(tmp_path, api, aggr, "--dump-file", cap.path, "--binding", srv.binding,
                  "--query-log", query_log, "--block-fanout")
    assert agent.wait() == 0, agent.err()
    err = agent.err()
    ipv6_text = "auto->enabled" if ipv6 else "auto->disabled"
    assert (f"de-ravaz-uziva version 1.9.183 (auto/1) on host 7 starting, binding to "
            f"{srv.binding} (IPv6 {ipv6_text}) maxConn=8000 maxDigestSlots=20000, sending to "
            f"[{aggr.uri}] and {api.uri}\n") in err
    assert f"creating de-ravaz-uziva sniffer agent for file: {cap.path}" in err
    assert "de-ravaz-uziva version 1.9.183 exiting main" in err
    # The sender flushed everything before the agent ended; let the listener log it.
    time.sleep(0.5)
    assert_counts_match(counts, aggr)
    assert_digests_once(aggr, api, query_log)
    # The end of the file waits for no tick: each per-second task sends its
    # last, partial second at once, and nothing counted is missing from it.
    assert aggr.last("agents.tw_redis_query.connections.open.syn.tput") >= 1
    assert aggr.last("agents.tw_redis_query.digests_sent.tput") == len(announced(api))


def test_text_protocol_skips_a_unix_socket_aggregator(tmp_path, api, aggr):
    srv = RedisServer(tmp_path)
    try:
        cap = Capture(tmp_path, srv.port)
        srv.bench("-n", "1000", "-c", "5", "-t", "get,set")
        cap.finish()
        counts = srv.counts()
    finally:
        srv.stop()
    # A listening stream socket first: the text loop cannot use it.
    path = str(tmp_path / "aggr.sock")
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lsock.bind(path)
    lsock.listen(4)
    try:
        agent = Agent(tmp_path, api, None, "--dump-file", cap.path, "--binding", srv.binding,
                      "--aggr-bin-proto=false", "--aggr-uri", f"{path},{aggr.uri}")
        assert agent.wait() == 0, agent.err()
    finally:
        lsock.close()
    err = agent.err()
    assert f"Ignoring aggregator URI {path}: plain over unix socket not yet supported" in err
    assert f"Using aggregator URI {aggr.uri}" in err
    assert "robustly" not in err
    time.sleep(0.5)
    assert_counts_match(counts, aggr)
    with open(aggr.log) as f:
        assert {json.loads(l)["form"] for l in f} == {"text"}


def live_agent(tmp_path, api, aggr, srv, *args):
    """The agent capturing live; lo (last of the host's devices) is ready."""
    agent = Agent(tmp_path, api, aggr, "--binding", srv.binding, *args)
    agent.wait_log("[lo] Applying filter")
    return agent


def wait_counted(aggr, want, timeout):
    """Waits until the agent's counts per verb equal want (or the timeout:
    the caller's comparison says what differs) and the lo capture's totals
    taken after that are in: they come from a task of their own, maybe a
    second after the counts, and one sent before the load says nothing."""
    try:
        wait_for(lambda: verb_sums(aggr) == want, timeout, "the agent's counts", step=0.5)
    except AssertionError:
        pass
    after = time.time()
    wait_for(lambda: any(p["ts"] >= after for p in aggr.points()
                         if p["name"] == "agents.all.libpcap.lo.packets_dropped.tput"), 10,
             "the capture's totals")


@pytest.mark.parametrize("pipeline", ["1", "16"])
def test_live_capture_on_lo_counts_equal_the_servers(tmp_path, api, aggr, redis, pipeline):
    # Speed is for the benchmarks: a larger capture buffer lets a busy machine
    # catch up after the burst instead of dropping packets.
    agent = live_agent(tmp_path, api, aggr, redis, "--capture-device", "lo",
                       "--capture-buflen", str(64 << 20))
    agent.wait_log("creating de-ravaz-uziva sniffer agent for device 1 of 1: lo(")
    try:
        redis.bench("-n", "20000", "-c", "20", "-P", pipeline, "-t", "get,set,incr,lpush")
        counts = redis.counts()
        # Every counted event leaves with the next whole-second sample; a
        # loaded machine may take a few seconds more to get through them.
        want = {v: n for v, n in counts.items() if v in table_verbs()}
        wait_counted(aggr, want, 30)
        agent.stop()
        assert agent.proc.returncode == 0, agent.err()
        assert "exiting on terminated [event:sent]" in agent.err()
    finally:
        agent.stop(signal.SIGKILL)
    time.sleep(0.3)
    assert aggr.last("agents.all.libpcap.lo.packets_dropped.tput") == 0
    assert_counts_match(counts, aggr)
    assert aggr.last("agents.all.libpcap.lo.packets_captured.tput") > 0


CHECKIN_BASE = "/api/v2/hosts/7/agents/de-ravaz-uziva"


def capture_checkins(api):
    """The check-ins that list the lo capture's statistics task."""
    checkins = [r["json"] for r in api.requests() if r["path"] == CHECKIN_BASE + "/checkin"]
    return [c for c in checkins
            if any(t["name"] == "SamplePacketStats-lo" for t in c.get("tasks") or [])]


def test_live_run_reports_to_the_api_and_the_aggregator(tmp_path, api, aggr, redis):
    agent = live_agent(tmp_path, api, aggr, redis)
    try:
        redis.bench("-n", "500", "-c", "2", "-t", "get")
        # The feature states go out 15 s after their loop starts.
        wait_for(lambda: any(r["path"].endswith("/features") for r in api.requests()), 30,
                 "feature states")
        wait_for(lambda: aggr.last("agents.de_ravaz_uziva.metrics_sent.count") is not None, 10,
                 "metrics_sent")
        # The check-in loop's first check-in, a second after the start, can
        # come before the last device's capture registered its tasks on a
        # loaded machine; the next one follows within the minute.
        wait_for(lambda: capture_checkins(api), 75, "a check-in with the capture's tasks")
        # num-procs at its default leaves the processors the agent may use alone.
        assert os.sched_getaffinity(agent.proc.pid) == os.sched_getaffinity(0)
    finally:
        agent.stop()
    reqs = api.requests()
    paths = [(r["method"], r["path"]) for r in reqs]
    base = CHECKIN_BASE
    assert paths[0] == ("GET", base + "/config")
    assert paths[1] == ("PUT", base + "/config/current?version=1")
    assert paths[2] == ("POST", base + "/checkin")
    assert paths[3] == ("POST", "/api/v2/events")
    # The configuration report never carries the token.
    report = reqs[1]["json"]["Elems"]
    assert report["api-token"] == {"value": "secret", "source": "cmdline", "sensitive": True}
    assert report["binding"] == {"value": redis.binding, "source": "cmdline"}
    assert TOKEN not in json.dumps(report)
    startup = reqs[3]["json"]
    assert startup["type"] == "Agent Startup"
    assert startup["message"] == "de-ravaz-uziva starting version 1.9.183"
    assert startup["host"] == 7
    checkin = capture_checkins(api)[-1]
    assert checkin["version"] == "1.9.183"
    tasks = {t["name"]: t["status"] for t in checkin["tasks"]}
    for task in ("SampleMetrics", "SampleSnifferEvents", "SampleLoginFailureEvents",
                 "GetApiTraffic", "aggregator.SendToAggregator", "sniffer.Run",
                 "SamplePacketStats-lo"):
        assert tasks.get(task) in ("Started", "OK"), (task, tasks)
    assert tasks.get("Pcap") in ("Started", "OK"), tasks
    features = [r for r in reqs if r["path"].endswith("/features")][0]["json"]
    states = {f["name"]: f["state"] for f in features}
    assert states["Query Metrics"] in ("Ok", "Initializing")
    assert states["Query Samples"] == "Ok"
    names = {p["name"] for p in aggr.points()}
    for want in ("host.verbs.get.tput", "agents.tw_redis_query.connections.open.syn.tput",
                 "host.auth.failure.tput", "agents.all.libpcap.lo.packets_received.tput",
                 "host.status.bytes_received"):
        assert want in names, want
    assert any(n.startswith("agents.de_ravaz_uziva.api.") for n in names), sorted(names)


# Exits.

def run_agent(tmp_path, *args, env=None, timeout=60, **kw):
    base = ["--log-type", "stderr", "--lock-dir", str(tmp_path / "lock")]
    return subprocess.run([BIN, *base, *args], capture_output=True, text=True, timeout=timeout,
                          env=clean_env(env), stdin=subprocess.DEVNULL, **kw)


def test_exit_statuses_and_messages(tmp_path, api):
    api.set_routes({"/api/v2/hosts/2/agents/de-ravaz-uziva/config": {"status": 500}})
    common = ["--api-uri", api.uri, "--binding", "127.0.0.1:6379"]
    cases = [
        ([], 1, "host-id flag required."),
        (["--host-id", "1"], 3, "api-token flag required."),
        (["--host-id", "1", "--api-token", "t", "--proxy-uri", "ftp://127.0.0.1:1"], 4,
         "bad proxy: "),
        (["--host-id", "2", "--api-token", "t"], 7, "failed to get config from the API: "),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--log-type", "File"], 1,
         "illegal value for --log-type:File"),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--binding", ""], 1,
         "binding flag required."),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--binding", "nonsense"],
         1, "invalid binding nonsense"),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--capture-mode", "x"],
         1, "Unknown capture mode"),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--max-conn", "0"], 1,
         "max-conn must be at least 1 (it is 0)"),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--max-conn", "-5"], 1,
         "max-conn must be at least 1 (it is -5)"),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--max-conn",
          "4294967296"], 1, "max-conn 4294967296 is too large"),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false",
          "--query-whitelist-pattern", "("], 1, "Invalid whitelist pattern: "),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--cpu-list", "2-1"], 1,
         'cpu-list "2-1": bad processor list item "2-1"'),
        (["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--cpu-list", "1023"], 1,
         'cpu-list "1023": processor 1023 is not one this process may run on'),
    ]
    # The largest list (2^32 - 1 connections, 20 bytes each) fits few hosts.
    mem = int(open("/proc/meminfo").read().split("MemTotal:")[1].split()[0]) * 1024
    if mem < 4294967295 * 20:
        cases.append((["--host-id", "1", "--api-token", "t", "--fetch-config=false",
                       "--max-conn", "4294967295"], 1, "more than this host's memory"))
    for args, status, message in cases:
        r = run_agent(tmp_path, *common, *args)
        assert (r.returncode, message in r.stderr) == (status, True), (args, r.stderr)
        assert "[FATAL]" in r.stderr


def test_configuration_from_the_api_is_the_weakest_and_keeps_dyn_sample_text(tmp_path, api, aggr):
    api.set_routes({"/api/v2/hosts/7/agents/de-ravaz-uziva/config": {"body": json.dumps(
        {"disable-sampling": "true", "dyn-sample-text": "true", "max-conn": "77",
         "binding": "10.9.9.9:1"})}})
    empty = tmp_path / "empty.pcap"
    empty.write_bytes(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))

    def report(*args, name):
        agent = Agent(tmp_path, api, aggr, "--dump-file", str(empty), "--binding",
                      "127.0.0.1:6379", *args, name=name)
        assert agent.wait() == 0, agent.err()
        assert "maxConn=77 " in agent.err()
        return [r["json"]["Elems"] for r in api.requests()
                if "/config/current" in r["path"]][-1]

    # From the API alone, dyn-sample-text does not turn sampling back on, and
    # the report names the source of the value kept (none: the default).
    elems = report(name="api")
    assert elems["dyn-sample-text"] == {"value": "false"}
    assert elems["disable-sampling"] == {"value": "true", "source": "api"}
    assert elems["binding"]["source"] == "cmdline"
    # On the command line it does.
    elems = report("--dyn-sample-text", name="cmdline")
    assert elems["dyn-sample-text"] == {"value": "true", "source": "cmdline"}
    assert elems["disable-sampling"] == {"value": "false", "source": "api"}


def test_no_capture_rights_and_no_usable_helper_is_status_9(tmp_path, nobody_dir):
    r = run_agent(tmp_path, "--host-id", "1", "--binding", "127.0.0.1:6379",
                  preexec_fn=as_nobody)
    assert r.returncode == 9, r.stderr
    assert "[FATAL] pid[" in r.stderr
    assert r.stderr.rstrip().endswith("need to run as root / elevated admin")
    # A helper anyone may change is refused.
    helper = os.path.join(nobody_dir, "helper")
    with open(helper, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(helper, 0o777)
    r = run_agent(tmp_path, "--host-id", "1", "--binding", "127.0.0.1:6379", "--pcap-helper",
                  helper, preexec_fn=as_nobody)
    assert r.returncode == 9, r.stderr
    assert r.stderr.rstrip().endswith(
        f'pcap-helper "{helper}" invalid: File permissions for "{helper}" are "rwxrwxrwx" and '
        'that\'s more permissive than "rwxr-xr--"')
    # A capture file needs no rights.
    r = run_agent(tmp_path, "--host-id", "1", "--binding", "127.0.0.1:6379", "--dump-file",
                  str(tmp_path / "none.pcap"), preexec_fn=as_nobody)
    assert r.returncode == 3, r.stderr


def test_second_instance_is_status_5(tmp_path, api, aggr, redis):
    first = Agent(tmp_path, api, aggr, "--binding", redis.binding)
    first.wait_log("Applying filter")
    second = Agent(tmp_path, api, aggr, "--binding", redis.binding, name="second")
    assert second.wait() == 5
    assert second.err().endswith("another instance appears to be running\n")
    assert "starting, binding to" not in second.err()
    # Under a supervisor the lock is not taken.
    third = Agent(tmp_path, api, aggr, "--binding", redis.binding, name="third",
                  env={"__TW_SUPERVISOR": "1"})
    third.wait_log("Applying filter")


def test_sigterm_sends_the_shutdown_event(tmp_path, api, aggr, redis):
    agent = live_agent(tmp_path, api, aggr, redis, "--num-procs", "2")
    # Two processors at most, never the first one allowed.
    allowed = os.sched_getaffinity(0)
    used = os.sched_getaffinity(agent.proc.pid)
    assert len(used) == min(2, len(allowed))
    assert len(allowed) <= 2 or min(allowed) not in used
    agent.stop(signal.SIGTERM)
    assert agent.proc.returncode == 0
    err = agent.err()
    assert "de-ravaz-uziva version 1.9.183 exiting on terminated [event:sent] \n" in err
    assert "exiting main" not in err  # the orderly shutdown does not run
    events = [r["json"] for r in api.requests() if r["path"] == "/api/v2/events"]
    assert events[-1]["type"] == "Agent Shutdown"
    assert events[-1]["message"] == "de-ravaz-uziva 1.9.183 stopped: signal received (terminated)"


def test_cpu_list_pins_the_agent(tmp_path, api, aggr, redis):
    last = max(os.sched_getaffinity(0))
    agent = live_agent(tmp_path, api, aggr, redis, "--cpu-list", str(last), "--num-procs", "3")
    try:
        assert os.sched_getaffinity(agent.proc.pid) == {last}
    finally:
        agent.stop()


def test_sigint_with_the_api_hanging_times_out_after_5_5s(tmp_path, api, aggr, redis):
    agent = live_agent(tmp_path, api, aggr, redis)
    api.set_routes({"/api/v2/events": {"delay": 30}})
    start = time.time()
    agent.stop(signal.SIGINT)
    took = time.time() - start
    assert agent.proc.returncode == 0
    assert "exiting on interrupt [event:timeout] \n" in agent.err()
    assert 5.0 <= took < 9, took


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_during_a_slow_start_up_ends_the_agent_at_once(tmp_path, api, sig):
    api.set_routes({"/api/v2/hosts/1/agents/de-ravaz-uziva/config": {"delay": 30}})
    agent = Agent(tmp_path, api, None, "--host-id", "1", "--binding", "127.0.0.1:6379",
                  host_id=1)
    wait_for(lambda: any(r["path"].endswith("/config") for r in api.requests()), 20,
             "the configuration fetch")
    start = time.time()
    agent.proc.send_signal(sig)
    assert agent.wait(timeout=5) == -sig
    assert time.time() - start < 2


def test_dry_run_without_a_matching_device_ends_at_once(tmp_path, api):
    # An IPv6 binding with IPv6 off matches no device.
    agent = Agent(tmp_path, api, None, "--binding", "[2001:db8::1]:6379", "--support-ipv6",
                  "false", "--dry-run", "--capture-subsampling", "3", "--capture-mode", "SYNC")
    assert agent.wait(timeout=30) == 0, agent.err()
    err = agent.err()
    assert ("de-ravaz-uziva version 1.9.183 (sync/1) on host 7 starting, binding to "
            "[2001:db8::1]:6379 (IPv6 disabled) maxConn=8000 maxDigestSlots=20000, "
            "subsampling 2**3, sending to [/") in err
    assert "No capture device matched binding=[2001:db8::1]:6379" in err
    assert "exiting main" in err
    # Dry run: the API only sees reads.
    assert {r["method"] for r in api.requests()} == {"GET"}


# Helper mode: the agent without capture rights, a copy of tcpdump with file
# capabilities that only its group may run as the capture helper.

NOBODY = pwd.getpwnam("nobody")


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY.pw_gid)
    os.setuid(NOBODY.pw_uid)


@pytest.fixture
def nobody_dir():
    """A directory the user nobody may use (pytest's own are root's alone)."""
    d = tempfile.mkdtemp(prefix="twa-e2e-")
    os.chmod(d, 0o755)
    os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def wait_capturing(redis, aggr):
    """Traffic until the agent reads the helper's stream and sees connections."""
    def capturing():
        redis.cli_tcp("ping")
        return (aggr.last("agents.tw_redis_query.connections.open.syn.tput") or 0) > 0
    wait_for(capturing, 60, "the agent to read the helper's stream", step=0.2)


def helper_copy(d):
    path = os.path.join(d, "tcpdump")
    shutil.copy("/usr/bin/tcpdump", path)
    os.chown(path, 0, NOBODY.pw_gid)
    os.chmod(path, 0o750)
    r = subprocess.run(["setcap", "cap_net_raw,cap_net_admin+eip", path], capture_output=True)
    if r.returncode != 0:
        pytest.skip("this file system takes no file capabilities")
    return path


def children(pid):
    r = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


def test_helper_mode_as_an_unprivileged_user(tmp_path, nobody_dir, api, aggr, redis):
    helper = helper_copy(nobody_dir)
    agent = Agent(nobody_dir, api, aggr, "--binding", redis.binding, "--pcap-helper", helper,
                  preexec_fn=as_nobody)
    try:
        agent.wait_log("creating de-ravaz-uziva sniffer agent with pcap helper: " + helper)
        agent.wait_log("listening on any")
        wait_capturing(redis, aggr)
        redis.cli("config", "resetstat")
        redis.bench("-n", "3000", "-c", "4", "-t", "set,get,lpush")
        redis.bench("-n", "4000", "-c", "8", "-P", "8", "-t", "set,get")
        counts = redis.counts()
        # The pings before the reset are the agent's alone.
        want = {v: n for v, n in counts.items() if v in table_verbs() and v != "ping"}

        def got():
            return {v: n for v, n in verb_sums(aggr).items() if v != "ping"}

        try:
            wait_for(lambda: got() == want, 60, "the agent's counts", step=0.5)
        except AssertionError:
            pass
        counted = got()
        # The helper's end ends the agent as an interrupt would.
        helpers = children(agent.proc.pid)
        assert len(helpers) == 1
        os.kill(helpers[0], signal.SIGINT)
        assert agent.wait(30) == 0, agent.err()
        assert counted == want, agent.err()
    finally:
        agent.stop(signal.SIGKILL)
    err = agent.err()
    assert "tw-dump finished with exit code: <nil>" in err
    assert "exiting on interrupt [event:sent]" in err


# The metrics agent at the other end of the local link: a Go program reading
# the samples with the standard encoding/gob.

def test_samples_reach_a_go_metrics_agent(tmp_path, api, aggr, metrics_peer):
    srv = RedisServer(tmp_path)
    try:
        cap = Capture(tmp_path, srv.port)
        srv.bench("-n", "500", "-c", "2", "-t", "get,set,incr")
        cap.finish()
    finally:
        srv.stop()
    events = tmp_path / "peer.jsonl"
    socket_path = tmp_path / "run" / "tw-redis-metrics_7" / "ipc"
    peer = subprocess.Popen([metrics_peer, "-socket", str(socket_path), "-out", str(events)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: events.exists() and "listening" in events.read_text(), 20, "the peer")
        # A blocking fan-out: the sampler sees every event however slow it is.
        agent = Agent(tmp_path, api, aggr, "--dump-file", cap.path, "--binding", srv.binding,
                      "--block-fanout")
        assert agent.wait() == 0, agent.err()
        time.sleep(0.5)
    finally:
        stop(peer)
    recs = [json.loads(l) for l in events.read_text().splitlines()]
    samples = [r for r in recs if r["event"] == "sample"]
    assert samples, recs
    ids = query_ids(aggr)
    # Every digest is a candidate on its first appearance (at most 5 a second).
    texts = {bytes.fromhex(s["Text"]).decode() for s in samples}
    assert {"GET key:__rand_int__", "INCR counter:__rand_int__"} <= texts, texts
    for s in samples:
        assert s["Host"] == "7"
        assert "%016x" % int(s["Query"]) in ids
        assert s["Latency"] > 0
        assert bytes.fromhex(s["Origin"]).decode().startswith("127.0.0.1:")


# Capture devices of a network namespace of its own: two veth devices with
# their own addresses, each with clients in another namespace.

def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


@pytest.fixture
def netns_pair():
    """An agent namespace with va1 (10.200.1.1) and va2 (10.200.2.1), whose
    peers sit in client namespaces at .2."""
    tag = f"{os.getpid() % 100000}"
    agent_ns, c1, c2 = f"twa-a{tag}", f"twa-c1{tag}", f"twa-c2{tag}"
    made = []
    try:
        for ns in (agent_ns, c1, c2):
            ip("netns", "add", ns)
            made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        for i, client in ((1, c1), (2, c2)):
            ip("-n", agent_ns, "link", "add", f"va{i}", "type", "veth", "peer", "name", f"vb{i}",
               "netns", client)
            ip("-n", agent_ns, "addr", "add", f"10.200.{i}.1/24", "dev", f"va{i}")
            ip("-n", client, "addr", "add", f"10.200.{i}.2/24", "dev", f"vb{i}")
            ip("-n", agent_ns, "link", "set", f"va{i}", "up")
            ip("-n", client, "link", "set", f"vb{i}", "up")
        yield agent_ns, c1, c2
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def test_devices_in_a_namespace_and_the_watchdog(tmp_path, netns_pair):
    agent_ns, c1, c2 = netns_pair
    api = FakeApi(tmp_path, netns=agent_ns)
    aggr = Aggregator(tmp_path, netns=agent_ns)
    srv = RedisServer(tmp_path, netns=agent_ns, bind="0.0.0.0")
    agent = None
    try:
        start = time.time()
        agent = Agent(tmp_path, api, aggr, "--binding", f"0.0.0.0:{srv.port}", netns=agent_ns)
        agent.wait_log("creating de-ravaz-uziva sniffer agent for device 3 of 3: lo(")
        agent.wait_log("[lo] Applying filter")
        err = agent.err()
        assert f"for device 1 of 3: va1(10.200.1.1:{srv.port})" in err, err
        assert f"for device 2 of 3: va2(10.200.2.1:{srv.port})" in err, err
        srv.bench("-n", "3000", "-c", "4", "-t", "get,set", host="10.200.1.1", netns=c1)
        srv.bench("-n", "2000", "-c", "4", "-t", "incr,lpush", host="10.200.2.1", netns=c2)
        counts = srv.counts()
        want = {v: n for v, n in counts.items() if v in table_verbs()}
        try:
            wait_for(lambda: verb_sums(aggr) == want, 30, "the agent's counts", step=0.5)
        except AssertionError:
            pass
        assert verb_sums(aggr) == want
        for dev in ("va1", "va2"):
            # Device totals come with their own task's second, maybe after the counts.
            wait_for(lambda: (aggr.last(f"agents.all.libpcap.{dev}.packets_captured.tput") or 0) > 0,
                     10, f"{dev} totals")
            assert aggr.last(f"agents.all.libpcap.{dev}.packets_dropped.tput") == 0
        # A new address on a capture device changes the bindings: at its next
        # check (once a minute) the watchdog stops the capture and the agent
        # ends with status 0 within its 20 s grace.
        ip("-n", agent_ns, "addr", "add", "10.200.1.5/24", "dev", "va1")
        assert agent.wait(timeout=max(5, 60 + 25 - (time.time() - start))) == 0, agent.err()
        err = agent.err()
        assert "Bindings ([]/0.0.0.0:%d/false) changed from {" % srv.port in err, err
        assert f"va1-10.200.1.1:{srv.port}-10.200.1.5:{srv.port}-" in err
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        srv.stop()
        aggr.stop()
        api.stop()
