"""The whole agent while its peers fail: the API down, erring, redirecting or
too slow; the aggregator and the metrics agent going away and coming back;
the capture helper killed; a signal under load; a full log disk; files and
directories it cannot write. It keeps counting or ends with its documented
status and message, and what it counted arrives."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import (BIN, Aggregator, Agent, FakeApi, clean_env, peak_rss_read, peak_rss_wrap, stop,
                      table_verbs, wait_for)
from test_agent import (announced, as_nobody, children, helper_copy, live_agent, nobody_dir,
                        query_ids, run_agent, verb_sums, wait_capturing)

assert nobody_dir  # a fixture, used by name


def wanted(srv, skip=("info",)):
    """The server's counts of what went over TCP (info comes from the
    tests' own Unix-socket client)."""
    return {v: n for v, n in srv.counts().items() if v in table_verbs() and v not in skip}


def settle(aggr, srv, timeout=30):
    want = wanted(srv)
    try:
        wait_for(lambda: verb_sums(aggr) == want, timeout, "the agent's counts", step=0.5)
    except AssertionError:
        pass  # the caller's comparison says what differs
    return want


def counting_agent(tmp_path, api, aggr, srv, *args, **kw):
    # A larger capture buffer: a busy machine catches up instead of dropping.
    return live_agent(tmp_path, api, aggr, srv, "--capture-device", "lo", "--capture-buflen",
                      str(64 << 20), *args, **kw)


# The API.

API_FAULTS = [
    # (name, routes, the error in the warning)
    ("faulterror", {"*": {"status": 500}}, "HTTP Status Code: 500 Internal Server Error"),
    ("faultredirect", {"*": {"status": 302, "headers": {"Location": "http://127.0.0.1:9/"}}},
     "api-client does not follow HTTP redirects"),
    # Past the 30 s limit from the request to the response headers.
    ("faultslow", {"/api/v2/queries": {"delay": 45}},
     "net/http: timeout awaiting response headers"),
    ("faultdown", None, "connection refused"),
]


def test_api_faults_leave_counting_alone_and_digests_follow(tmp_path, api, aggr, redis):
    agent = counting_agent(tmp_path, api, aggr, redis, "--log-level", "5")
    restarted = None
    try:
        for key, routes, error in API_FAULTS:
            if routes is None:
                api.stop()
            else:
                api.set_routes(routes)
            # A new query: its digest is due to the API at the next tick.
            redis.bench("-n", "200", "-c", "2", "get", key)
            agent.wait_log("error sending 1 digests to the API: ", timeout=45)
            wait_for(lambda: error in agent.err(), 45, error)
            assert agent.proc.poll() is None
        restarted = FakeApi(tmp_path, port=api.port)
        restarted.set_routes({})
        redis.bench("-n", "2000", "-c", "4", "-t", "get,set,incr")
        want = settle(aggr, redis)
        assert verb_sums(aggr) == want
        # Digests that failed stay queued and go out once the API answers.
        ids = query_ids(aggr)
        wait_for(lambda: {i for i, _ in announced(restarted)} >= ids, 30, "every digest")
        digests = {d for _, d in announced(restarted)}
        assert {f"get {k}" for k, _, _ in API_FAULTS} <= digests
        agent.stop()
        assert agent.proc.returncode == 0
        assert "exiting on terminated [event:sent]" in agent.err()
    finally:
        agent.stop(signal.SIGKILL)
        if restarted:
            restarted.stop()


@pytest.mark.parametrize("routes,error", [
    (None, "connection refused"),
    ({"*": {"status": 500}}, "HTTP Status Code: 500 Internal Server Error"),
    ({"*": {"status": 307, "headers": {"Location": "http://127.0.0.1:9/"}}},
     "api-client does not follow HTTP redirects"),
])
def test_api_faults_at_start_up_are_status_7(tmp_path, api, routes, error):
    if routes is None:
        api.stop()
    else:
        api.set_routes(routes)
    r = run_agent(tmp_path, "--host-id", "1", "--api-token", "t", "--binding", "127.0.0.1:6379",
                  "--api-uri", api.uri)
    assert r.returncode == 7, r.stderr
    assert "failed to get config from the API: " in r.stderr and error in r.stderr, r.stderr


# Hostile replies to the configuration fetch: each read is cut at its bound
# with an error that says which, and the agent stays small while it reads.

HOSTILE_REPLIES = [
    ({"hostile": "endless"}, "reply body larger than 1048576 bytes"),
    ({"hostile": "objects", "size": 90 << 20}, "reply body larger than 1048576 bytes"),
    ({"hostile": "nesting", "size": 200000}, "json: reply nested deeper than 64 levels"),
    ({"hostile": "header", "size": 50 << 20}, "reply header line too long"),
    ({"hostile": "header", "size": 50 << 20, "lines": True},
     "reply headers larger than 262144 bytes"),
]


@pytest.mark.parametrize("route,error", HOSTILE_REPLIES)
def test_hostile_api_replies_are_bounded(tmp_path, api, route, error):
    api.set_routes({"*": route})
    errpath = tmp_path / "agent.err"
    peakpath = tmp_path / "agent.peak"
    proc = subprocess.Popen([*peak_rss_wrap(peakpath), BIN, "--log-type", "stderr", "--lock-dir",
                             str(tmp_path / "lock"), "--host-id", "1", "--api-token", "t",
                             "--binding", "127.0.0.1:6379", "--api-uri", api.uri],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(errpath, "w"), env=clean_env())
    try:
        status = proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait()
    stderr = errpath.read_text(errors="replace")
    assert status == 7, stderr
    assert "failed to get config from the API: " in stderr and error in stderr, stderr
    peak = peak_rss_read(peakpath)
    print(f"{route}: peak RSS {peak >> 10} KiB")
    assert peak < 96 << 20, f"peak RSS {peak >> 10} KiB"


# The aggregator: delivery is best effort, so the seconds sent while nobody
# listens are gone; the ones after it returns arrive whole.

def test_aggregator_down_and_back(tmp_path, api, aggr, redis):
    agent = counting_agent(tmp_path, api, aggr, redis)
    back = None
    try:
        redis.bench("-n", "2000", "-c", "4", "-t", "get,set")
        want = settle(aggr, redis)
        assert verb_sums(aggr) == want
        aggr.stop()
        redis.cli("config", "resetstat")
        redis.bench("-n", "1000", "-c", "4", "-t", "incr")
        time.sleep(3)  # the seconds of that traffic go out to nobody
        assert agent.proc.poll() is None
        back = Aggregator(tmp_path, port=aggr.port, name="aggr-back")
        wait_for(lambda: back.points(), 10, "samples to the returned aggregator")
        redis.cli("config", "resetstat")
        redis.bench("-n", "1500", "-c", "4", "-t", "lpush")
        want = settle(back, redis)
        assert want["lpush"] == 1500
        assert verb_sums(back) == want
        agent.stop()
        assert agent.proc.returncode == 0
    finally:
        agent.stop(signal.SIGKILL)
        if back:
            back.stop()


# The metrics agent (a Go program reading samples with encoding/gob) comes
# and goes; the link dials again and the samples of new queries follow.

def peer_samples(path):
    if not path.exists():
        return []
    return [bytes.fromhex(r["Text"]).decode() for r in map(json.loads, path.read_text().splitlines())
            if r["event"] == "sample"]


def test_metrics_agent_flapping(tmp_path, api, aggr, redis, metrics_peer):
    socket_path = tmp_path / "run" / "tw-redis-metrics_7" / "ipc"
    agent = counting_agent(tmp_path, api, aggr, redis)
    peer = None
    try:
        for i, word in enumerate(["flapone", "flaptwo", "flapthree"]):
            events = tmp_path / f"peer{i}.jsonl"
            peer = subprocess.Popen([metrics_peer, "-socket", str(socket_path), "-out",
                                     str(events)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            wait_for(lambda: '"conn"' in (events.read_text() if events.exists() else ""), 20,
                     "the agent to connect to the metrics agent")
            redis.cli_tcp("get", word)
            wait_for(lambda: f"get {word}" in peer_samples(events), 20, f"the sample of {word}")
            stop(peer)
            # A query while nobody listens: its sample waits or is dropped.
            redis.cli_tcp("get", word + "gone")
        assert agent.proc.poll() is None
        want = settle(aggr, redis)
        assert verb_sums(aggr) == want
    finally:
        agent.stop(signal.SIGKILL)
        if peer:
            stop(peer)


# A signal under full load: status 0, the shutdown event sent, and every
# whole second counted before it delivered.

def test_sigterm_under_full_load(tmp_path, api, aggr, redis):
    agent = counting_agent(tmp_path, api, aggr, redis, "--num-procs", "2")
    load = subprocess.Popen(["redis-benchmark", "-h", redis.host, "-p", str(redis.port), "-q",
                             "-n", "100000000", "-c", "50", "-P", "16", "-t", "get,set"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: (aggr.last("host.totals.queries.tput") or 0) > 1000, 30, "load")
        time.sleep(2)
        signalled = time.time()
        agent.proc.send_signal(signal.SIGTERM)
        assert agent.wait(10) == 0
    finally:
        stop(load, signal.SIGKILL)
        agent.stop(signal.SIGKILL)
    err = agent.err()
    assert "exiting on terminated [event:sent]" in err, err[-2000:]
    time.sleep(0.5)
    seconds = sorted({p["ts"] for p in aggr.points() if p["name"] == "host.totals.queries.tput"})
    # The sample of a second goes out at the tick that ends it.
    assert seconds[-1] >= int(signalled) - 1, (seconds[-3:], signalled)


# The capture helper killed: the agent ends as if interrupted, status 0,
# and what it counted before has arrived.

def test_capture_helper_killed(tmp_path, nobody_dir, api, aggr, redis):
    helper = helper_copy(nobody_dir)
    agent = Agent(nobody_dir, api, aggr, "--binding", redis.binding, "--pcap-helper", helper,
                  preexec_fn=as_nobody)
    try:
        agent.wait_log("listening on any")

        wait_capturing(redis, aggr)
        redis.cli("config", "resetstat")
        redis.bench("-n", "3000", "-c", "4", "-t", "set,get")
        want = wanted(redis)

        def got():
            return {v: n for v, n in verb_sums(aggr).items() if v != "ping"}
        try:
            wait_for(lambda: got() == want, 60, "the agent's counts", step=0.5)
        except AssertionError:
            pass
        helpers = children(agent.proc.pid)
        assert len(helpers) == 1
        os.kill(helpers[0], signal.SIGKILL)
        assert agent.wait(30) == 0, agent.err()
        assert got() == want
    finally:
        agent.stop(signal.SIGKILL)
    err = agent.err()
    assert "tw-dump finished with exit code: signal: killed" in err, err[-2000:]
    assert "exiting on interrupt [event:sent]" in err


# A stop signal in helper mode: the capture thread sits in a blocking read
# of the helper's pipe, and the signal still ends the agent with status 0.

def test_sigterm_in_helper_mode_ends_the_agent(tmp_path, nobody_dir, api, aggr, redis):
    helper = helper_copy(nobody_dir)
    agent = Agent(nobody_dir, api, aggr, "--binding", redis.binding, "--pcap-helper", helper,
                  preexec_fn=as_nobody)
    try:
        agent.wait_log("listening on any")
        wait_capturing(redis, aggr)
        time.sleep(1)  # no traffic: the capture thread waits in its read
        agent.proc.send_signal(signal.SIGTERM)  # the agent alone, not its helper
        # The handler's own limit is 5.5 s for the shutdown event.
        assert agent.wait(10) == 0, agent.err()
    finally:
        agent.stop(signal.SIGKILL)
    assert "exiting on terminated [event:sent]" in agent.err()


# An API that holds PUT /queries: the last batch of digests at the end has a
# deadline of its own, so a file run still ends within the forced-exit
# watcher's limits instead of after two API time-outs.

def test_api_holding_digests_does_not_hold_the_end(tmp_path, api, aggr):
    from test_hostile import recorded
    path, binding = recorded(tmp_path, ["set", "held", "v"], ["get", "held"])
    api.set_routes({"/api/v2/queries": {"delay": 45}})
    start = time.time()
    agent = Agent(tmp_path, api, aggr, "--dump-file", path, "--binding", binding,
                  "--block-fanout")
    assert agent.wait(60) == 0, agent.err()
    took = time.time() - start
    assert any(r["method"] == "PUT" and r["path"] == "/api/v2/queries" for r in api.requests())
    # Without the deadline: 30 s for the reply's headers at the least.
    assert took < 15, (took, agent.err()[-2000:])


# Files and directories.

def tmpfs(d, options):
    """A tmpfs mounted on d for the test, or a skip where mounting is not
    allowed."""
    d.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(d)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    yield d
    subprocess.run(["umount", "-l", str(d)], capture_output=True)


@pytest.fixture
def tiny_disk(tmp_path):
    yield from tmpfs(tmp_path / "tiny", "size=64k,mode=0755")  # root's alone, as log directories are


def test_log_disk_full(tmp_path, api, aggr, redis, tiny_disk):
    """Log lines and query-log rows that do not fit are lost; counting goes
    on and the agent still ends cleanly."""
    # Nearly full from the start.
    with open(tiny_disk / "filler", "wb") as f:
        f.write(b"x" * (48 << 10))
    agent = Agent(tmp_path, api, aggr, "--binding", redis.binding, "--capture-device", "lo",
                  "--capture-buflen", str(64 << 20), "--log-type", "file", "--log-dir",
                  str(tiny_disk), "--log-level", "6", "--query-log",
                  str(tiny_disk / "queries.csv"))
    logfile = tiny_disk / "de-ravaz-uziva_7.log"
    try:
        wait_for(lambda: logfile.exists() and "[lo] Applying filter" in logfile.read_text(), 30,
                 "the capture to start")
        for i in range(3):
            redis.bench("-n", "3000", "-c", "8", "-t", "get,set,incr,lpush,rpush,sadd,hset")
        assert os.statvfs(tiny_disk).f_bavail == 0, "the disk never filled"
        want = settle(aggr, redis)
        assert verb_sums(aggr) == want
        assert agent.proc.poll() is None
        agent.stop()
        assert agent.proc.returncode == 0
    finally:
        agent.stop(signal.SIGKILL)


def test_query_log_unwritable(tmp_path, api, aggr, redis):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    path = blocker / "queries.csv"  # a file as its directory: cannot be opened
    agent = counting_agent(tmp_path, api, aggr, redis, "--query-log", str(path), "--log-level",
                           "6")
    try:
        assert f"couldn't open {path} to log queries" in agent.err()
        redis.bench("-n", "2000", "-c", "4", "-t", "get,set")
        want = settle(aggr, redis)
        assert verb_sums(aggr) == want
        agent.stop()
        assert agent.proc.returncode == 0
    finally:
        agent.stop(signal.SIGKILL)


@pytest.fixture
def read_only_dir(tmp_path):
    # Root's alone (a tmpfs is 1777 by default, which the lock refuses).
    yield from tmpfs(tmp_path / "ro", "ro,size=16k,mode=0755")


def test_lock_directory_unwritable(tmp_path, api, read_only_dir):
    common = ["--host-id", "1", "--api-token", "t", "--fetch-config=false", "--binding",
              "127.0.0.1:6379", "--api-uri", api.uri]
    # A directory that cannot be made: fatal, status 1.
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    r = run_agent(tmp_path, *common, "--lock-dir", str(blocker / "lock"))
    assert r.returncode == 1, r.stderr
    assert "[FATAL] pid[" in r.stderr
    assert (f"error creating locking directory ({blocker / 'lock'}): mkdir {blocker}: "
            "not a directory\n") in r.stderr
    # One that exists but takes no file: status 5, saying why.
    r = run_agent(tmp_path, *common, "--lock-dir", str(read_only_dir))
    assert r.returncode == 5, r.stderr
    assert r.stderr.endswith(
        f"cannot take the single-instance lock: open {read_only_dir}/de-ravaz-uziva_1: "
        "Read-only file system\n"), r.stderr
    assert "another instance" not in r.stderr
