"""The whole agent while its peers fail: the API down, erring, redirecting or
too slow; the aggregator and the metrics agent going away and coming back;
the capture helper killed; a signal under load; a full log disk; files and
directories it cannot write. It keeps counting or ends with its documented
status and message, and what it counted arrives."""
import os
import signal
import subprocess
import time

import pytest

from conftest import (Aggregator, Agent, FakeApi, RedisServer, stop, table_verbs, wait_for)
from test_agent import (announced, as_nobody, children, helper_copy, live_agent, nobody_dir,
                        query_ids, run_agent, verb_sums)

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


def cli(srv, *args):
    r = subprocess.run(["redis-cli", "-h", srv.host, "-p", str(srv.port), *args],
                       capture_output=True, text=True, check=True)
    return r.stdout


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
            agent.wait_log(f"error sending 1 digests to the API: ", timeout=45)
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
