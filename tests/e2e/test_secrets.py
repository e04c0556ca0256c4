"""No secret the agent is given or sees on the wire leaves it in clear: the
API token, proxy passwords and the passwords of Redis commands, at the most
verbose log level, in every listing, request, metric, sample and log."""
import json
import os
import socket
import subprocess
import time

from conftest import (BIN, ROOT, TOKEN, Agent, Capture, RedisServer, clean_env, free_port, stop,
                      wait_for)

REPORT_BIN = os.environ.get("TWA_REPORT_BIN", os.path.join(ROOT, "build", "de-ravaz-uziva-report"))

# One marker per place a secret can come from; letters only, so that no
# digest or metric-name transformation can cut one into pieces that hide it.
PROXY_FIXED = "zqproxyfixedpw"
PROXY_ENV = "zqproxyenvpw"
PROXY_HTTP_ENV = "zqproxyhttpenvpw"
REDIS = {
    "auth": "zqauthonepw",
    "auth2": "zqauthtwopw",
    "inline": "zqauthinlinepw",
    "hello": "zqhellopw",
    "requirepass": "zqrequirepw",
    "masterauth": "zqmasterauthpw",
    "acl": "zqaclsetuserpw",
    "migrate": "zqmigrateauthpw",
    "migrate2": "zqmigrateauthtwopw",
    "migratekeys": "zqmigratekeyspw",
    "requirequoted": "zqrequirequotedpw",
}

# Every other spelling the server reads a password in, each with its own
# marker (put in for "{}"): arrays as lists, inline lines as bytes.
FORMS = {
    "hellonover": ["HELLO", "AUTH", "alice", "{}"],
    "acllesspw": ["ACL", "SETUSER", "alice", "<{}"],
    "aclhash": ["ACL", "SETUSER", "alice", "#{}"],
    "aclnothash": ["ACL", "SETUSER", "alice", "!{}"],
    "tlskeypass": ["CONFIG", "SET", "maxmemory", "0", "tls-key-file-pass", "{}"],
    "tlsclientpass": ["CONFIG", "SET", "tls-client-key-file-pass", "{}"],
    "sentinelset": ["SENTINEL", "SET", "m", "down-after-milliseconds", "1000", "auth-pass", "{}"],
    "sentinelconfig": ["SENTINEL", "CONFIG", "SET", "sentinel-pass", "{}"],
    "inlinetab": b"AUTH\t{}",
    "inlinequoted": b'"AUTH" "{}"',
    "inlinesingle": b"auth 'alice' '{}'",
    "inlinehellonover": b"HELLO AUTH alice {}",
    "inlinehelloquoted": b'HELLO 3 "AUTH" alice {}',
    "inlinehellotab": b"HELLO\t3\tAUTH\talice\t{}\tSETNAME\tx",
    "inlineacl": b'ACL "SETUSER" bob on >{} ~* +@all',
    "inlineaclhash": b"acl setuser bob '#{}' <{}",
    "inlinesentinel": b"SENTINEL SET m auth-pass {}",
    "inlinesentineltab": b"SENTINEL\tSET\tm\tauth-pass\t{}",
    "inlineconfigquoted": b'CONFIG SET "masterauth" {}',
    "inlineconfigtab": b"CONFIG\tSET\tmasterauth\t{}",
    "inlineconfigmany": b'CONFIG SET maxmemory 0 "masterauth" {} masteruser alice',
    "inlinemigratequoted": b'MIGRATE 127.0.0.1 1 "" 0 100 "AUTH" {} KEYS a b',
    "inlinemigratetab": b"MIGRATE 127.0.0.1 1 nokey 0 100\tAUTH\t{}",
    "inlinemigratetwo": b"MIGRATE 127.0.0.1 1 nokey 0 100 COPY 'AuTh2' alice {}",
    "inlinemigratetwotab": b"migrate\t127.0.0.1\t1\tnokey\t0\t100\tauth2\talice\t{}",
    # Lines the server refuses (and closes the connection on).
    "inlineunbalanced": b'AUTH "{}',
    "inlinemigrateunbalanced": b'MIGRATE 127.0.0.1 1 nokey 0 100 "AUTH {}',
}
for _name in FORMS:
    REDIS[_name] = "zq" + _name + "pw"


def markers():
    return [TOKEN, PROXY_FIXED, PROXY_ENV, PROXY_HTTP_ENV, *REDIS.values()]


def leaks(name, text):
    """Every marker found in text, in clear or as hex."""
    low = text.lower()
    found = []
    for m in markers():
        if m.lower() in low or m.encode().hex() in low:
            found.append((name, m))
    return found


class TinyProxy:
    """tinyproxy on loopback that wants a user name and password."""

    def __init__(self, tmp, user, password):
        self.port = free_port()
        conf = os.path.join(str(tmp), "tinyproxy.conf")
        self.log = os.path.join(str(tmp), "tinyproxy.log")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                    f"BasicAuth {user} {password}\nMaxClients 20\nLogLevel Connect\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=open(self.log, "w"),
                                     stderr=subprocess.STDOUT)
        wait_for(lambda: _listening(self.port), 20, "tinyproxy")
        self.uri = f"http://{user}:{password}@127.0.0.1:{self.port}"

    def stop(self):
        stop(self.proc)


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def resp(args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


class Conn:
    """One client connection that reconnects when the server closed it."""

    def __init__(self, srv):
        self.srv = srv
        self.s = None

    def send(self, data):
        if self.s is None:
            self.s = socket.create_connection((self.srv.host, self.srv.port), timeout=5)
        self.s.sendall(data)
        reply = self.s.recv(1000)
        if not reply or b"unbalanced" in reply:
            self.s.close()
            self.s = None
        return reply

    def close(self):
        if self.s:
            self.s.close()
            self.s = None


def credential_traffic(srv):
    """Every password-carrying command form, each with its own marker. The
    server answers some with errors; what matters is that they were sent."""
    r = REDIS
    commands = [
        ["ACL", "SETUSER", "alice", "on", ">" + r["acl"], "~*", "+@all"],
        ["AUTH", r["auth"]],
        ["AUTH", "alice", r["auth2"]],
        ["HELLO", "3", "AUTH", "alice", r["hello"], "SETNAME", "x"],
        ["MIGRATE", "127.0.0.1", "1", "nokey", "0", "100", "AUTH", r["migrate"]],
        ["MIGRATE", "127.0.0.1", "1", "nokey", "0", "100", "COPY", "AUTH2", "alice",
         r["migrate2"]],
        ["MIGRATE", "127.0.0.1", "1", "", "0", "100", "AUTH", r["migratekeys"], "KEYS", "a", "b"],
        ["GET", "plain"],
    ]
    c = Conn(srv)
    for cmd in commands:
        assert c.send(resp(cmd))
        time.sleep(0.1)  # new queries over several seconds: each may be sampled
    for name, form in FORMS.items():
        if isinstance(form, list):
            data = resp([a.replace("{}", r[name]) for a in form])
        else:
            # Each line on a connection of its own: a line the decoder cannot
            # read costs it the rest of its connection, not the next form.
            # A command before it in the same packet makes the decoder log an
            # unknown one.
            c.close()
            c = Conn(srv)
            data = b"PING\r\n" + form.replace(b"{}", r[name].encode()) + b"\r\n"
        assert c.send(data), name
        time.sleep(0.1)
    # The masterauth the server keeps in the end.
    assert c.send(resp(["CONFIG", "SET", "masterauth", r["masterauth"]])) == b"+OK\r\n"
    c.close()
    # A password that takes effect: set it, log in with it, take it away.
    with socket.create_connection((srv.host, srv.port)) as s:
        s.sendall(b"*4\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$11\r\nrequirepass\r\n$%d\r\n%s\r\n"
                  % (len(r["requirepass"]), r["requirepass"].encode()))
        assert s.recv(100) == b"+OK\r\n"
        s.sendall(b"AUTH %s\r\n" % r["requirepass"].encode())
        assert s.recv(100) == b"+OK\r\n"
        s.sendall(b'CONFIG SET "requirepass" "%s"\r\n' % r["requirequoted"].encode())
        assert s.recv(100) == b"+OK\r\n"
        s.sendall(b"AUTH\t'%s'\r\n" % r["requirequoted"].encode())
        assert s.recv(100) == b"+OK\r\n"
        s.sendall(b'CONFIG SET requirepass ""\r\n')
        assert s.recv(100) == b"+OK\r\n"
        s.sendall(b"auth %s\r\n" % r["inline"].encode())
        assert s.recv(200).startswith(b"-ERR")


def report_outputs(cap, binding):
    """The report tool's every form: text and JSON, keys shown or hidden, in
    the default and the hexterminator digest mode."""
    out = {}
    for mode in ("default", "hexterminator"):
        for extra in ([], ["-json"], ["-hide-keys"], ["-json", "-hide-keys"]):
            args = [REPORT_BIN, "-binding", binding, "-top", "0", "-digest-mode", mode, *extra,
                    cap.path]
            r = subprocess.run(args, capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            assert r.returncode == 0, r.stderr
            out["report " + " ".join([mode, *extra])] = r.stdout + r.stderr
    return out


def test_no_secret_leaves_the_agent_in_clear(tmp_path, api, aggr, metrics_peer):
    srv = RedisServer(tmp_path)
    try:
        cap = Capture(tmp_path, srv.port)
        credential_traffic(srv)
        cap.finish()
        assert srv.cli("config", "get", "masterauth").split() == ["masterauth",
                                                                  REDIS["masterauth"]]
    finally:
        srv.stop()
    outputs = {}
    proxy = TinyProxy(tmp_path, "puser", PROXY_FIXED)
    env = {"HTTPS_PROXY": f"http://euser:{PROXY_ENV}@127.0.0.1:1",
           "HTTP_PROXY": f"http://huser:{PROXY_HTTP_ENV}@127.0.0.1:1"}
    common = ["--api-token", TOKEN, "--proxy-uri", proxy.uri, "--log-level", "7"]
    events = tmp_path / "peer.jsonl"
    socket_path = tmp_path / "run" / "tw-redis-metrics_7" / "ipc"
    peer = subprocess.Popen([metrics_peer, "-socket", str(socket_path), "-out", str(events)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Listings and the option report, with every secret set.
        for listing in ("--help", "--help-secret", "--help-json"):
            r = subprocess.run([BIN, *common, listing], capture_output=True, text=True,
                               env=clean_env(env), timeout=30)
            assert r.returncode == 0, r.stderr
            outputs[listing] = r.stdout + r.stderr
        wait_for(lambda: events.exists() and "listening" in events.read_text(), 20, "the peer")
        query_log = str(tmp_path / "queries.csv")
        agent = Agent(tmp_path, api, aggr, "--dump-file", cap.path, "--binding", srv.binding,
                      "--block-fanout", "--query-log", query_log, *common, env=env)
        assert agent.wait() == 0, agent.err()
        # The digest mode that keeps the most of each argument.
        hex_log = str(tmp_path / "queries-hex.csv")
        hexagent = Agent(tmp_path, api, aggr, "--dump-file", cap.path, "--binding", srv.binding,
                         "--block-fanout", "--query-log", hex_log, "--digest-mode",
                         "hexterminator", *common, name="hex", env=env)
        assert hexagent.wait() == 0, hexagent.err()
        time.sleep(0.5)
        # The proxies from the environment (loopback is never proxied), whose
        # errors name them; the proxy refuses, nothing leaves the host.
        auto = Agent(tmp_path, None, None, "--binding", srv.binding, "--proxy-uri", "auto",
                     "--api-uri", "https://api.invalid/api", "--log-level", "7", name="auto",
                     env=env)
        assert auto.wait() == 7, auto.err()
    finally:
        stop(peer)
        proxy.stop()
    err = agent.err()
    outputs["log"] = err
    outputs["log (proxy from the environment)"] = auto.err()
    outputs["query log"] = open(query_log).read()
    outputs["log (hexterminator)"] = hexagent.err()
    outputs["query log (hexterminator)"] = open(hex_log).read()
    outputs.update(report_outputs(cap, srv.binding))
    reqs = api.requests()
    # The token travels in the authorisation header, and only there.
    assert all(r["headers"].get("authorization") == "Bearer " + TOKEN for r in reqs)
    outputs["API requests"] = json.dumps([{k: v for k, v in r.items() if k != "headers"}
                                          for r in reqs])
    outputs["metric names"] = "\n".join(sorted({p["name"] for p in aggr.points()}))
    outputs["aggregator"] = open(aggr.log).read()
    recs = [json.loads(l) for l in events.read_text().splitlines()]
    samples = [r for r in recs if r["event"] == "sample"]
    outputs["samples"] = json.dumps(recs) + "\n".join(
        bytes.fromhex(s[k]).decode(errors="replace") for s in samples
        for k in ("Text", "Origin") if s.get(k))

    # The traffic, the proxy and the API were really used.
    for log in ("query log", "query log (hexterminator)"):
        assert "auth" in outputs[log] and "migrate" in outputs[log]
        assert "(redacted)" in outputs[log]
    assert "hello" in outputs["report default"] and "sentinel" in outputs["report default"]
    assert any(r["path"].endswith("/config/current?version=1") for r in reqs)
    assert any(r["path"] == "/api/v2/queries" for r in reqs)
    assert "GET http://127.0.0.1:%d/" % api.port in open(proxy.log).read()
    texts = {bytes.fromhex(s["Text"]).decode() for s in samples}
    assert "AUTH (redacted)" in texts, texts
    assert "SOURCE" in err or "[DEBUG]" in err
    assert "failed to get config from the API: " in auto.err()

    found = [hit for name, text in outputs.items() for hit in leaks(name, text)]
    assert not found, "leaked:\n" + "\n".join(f"{name}: {m}" for name, m in found)
