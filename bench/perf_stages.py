#!/usr/bin/env python3
"""Splits the CPU time of one query-dump run, or of one run of the whole agent
in file mode, into stages, in ns per command, from a perf profile.

    bench/perf_stages.py QUERY_DUMP MODE CAPTURE HOST:PORT
    bench/perf_stages.py --agent AGENT MODE CAPTURE HOST:PORT

Runs the program once unprofiled (its CPU time: user + system of the child)
and once under `perf record -g`, then puts every sample into a stage by its
innermost frame (kernel samples by the system call they serve) and shares
the unprofiled CPU time out by sample counts. The agent prints no counts, so
its commands are the server's: the sum of the calls in commandstats.txt
beside the capture (tools/record_redis_capture.sh writes it).
"""
import os
import re
import subprocess
import sys
import tempfile

# First match wins; tried on the innermost user frame, kernel frames decide
# only for the system call or fault they belong to.
KERNEL = [
    ("queue hops", r"futex|schedule|wake_up|try_to_wake|finish_task_switch"),
    ("capture read", r"ksys_read|vfs_read|filemap|copy_to_iter|page_cache"),
    ("allocation", r"page_fault|do_anonymous|clear_page|mmap|brk"),
]
USER = [
    ("capture read", r"^_IO_|fread|pcap_|pcap::|libpcap|NewPacket|nativeCallback|dispatchAll"),
    # Copying and letting go of shared events (the fan-out's copies, the
    # consumers' releases) are named after the library templates when inlined.
    ("queue hops", r"pthread_|lll_|futex|Chan<|Batch|sendEvent|SendBatch|queuePacket|WakeList"
                   r"|EventBatch|worker|RunFanOut|Select::|condition_variable"
                   r"|(uninitialized_copy|_Destroy_aux|_M_erase_at_end).*(shared_ptr|EventRef)<twa::redis::QueryEvent"),
    ("families", r"dbagent::|Families|SampleMetrics|Quantile|FamilyStats"),
    # Field reads of finished events by the families and the sampler.
    ("event reads (families, sampler)", r"RedisQueryEvent::"),
    ("sampler + digest tracking", r"queryagent::(?!RunFanOut)|SampleStats|Filter::Check|TrackSamplesDigests"
                                  r"|ratedetector|sketch::|vdso"),
    ("encoding + sending", r"telemetry::|Encode|sendto|aggr"),
    ("event pool", r"eventpool|PooledEvent|Slot::Dispose|Clear::operator|pushFree|recycle|takeSlot|_Sp_counted_deleter<twa::redis"),
    ("allocation", r"malloc|free|_int_|operator new|operator delete|cfree|tcache"),
    ("digest + identifier", r"Digest|Aggressive|QueryIdOf|md5|MD5|redisCmdType|_Hash_bytes|FindPlainCommand"
                            r"|LowerAscii|TrimSpace|Collapsible|basic_string<.*::(assign|push_back|append)"),
    ("RESP", r"getMsg|readInt|parseMessages|handleMessage|ReplyScanner|takesReply|OnRequest"
             r"|OnResponse|RedisPacket|oneCommand|sendFirst|sendEvents|sendUnanswered"
             r"|RedisConnectionState|memchr|RedactedCommandText|MayCarryCredentials|FlatCommand"
             r"|IsCredentialVerb|ScanCredentials|CredentialArgs|SplitInlineArgs"),
    ("reassembly + connection table", r"sniffer::|tcpConnection|TcpReader|_Hashtable<unsigned long"
                                      r"|place|absorb|makeRoom|dropReadable|u64lru"),
    ("consumer (counting families)", r"main::|_M_run|_Hashtable<unsigned long, std::pair<unsigned long const, \(anonymous"),
    ("copies", r"memmove|memcpy|memset|memcmp"),
    ("start-up (dynamic loader)", r"^_dl_|do_lookup_x|check_match"),
]


def cpu_and_output(cmd):
    """Runs cmd once: the CPU time of the child (user + system) and its output."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[0]} failed")
    return ru.ru_utime + ru.ru_stime, out


def query_dump_commands(out):
    verbs = out.split("per verb:", 1)[1]
    n = 0
    for line in verbs.splitlines():
        m = re.match(r"\s+(\S+)\s+(\d+)$", line)
        if m:
            n += int(m.group(2))
        elif line.strip() and n:
            break
    return n


def stage_of(frames):
    kern = [f for f in frames if f[1] == "k"]
    for name, rx in KERNEL:
        if any(re.search(rx, f[0]) for f in kern):
            return name
    user = [f for f in frames if f[1] == "u"]
    if not user:
        return "other kernel"
    leaf = user[0][0]
    for name, rx in USER:
        if re.search(rx, leaf):
            return name
    return "other"


def agent_run(agent, mode, cap, ep, work):
    """The whole agent's command line in file mode, and the server's count."""
    cmd = [agent, "--host-id", "17", "--api-token", "bench", "--dry-run", "--fetch-config=false",
           "--api-uri", "http://127.0.0.1:9/api", "--dump-file", cap, "--binding", ep,
           "--capture-mode", mode, "--aggr-uri", "127.0.0.1:9", "--log-type", "stderr",
           "--lock-dir", os.path.join(work, "lock"), "--run-dir", os.path.join(work, "run")]
    stats = os.path.join(os.path.dirname(cap), "commandstats.txt")
    n = sum(int(m.group(1)) for m in re.finditer(r"^cmdstat_\S+:calls=(\d+)", open(stats).read(), re.M))
    return cmd, n


def main():
    args = sys.argv[1:]
    agent = args[0] == "--agent"
    if agent:
        args = args[1:]
    prog, mode, cap, ep = args[:4]
    with tempfile.TemporaryDirectory() as d:
        if agent:
            cmd, commands = agent_run(prog, mode, cap, ep, d)
            cpu, _ = cpu_and_output(cmd)
        else:
            cmd = [prog, "-mode", mode, cap, ep]
            cpu, out = cpu_and_output(cmd)
            commands = query_dump_commands(out)
        data = os.path.join(d, "perf.data")
        subprocess.run(["perf", "record", "-q", "-g", "-F", "4000", "-o", data, "--"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"],
                                capture_output=True, text=True, check=True).stdout
    counts = {}
    others = {}
    total = 0
    for sample in script.split("\n\n"):
        frames = []
        for line in sample.strip().splitlines():
            m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
            if not m:
                continue
            sym, dso = m.group(1), m.group(2)
            if sym == "[unknown]":
                sym = dso
            frames.append((sym, "k" if "kernel" in dso or dso.startswith("[") else "u"))
        if not frames:
            continue
        s = stage_of(frames)
        counts[s] = counts.get(s, 0) + 1
        if s == "other":
            others[frames[0][0]] = others.get(frames[0][0], 0) + 1
        total += 1
    name = "whole agent, --capture-mode" if agent else "query-dump -mode"
    print(f"{name} {mode}: {commands} commands, {cpu:.3f} s CPU, "
          f"{1e9 * cpu / commands:.0f} ns/command, {total} samples")
    print("| stage | share | ns/command |")
    print("|---|---|---|")
    for s, c in sorted(counts.items(), key=lambda kv: -kv[1]):
        print(f"| {s} | {100 * c / total:.1f}% | {1e9 * cpu * c / total / commands:.0f} |")
    if os.environ.get("STAGES_OTHER"):
        for sym, c in sorted(others.items(), key=lambda kv: -kv[1])[:20]:
            print(f"  other: {100 * c / total:.1f}% {sym}")


main()
