"""The Debian package as a user gets it: built from the tested build tree,
checked by lintian, installed into a root of the test's own (an overlay of
this machine's root in a private mount namespace, so that the host is never
written), its unit verified, its unit's command run as the package's user
with exactly the unit's capabilities against a real Redis under load in a
network namespace, and removed and purged without leftovers."""
import configparser
import gzip
import json
import os
import re
import shlex
import signal
import stat
import subprocess

import pytest

from conftest import BIN, PY, ROOT, RedisServer, in_netns, stop, table_verbs, wait_for

PKG = "de-ravaz-uziva"
USER = "de-ravaz-uziva"
UNIT = "/lib/systemd/system/de-ravaz-uziva.service"
CONF = "/etc/tarnwell/de-ravaz-uziva.conf"
FILES = {
    CONF,
    UNIT,
    "/usr/sbin/de-ravaz-uziva",
    "/usr/bin/de-ravaz-uziva-report",
    "/usr/lib/sysusers.d/de-ravaz-uziva.conf",
    "/usr/share/man/man8/de-ravaz-uziva.8.gz",
    "/usr/share/man/man1/de-ravaz-uziva-report.1.gz",
    "/usr/share/doc/de-ravaz-uziva/copyright",
    "/usr/share/doc/de-ravaz-uziva/changelog.gz",
}
# What may differ from the host once the package is purged: dpkg's own
# records and log, man-db's cache of pages read here, and the system user
# (Debian policy keeps it).
KEPT = re.compile(r"^(var/lib/dpkg/.*|var/log/dpkg\.log|var/cache/debconf/.*|var/cache/man/.*"
                  r"|etc/(passwd|group|shadow|gshadow)-?)$")


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    build = os.path.dirname(os.path.abspath(BIN))
    if not os.path.exists(os.path.join(build, "build.ninja")):
        pytest.skip("the agent under test is not in a build tree to package")
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run([os.path.join(ROOT, "packaging", "build_deb.sh"), str(out), build],
                       capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


class Root:
    """An overlay of / whose changes land in a tmpfs, in a mount namespace
    held by one sleeping process; commands run in it through chroot."""

    # Directories on file systems of their own: overlaid too (or, for /tmp,
    # where the package lies, shown read-only).
    OWN = ("/usr", "/etc", "/var")
    SETUP = r"""set -e
d=$1
shift
mount -t tmpfs -o mode=0755 twa-layers "$d/layers"
layer() { # directory, its layers' name
  mkdir "$d/layers/upper$2" "$d/layers/work$2"
  mount -t overlay twa-root -o "lowerdir=$1,upperdir=$d/layers/upper$2,workdir=$d/layers/work$2" \
    "$d/root$1"
}
layer / ""
for m in "$@"; do
  if [ "$m" = /tmp ]; then mount --bind -o ro /tmp "$d/root/tmp"; else layer "$m" "${m#/}"; fi
done
mount -t proc proc "$d/root/proc"
mount --rbind /dev "$d/root/dev"
mount -t tmpfs -o mode=0755 run "$d/root/run"
echo ready
exec sleep infinity
"""

    def __init__(self, d):
        self.dir = str(d)
        self.path = os.path.join(self.dir, "root")
        os.makedirs(self.path)
        os.makedirs(os.path.join(self.dir, "layers"))
        self.own = [m for m in (*self.OWN, "/tmp") if os.path.ismount(m)]
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", self.SETUP, "sh",
             self.dir, *self.own], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline()
        assert line == "ready\n", self.holder.stderr.read()

    def host(self, path):
        """Where a path of the root is seen from this process."""
        return f"/proc/{self.holder.pid}/root{self.path}{path}"

    def uppers(self):
        """(where / or a directory of its own keeps its changes, that directory)"""
        base = f"/proc/{self.holder.pid}/root{self.dir}/layers/upper"
        return [(base + m.lstrip("/"), m) for m in ("", *(m for m in self.own if m != "/tmp"))]

    def argv(self, *cmd, netns=None):
        # sysfs shows the devices of the namespace that mounts it: mounted
        # afresh, in a copy of the root's mount namespace, for each command.
        inner = 'mount -t sysfs sysfs "$0/sys" && cd "$0" && exec chroot "$0" "$@"'
        # The holder's root and directory too: entering a mount namespace
        # alone would start from that namespace's root, which is not ours
        # when the suite itself runs in a chroot.
        return [*in_netns(netns), "nsenter", "-t", str(self.holder.pid), "--mount", "--root",
                "--wd", "--", "unshare", "--mount", "--propagation", "private", "sh", "-c", inner,
                self.path, *cmd]

    def run(self, *cmd, check=True, netns=None, timeout=120):
        r = subprocess.run(self.argv(*cmd, netns=netns), capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        if check:
            assert r.returncode == 0, (cmd, r.stdout, r.stderr)
        return r

    def changes(self):
        """Paths (relative to /) the root holds differently from the host."""
        out = []
        for upper, mount in self.uppers():
            for top, dirs, files in os.walk(upper):
                for n in dirs + files:
                    p = os.path.join(top, n)
                    host = mount + "/" + os.path.relpath(p, upper)
                    if self.changed(p, host):
                        out.append(host.lstrip("/"))
        return sorted(out)

    @staticmethod
    def changed(p, host):
        st = os.lstat(p)
        if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
            return True  # removed from the host's tree
        if stat.S_ISDIR(st.st_mode):
            return not os.path.isdir(host) or os.path.islink(host)
        if stat.S_ISLNK(st.st_mode):
            return not os.path.islink(host) or os.readlink(host) != os.readlink(p)
        return not same_file(p, host)

    def close(self):
        stop(self.holder, signal.SIGKILL)


def same_file(a, b):
    try:
        sa, sb = os.lstat(a), os.lstat(b)
        if (sa.st_mode, sa.st_uid, sa.st_gid, sa.st_size) != (sb.st_mode, sb.st_uid, sb.st_gid,
                                                                sb.st_size):
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except OSError:
        return False


@pytest.fixture(scope="module")
def root(tmp_path_factory, deb):
    r = Root(tmp_path_factory.mktemp("root"))
    before = r.changes()
    assert r.run("dpkg-query", "-W", PKG, check=False).returncode != 0, "already installed"
    assert os.path.exists(r.host(deb)), "the package is not visible in the root"
    r.run("dpkg", "-i", deb)
    r.before = before
    yield r
    r.close()


def test_lintian_reports_no_error(deb):
    r = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                        deb[:-len(".deb")] + ".changes"], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    # Left on purpose, each explained with the package: no init.d script,
    # and the normal build's flags have no _FORTIFY_SOURCE.
    tags = {l.split(": ")[2].split()[0] for l in r.stdout.splitlines() if l.startswith("I: ")}
    assert tags <= {"hardening-no-fortify-functions",
                    "package-supports-alternative-init-but-no-init.d-script"}, r.stdout


def test_installed_files_user_and_conffile(root):
    listed = root.run("dpkg", "-L", PKG).stdout.split()
    files = {p for p in listed if not os.path.isdir(root.host(p))}
    assert files == FILES
    assert CONF in root.run("dpkg-query", "-W", "-f=${Conffiles}", PKG).stdout
    user = root.run("getent", "passwd", USER).stdout.strip().split(":")
    assert int(user[2]) < 1000 and user[6] in ("/usr/sbin/nologin", "/sbin/nologin"), user
    assert json.load(open(root.host(CONF)))["prometheus-listen"] == "127.0.0.1:9851"
    # The agent is the package's own, and says which version it is.
    version = root.run("/usr/sbin/de-ravaz-uziva", "--version").stdout
    assert version == "de-ravaz-uziva version %s\n" % root.run(
        "dpkg-query", "-W", "-f=${Version}", PKG).stdout


def unit_service():
    p = configparser.ConfigParser(strict=False, interpolation=None)
    p.optionxform = str
    return p


def read_unit(root):
    p = unit_service()
    p.read(root.host(UNIT))
    return p["Service"]


def test_unit_verifies_and_its_exposure_is_low(root):
    r = root.run("systemd-analyze", "verify", UNIT, check=False)
    assert (r.returncode, r.stdout + r.stderr) == (0, ""), r.stdout + r.stderr
    r = root.run("systemd-analyze", "security", "--offline=true", UNIT, check=False)
    m = re.search(r"Overall exposure level for de-ravaz-uziva\.service: ([0-9.]+) (\w+)", r.stdout)
    assert m, r.stdout + r.stderr
    print("systemd-analyze security:", m.group(1), m.group(2))
    assert float(m.group(1)) <= 2.5, r.stdout
    svc = read_unit(root)
    assert svc["Restart"] == "always"  # an exit with status 0 is the agent's own restart
    assert svc["AmbientCapabilities"] == svc["CapabilityBoundingSet"] == "CAP_NET_RAW"
    for key, want in (("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                      ("ProtectHome", "yes"), ("PrivateTmp", "yes"), ("User", USER)):
        assert svc[key] == want, key
    conf = json.load(open(root.host(CONF)))
    assert conf["lock-dir"] == conf["run-dir"] == "/run/" + svc["RuntimeDirectory"]
    assert conf["log-dir"] == "/var/log/" + svc["LogsDirectory"]


def test_man_pages_render_cleanly_and_list_every_option(root):
    for page in ("/usr/share/man/man8/de-ravaz-uziva.8.gz",
                 "/usr/share/man/man1/de-ravaz-uziva-report.1.gz"):
        text = gzip.decompress(open(root.host(page), "rb").read()).decode()
        r = subprocess.run(["groff", "-ww", "-man", "-Tutf8"], input=text, capture_output=True,
                           text=True)
        assert (r.returncode, r.stderr) == (0, ""), (page, r.stderr)
        r = root.run("man", "--warnings=w", "-l", page)
        assert r.stderr == "", (page, r.stderr)
        rendered = root.run("env", "MANWIDTH=200", "man", "-l", page).stdout
        for section in ("SYNOPSIS", "OPTIONS", "FILES" if "8" in page else "EXAMPLES",
                        "EXIT STATUS", "SIGNALS", "EXAMPLES"):
            assert "\n" + section + "\n" in rendered, (page, section)
    options = json.loads(root.run("/usr/sbin/de-ravaz-uziva", "--config-file=",
                                  "--help-json").stdout)["options"]
    page = root.run("env", "MANWIDTH=200", "man", "-l",
                    "/usr/share/man/man8/de-ravaz-uziva.8.gz").stdout
    missing = [o["name"] for o in options if o["name"] != "h" and
               not re.search(r"^ +--%s(=|\[| |$)" % re.escape(o["name"]), page, re.M)]
    assert missing == []


def caps_arg(value):
    """CAP_NET_RAW CAP_X -> +net_raw,+x"""
    return ",".join("+" + c[len("CAP_"):].lower() for c in value.split())


@pytest.fixture
def namespaces():
    tag = f"{os.getpid() % 100000}"
    server, client = f"twa-pa{tag}", f"twa-pc{tag}"
    made = []

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)
    try:
        for ns in (server, client):
            ip("netns", "add", ns)
            made.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", server, "link", "add", "pkg0", "type", "veth", "peer", "name", "pkg1", "netns",
           client)
        ip("-n", server, "addr", "add", "10.203.1.1/24", "dev", "pkg0")
        ip("-n", client, "addr", "add", "10.203.1.2/24", "dev", "pkg1")
        ip("-n", server, "link", "set", "pkg0", "up")
        ip("-n", client, "link", "set", "pkg1", "up")
        yield server, client
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


# The shipped configuration's Prometheus endpoint, as seen from inside the
# agent's network namespace.
ENDPOINT = "http://127.0.0.1:9851/metrics"
SAMPLE = re.compile(r"^de_ravaz_uziva_(\w+)\{([^}]*)\} (\S+)$", re.M)


def scrape(netns):
    r = subprocess.run([*in_netns(netns), PY, "-c",
                        "import sys, urllib.request; sys.stdout.write(urllib.request.urlopen("
                        f"{ENDPOINT!r}, timeout=10).read().decode())"],
                       capture_output=True, text=True, timeout=30)
    return r.stdout if r.returncode == 0 else ""


def samples(body, family):
    """One family's samples as (labels, value), the labels as a dict."""
    out = []
    for name, labels, value in SAMPLE.findall(body):
        if name == family:
            out.append((dict(re.findall(r'(\w+)="([^"]*)"', labels)), float(value)))
    return out


def verb_sums(body):
    out = {}
    for labels, v in samples(body, "commands_total"):
        out[labels["command"]] = out.get(labels["command"], 0) + int(v)
    return out


def test_unit_command_as_the_packages_user_counts_what_redis_ran(root, tmp_path, namespaces):
    server_ns, client_ns = namespaces
    svc = read_unit(root)
    # What systemd makes before it starts the unit.
    for key, base in (("RuntimeDirectory", "/run/"), ("LogsDirectory", "/var/log/"),
                      ("StateDirectory", "/var/lib/")):
        root.run("install", "-d", "-o", svc["User"], "-g", svc["Group"], "-m",
                 svc[key + "Mode"], base + svc[key])
    srv = RedisServer(tmp_path, netns=server_ns, bind="10.203.1.1")
    caps = caps_arg(svc["AmbientCapabilities"])
    assert svc["NoNewPrivileges"] == "yes"
    cmd = ["setpriv", "--reuid", svc["User"], "--regid", svc["Group"], "--init-groups",
           "--inh-caps", caps, "--ambient-caps", caps,
           "--bounding-set", "-all," + caps_arg(svc["CapabilityBoundingSet"]), "--no-new-privs",
           *shlex.split(svc["ExecStart"]),
           # The Redis server this test watches.
           "--binding", f"10.203.1.1:{srv.port}"]
    errpath = tmp_path / "agent.err"
    agent = subprocess.Popen(root.argv(*cmd, netns=server_ns), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=open(errpath, "w"))
    err = lambda: open(errpath, errors="replace").read()
    try:
        def capturing():
            assert agent.poll() is None, err()
            return ("[pkg0] Applying filter" in err() and "[lo] Applying filter" in err()
                    and f"serving Prometheus metrics at {ENDPOINT}" in err())
        wait_for(capturing, 30, "the agent to capture on pkg0")
        # The shipped configuration sends nothing anywhere.
        assert "sending nothing, standalone" in err(), err()
        status = open(f"/proc/{agent.pid}/status").read()
        uid = int(root.run("id", "-u", svc["User"]).stdout)
        assert re.search(r"^Uid:\t%d\t%d\t%d\t%d$" % ((uid,) * 4), status, re.M), status
        raw = 1 << 13
        for field in ("CapEff", "CapPrm", "CapAmb", "CapBnd"):
            assert int(re.search(r"^%s:\t(\w+)$" % field, status, re.M).group(1), 16) == raw, field
        assert re.search(r"^NoNewPrivs:\t1$", status, re.M)

        srv.bench("-n", "4000", "-c", "8", "-t", "get,set,incr,lpush", host="10.203.1.1",
                  netns=client_ns)
        srv.bench("-n", "4000", "-c", "4", "-P", "16", "-t", "get,set", host="10.203.1.1",
                  netns=client_ns)
        want = {v: n for v, n in srv.counts().items() if v in table_verbs()}
        assert sum(want.values()) >= 16000, want
        try:
            wait_for(lambda: verb_sums(scrape(server_ns)) == want, 30, "the agent's counts",
                     step=0.5)
        except AssertionError:
            pass
        body = scrape(server_ns)
        assert verb_sums(body) == want, body + err()
        assert {l["server"] for l, _ in samples(body, "commands_total")} == \
            {f"10.203.1.1:{srv.port}"}
        dropped = dict((l["device"], v) for l, v in samples(body, "packets_dropped_total"))
        assert dropped["pkg0"] == 0, dropped
        agent.send_signal(signal.SIGTERM)
        assert agent.wait(timeout=20) == 0, err()
        assert " exiting on " in err(), err()
    finally:
        stop(agent, signal.SIGKILL)
        srv.stop()


def test_remove_keeps_the_configuration_and_purge_leaves_nothing(root):
    # As if the unit had run: its log and state directories hold files.
    for d in ("/var/log/de-ravaz-uziva", "/var/lib/de-ravaz-uziva"):
        root.run("install", "-d", "-o", USER, "-m", "0750", d)
        root.run("sh", "-c", f"echo x > {d}/left.txt")
    root.run("dpkg", "-r", PKG)
    assert root.run("dpkg-query", "-W", "-f=${db:Status-Status}", PKG).stdout == "config-files"
    for path in FILES - {CONF}:
        assert not os.path.lexists(root.host(path)), path
    assert os.path.exists(root.host(CONF))
    assert os.path.exists(root.host("/var/log/de-ravaz-uziva/left.txt"))
    root.run("dpkg", "-P", PKG)
    assert root.run("dpkg-query", "-W", PKG, check=False).returncode != 0
    for path in ("/etc/tarnwell", "/var/log/de-ravaz-uziva", "/var/lib/de-ravaz-uziva"):
        assert not os.path.lexists(root.host(path)), path
    assert root.run("getent", "passwd", USER).stdout.startswith(USER + ":")
    changed = [p for p in root.changes() if p not in root.before]
    print("changed by the install and purge:", changed)
    assert [p for p in changed if not KEPT.match(p)] == []
