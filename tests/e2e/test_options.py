"""Options of the real binary: version, listings, required host-id, sources."""
import json
import os
import subprocess

import pytest

from conftest import BIN


def run(*args, env=None, timeout=30):
    """Runs the agent with a clean TW_-free environment plus `env`."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
    base.update(env or {})
    return subprocess.run([BIN, *args], env=base, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def listed_names(usage):
    """Option names of the defaults part of a human listing."""
    names = []
    for line in usage.split("\n  Flag")[0].splitlines():
        if line.startswith("  -"):
            names.append(line[3:].split("=", 1)[0])
    return names


def current_values(usage):
    """name -> quoted current value, from the second part of a human listing."""
    values = {}
    for line in usage.split("-" * 44 + "\n", 1)[1].splitlines():
        name, value = line[3:30].strip(), line[31:]
        values[name] = value
    return values


def test_version():
    r = run("--version")
    assert r.returncode == 0
    assert r.stdout == "de-ravaz-uziva version 1.9.183\n"


def test_version_single_dash_and_before_other_options():
    r = run("-version", "--host-id", "5")
    assert (r.returncode, r.stdout) == (0, "de-ravaz-uziva version 1.9.183\n")


def test_build_version_names_date_toolchain_platform_commit():
    r = run("--build-version")
    assert r.returncode == 0
    line = r.stdout
    assert line.endswith("\n") and line.count("\n") == 1
    assert line.startswith("built ") and " UTC with " in line and " for " in line
    assert ", commit " in line


def test_build_version_names_the_commit_the_binary_was_built_from():
    """A binary built from this checkout names its current commit, also after
    an incremental build that followed new commits."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if not os.path.realpath(BIN).startswith(os.path.realpath(repo) + os.sep):
        pytest.skip("the binary under test was not built from this checkout")
    head = subprocess.run(["git", "-C", repo, "rev-parse", "--short=12", "HEAD"],
                          capture_output=True, text=True)
    if head.returncode != 0:
        pytest.skip("not a git checkout")
    line = run("--build-version").stdout
    assert line.rstrip("\n").endswith(", commit " + head.stdout.strip())


def test_help_hides_hidden_options_and_help_secret_shows_them():
    r = run("--help")
    assert r.returncode == 0 and r.stderr == ""
    first, second = r.stdout.split("\n")[:2]
    assert first.startswith("de-ravaz-uziva is a passive Redis query-monitoring agent: "), first
    assert second == ""
    public = listed_names(r.stdout)
    for hidden in ("dry-run", "robust-rate", "capture-mode", "h", "build-version",
                   "help-secret", "license", "tag-blacklist"):
        assert hidden not in public
    for shown in ("api-token", "host-id", "binding", "help", "help-json", "log-level"):
        assert shown in public
    assert public == sorted(public)

    s = run("--help-secret", "--host-id", "1")
    assert s.returncode == 0
    everything = listed_names(s.stdout)
    for name in ("dry-run", "robust-rate", "capture-mode", "h", "build-version", "help-secret"):
        assert name in everything
    # Names the hidden list carries but that are never registered stay unlisted.
    assert "samples-per-interval" not in everything


def test_h_is_help():
    assert run("-h").stdout == run("--help").stdout


def test_listing_defaults_changed_by_the_entry_point():
    out = run("--help-secret", "--host-id", "1").stdout
    assert '  -capture-mode="auto"' in out
    assert '  -stream-length-limit="100"' in out
    assert '  -metrics-agent-name="tw-redis-metrics"' in out
    assert '  -digest-pfx-collapse=""' in out
    assert '  -log-level="4"' in out
    assert "Logging level (DISABLED, FATAL, ... DEBUG)" in out
    assert "Obfuscate SQL: 0=raw, 1=digest, 2=checksum" in out


def test_api_token_is_sensitive_in_the_listing():
    r = run("--api-token", "s3cret", "--help")
    assert r.returncode == 0
    assert current_values(r.stdout)["api-token"] == '"<sensitive>"'
    assert "s3cret" not in r.stdout


@pytest.mark.parametrize("password", ["hunter2", "se/cret", "se?cret", "se#cret", "hu@n/ter"])
def test_proxy_password_is_redacted_in_listing_and_log(password):
    uri = "socks5://user:%s@host:1080" % password
    r = run("--proxy-uri", uri, "--help")
    assert current_values(r.stdout)["proxy-uri"] == '"socks5://user:xxxxx@host:1080"'
    assert ":%s@" % password not in r.stdout
    # The start-up goes as far as the configuration fetch, through the proxy.
    r = run("--proxy-uri", uri, "--host-id", "3", "--api-token", "t", "--log-type", "stderr",
            "--log-level", "6", "--binding", "127.0.0.1:6379", "--api-uri",
            "https://127.0.0.1:9/api")
    assert r.returncode in (4, 7), r.stderr
    assert password not in r.stderr + r.stdout


def test_help_json():
    r = run("--help-json")
    assert r.returncode == 0
    assert r.stdout.endswith("}\n") and r.stdout.count("\n") == 1
    doc = json.loads(r.stdout)
    assert doc["name"] == "de-ravaz-uziva"
    assert doc["version"] == "1.9.183"
    assert doc["synopsis"].startswith("a passive Redis query-monitoring agent: ")
    assert doc["buildVersion"].startswith("built ")
    names = [o["name"] for o in doc["options"]]
    assert names == sorted(names)
    assert "dry-run" not in names and "api-token" in names
    assert all(set(o) == {"name", "description", "default"} for o in doc["options"])
    by_name = {o["name"]: o for o in doc["options"]}
    assert by_name["max-conn"] == {"name": "max-conn",
                                   "description": "Track at most this many connections",
                                   "default": "8000"}


def test_missing_host_id_is_fatal():
    r = run()
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.rstrip("\n").endswith("host-id flag required.")
    assert "[FATAL]" in r.stderr


def test_license():
    r = run("--license")
    assert r.returncode == 0
    assert r.stdout.startswith("de-ravaz-uziva") and r.stdout.endswith("\n")
    assert "libpcap" in r.stdout


@pytest.mark.parametrize("args,message", [
    (["--no-such-option"], "flag provided but not defined: -no-such-option"),
    (["--max-conn"], "flag needs an argument: -max-conn"),
    (["--max-conn", "abc"], 'invalid value "abc" for flag -max-conn: parse error'),
    (["--digest-mode", "Aggressive"],
     'invalid value "Aggressive" for flag -digest-mode: value not allowed'),
    (["--tag-delimiters", "abc"],
     'invalid value "abc" for flag -tag-delimiters: invalid number of delimiters'),
    (["--aggr-uri", ","], 'invalid value "," for flag -aggr-uri: empty list'),
])
def test_command_line_errors_end_with_status_1(args, message):
    r = run("--host-id", "1", *args)
    assert r.returncode == 1
    assert r.stderr.rstrip("\n").endswith(message)


def test_environment_sets_host_id():
    r = run("--log-type", "stderr", env={"TW_HOST_ID": "42"})
    # Past the host-id check: the token is next.
    assert r.returncode == 3, r.stderr
    assert r.stderr.rstrip().endswith("api-token flag required.")


def test_environment_shows_as_current_value_and_bad_values_are_ignored():
    r = run("--help", env={"TW_MAX_CONN": "abc", "TW_API_URI": "https://127.0.0.1:1/api",
                           "TW_CAPTURE_MODE": "sync"})
    assert r.returncode == 0
    values = current_values(r.stdout)
    assert values["max-conn"] == '"8000"'
    assert values["api-uri"] == '"https://127.0.0.1:1/api"'


def test_config_file_is_honoured(tmp_path):
    conf = tmp_path / "agent.conf"
    conf.write_text(json.dumps({"host-id": 77, "capture-buflen": 8388608,
                                "binding": "127.0.0.1:6379", "max-conn": "100"}))
    r = run("--config-file", str(conf), "--help")
    values = current_values(r.stdout)
    assert values["capture-buflen"] == '"8388608"'
    assert values["binding"] == '"127.0.0.1:6379"'
    assert values["max-conn"] == '"100"'
    r = run("--config-file", str(conf), "--api-token", "t", "--log-type", "stderr",
            "--api-uri", "http://127.0.0.1:9/api")
    assert r.returncode == 7, r.stderr
    assert "/api/v2/hosts/77/agents/de-ravaz-uziva/config" in r.stderr


def test_precedence_command_line_over_environment_over_file(tmp_path):
    first = tmp_path / "first.conf"
    second = tmp_path / "second.conf"
    first.write_text('{"host-id": 1, "max-conn": 1, "vlan-id": 1}')
    second.write_text('{"host-id": 2, "max-conn": 2, "vlan-id": 2, "vlan-level": 2}')
    r = run("--config-file", f"{first},{second}", "--host-id", "9", "--help",
            env={"TW_HOST_ID": "8", "TW_MAX_CONN": "8"})
    values = current_values(r.stdout)
    assert values["host-id"] == '"9"'
    assert values["max-conn"] == '"8"'
    assert values["vlan-id"] == '"1"'
    assert values["vlan-level"] == '"2"'


def test_config_file_errors(tmp_path):
    missing = tmp_path / "missing.conf"
    r = run("--config-file", str(missing), "--host-id", "1")
    assert r.returncode == 1
    assert f"open {missing}: no such file or directory" in r.stderr
    r = run("--config-file", str(missing), "--config-file-strict=false", "--host-id", "1")
    assert r.returncode == 3, r.stderr  # read on to the token check
    bad = tmp_path / "bad.conf"
    bad.write_text('{"max-conn": "abc"}')
    r = run("--config-file", str(bad), "--host-id", "1")
    assert r.returncode == 1
    assert 'invalid value "abc" for flag -max-conn' in r.stderr


class FakeSsm:
    """A loopback parameter store: answers GetParametersByPath from a dict of
    path -> list of pages, and records every request body."""

    def __init__(self, pages):
        import http.server
        import threading

        self.pages = pages
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                fake.requests.append(body)
                pages = fake.pages.get(body["Path"], [[]])
                index = int(body.get("NextToken", "0"))
                reply = {"Parameters": [{"Name": n, "Value": v} for n, v in pages[index]]}
                if index + 1 < len(pages):
                    reply["NextToken"] = str(index + 1)
                data = json.dumps(reply).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-amz-json-1.1")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def env(self, tmp_path):
        return {
            "AWS_ENDPOINT_URL_SSM": f"http://127.0.0.1:{self.server.server_address[1]}",
            "AWS_REGION": "us-east-1",
            "AWS_ACCESS_KEY_ID": "AKIDTEST",
            "AWS_SECRET_ACCESS_KEY": "secret",
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_CONFIG_FILE": str(tmp_path / "none"),
            "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none"),
            "HTTP_PROXY": "", "HTTPS_PROXY": "", "http_proxy": "", "https_proxy": "",
        }

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_parameter_store_is_the_weakest_source(tmp_path):
    ssm = FakeSsm({"/tw/agent/": [[("/tw/agent/max-conn", "5"), ("/tw/agent/vlan-id", "5")],
                                  [("/tw/agent/vlan-level", "5"), ("/tw/agent/host-id", "5")]]})
    try:
        conf = tmp_path / "agent.conf"
        conf.write_text('{"vlan-id": 3}')
        env = ssm.env(tmp_path)
        env["TW_VLAN_LEVEL"] = "2"
        r = run("--parameter-store-prefix", "/tw/agent", "--config-file", str(conf),
                "--max-conn", "1", "--help", env=env)
        assert r.returncode == 0, r.stderr
        values = current_values(r.stdout)
        assert values["max-conn"] == '"1"'
        assert values["vlan-level"] == '"2"'
        assert values["vlan-id"] == '"3"'
        assert values["host-id"] == '"5"'
        assert [q["Path"] for q in ssm.requests] == ["/tw/agent/", "/tw/agent/"]
        assert ssm.requests[0]["Recursive"] is False
        assert ssm.requests[0]["WithDecryption"] is True
        assert ssm.requests[1]["NextToken"] == "1"

        # --version ends before the store is read.
        ssm.requests.clear()
        r = run("--parameter-store-prefix", "/tw/agent", "--version", env=env)
        assert (r.returncode, r.stdout) == (0, "de-ravaz-uziva version 1.9.183\n")
        assert ssm.requests == []
    finally:
        ssm.close()
