"""What a person starting the agent is told: missing capture rights and the
three ways to get them, a log directory that is not there yet, fatal errors
while the log goes to a file."""
import os
import pwd
import shutil
import stat
import struct
import subprocess
import tempfile

import pytest

from conftest import BIN, clean_env

NOBODY = pwd.getpwnam("nobody")
RIGHTS_LINE = "need to run as root / elevated admin"


def run(cmd, *args, timeout=60):
    return subprocess.run([*cmd, BIN, *args], capture_output=True, text=True, timeout=timeout,
                          env=clean_env(), stdin=subprocess.DEVNULL)


def setpriv_nobody(*caps):
    cmd = ["setpriv", "--reuid", str(NOBODY.pw_uid), "--regid", str(NOBODY.pw_gid),
           "--clear-groups"]
    if caps:
        c = ",".join("+" + x for x in caps)
        cmd += ["--inh-caps", c, "--ambient-caps", c]
    return cmd


@pytest.fixture
def nobody_dir():
    d = tempfile.mkdtemp(prefix="twa-e2e-")
    os.chmod(d, 0o755)
    os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def empty_capture(d):
    path = os.path.join(d, "empty.pcap")
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    os.chmod(path, 0o644)
    return path


@pytest.mark.parametrize("name,cmd", [
    ("another user", setpriv_nobody()),
    ("root under SECBIT_NOROOT", ["setpriv", "--securebits", "+noroot"]),
    # as in a container started without CAP_NET_RAW
    ("root without CAP_NET_RAW", ["setpriv", "--bounding-set", "-net_raw"]),
])
def test_no_capture_rights_names_the_three_ways(tmp_path, name, cmd):
    r = run(cmd, "--host-id", "1", "--api-token", "t", "--log-type", "stderr", "--lock-dir",
            str(tmp_path / "lock"), "--binding", "127.0.0.1:6379")
    assert r.returncode == 9, r.stderr
    lines = r.stderr.rstrip("\n").splitlines()
    assert lines[-1].endswith("[FATAL] pid[%s] " % lines[-1].split("pid[")[1].split("]")[0]
                              + RIGHTS_LINE), r.stderr
    hint = lines[-2]
    assert "[WARN]" in hint, r.stderr
    for way in ("CAP_NET_RAW", "AmbientCapabilities=", "setcap", "root", "--pcap-helper"):
        assert way in hint, (way, hint)


def test_cap_net_raw_alone_is_enough_to_capture(tmp_path):
    # Past the capture-rights check: the next one is the missing token.
    r = run(setpriv_nobody("net_raw"), "--host-id", "1", "--log-type", "stderr",
            "--binding", "127.0.0.1:6379")
    assert r.returncode == 3, r.stderr
    assert "api-token flag required." in r.stderr
    assert RIGHTS_LINE not in r.stderr


def test_missing_log_directory_is_made_for_the_agents_user(nobody_dir):
    logdir = os.path.join(nobody_dir, "log", "agent")
    r = run(setpriv_nobody(), "--host-id", "4", "--api-token", "t", "--fetch-config=false",
            "--dry-run", "--api-uri", "http://127.0.0.1:9/api", "--log-type", "file",
            "--log-dir", logdir, "--lock-dir", os.path.join(nobody_dir, "lock"), "--run-dir",
            os.path.join(nobody_dir, "run"), "--binding", "127.0.0.1:6379", "--dump-file",
            empty_capture(nobody_dir))
    assert r.returncode == 0, r.stderr
    for d in (logdir, os.path.dirname(logdir)):
        st = os.stat(d)
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o750, NOBODY.pw_uid), d
    log = open(os.path.join(logdir, "de-ravaz-uziva_4.log")).read()
    assert "de-ravaz-uziva version 1.9.183" in log
    assert r.stderr == ""


def test_log_directory_that_cannot_be_made_is_one_line_on_stderr(tmp_path):
    # pytest's directories are root's alone: nobody may not make one inside.
    logdir = tmp_path / "log"
    os.chmod(tmp_path, 0o755)
    r = run(setpriv_nobody(), "--host-id", "4", "--api-token", "t", "--fetch-config=false",
            "--log-type", "file", "--log-dir", str(logdir), "--binding", "127.0.0.1:6379",
            "--dump-file", "/nonexistent.pcap")
    assert r.returncode == 1, r.stderr
    assert r.stderr.count("\n") == 1, r.stderr
    assert "[FATAL]" in r.stderr
    assert f"cannot create the log directory {logdir}: Permission denied" in r.stderr


def test_fatal_error_after_the_switch_to_the_log_file_reaches_stderr_too(tmp_path):
    r = run([], "--host-id", "5", "--api-token", "t", "--fetch-config=false", "--log-type",
            "file", "--log-dir", str(tmp_path), "--lock-dir", str(tmp_path / "lock"),
            "--binding", "")
    assert r.returncode == 1
    assert r.stderr.endswith("] binding flag required.\n"), r.stderr
    assert "[FATAL]" in r.stderr and r.stderr.count("\n") == 1, r.stderr
    log = open(tmp_path / "de-ravaz-uziva_5.log").read()
    assert log.endswith(r.stderr.split(" ", 2)[2]), log
