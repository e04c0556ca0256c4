#!/usr/bin/env python3
"""What the agent reported, summed up for people.

Reads the aggregator listener's log (tools/aggrlisten, one JSON line per
datagram) and the fake API's log (tools/fakeapi), optionally the server's own
INFO commandstats, and prints per verb and per digest: calls, total time,
mean time and p99 as the aggregator received them (the agent sends one p99
per second and family; the table shows the worst second), then the digests
the API received.

  demo_summary.py --aggr aggr.jsonl --api api.jsonl [--commandstats FILE]
"""
import argparse
import collections
import json
import re


def load_points(path):
    pts = []
    for line in open(path):
        if line.strip():
            pts.extend(json.loads(line)["points"])
    return pts


def load_digests(path):
    """query id (16 hex digits) -> digest text, from every PUT /queries."""
    out = {}
    try:
        lines = open(path).readlines()
    except FileNotFoundError:
        return out
    for line in lines:
        r = json.loads(line)
        if r["method"] != "PUT" or not r["path"].endswith("/queries"):
            continue
        body = r.get("json") or []
        for q in body if isinstance(body, list) else []:
            qid = q.get("id") or q.get("Id")
            digest = q.get("digest") or q.get("Digest")
            if qid is not None:
                out["%016x" % int(qid)] = digest
    return out


def families(points, prefix):
    """family -> {"calls", "time_us", "p99_us"} for names prefix + family + .metric"""
    fam = collections.defaultdict(lambda: {"calls": 0.0, "time_us": 0.0, "p99_us": None})
    for p in points:
        name = p["name"]
        if not name.startswith(prefix):
            continue
        family, _, metric = name[len(prefix):].rpartition(".")
        if metric == "tput":
            fam[family]["calls"] += p["value"]
        elif metric == "time_us":
            fam[family]["time_us"] += p["value"]
        elif metric == "p99_latency_us":
            fam[family]["p99_us"] = max(fam[family]["p99_us"] or 0, p["value"])
    return fam


def server_calls(path):
    calls = collections.Counter()
    for line in open(path):
        m = re.match(r"cmdstat_([^:|]+)(\|[^:]*)?:calls=(\d+),.*rejected_calls=(\d+)", line)
        if m and not line.startswith("cmdstat_config|resetstat:calls=1,"):
            calls[m.group(1)] += int(m.group(3)) + int(m.group(4))
    return calls


def table(title, rows, name_width, extra=None):
    print(title)
    head = f"  {'':<{name_width}} {'calls':>10} {'total ms':>12} {'mean us':>10} {'p99 us*':>10}"
    if extra:
        head += f" {extra[0]:>14}"
    print(head)
    for name, f in rows:
        calls = int(f["calls"])
        mean = f["time_us"] / calls if calls else 0
        p99 = "-" if f["p99_us"] is None else f"{f['p99_us']:.0f}"
        line = (f"  {name:<{name_width}} {calls:>10} {f['time_us'] / 1000:>12.1f} {mean:>10.1f}"
                f" {p99:>10}")
        if extra:
            line += f" {extra[1](name):>14}"
        print(line)
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--aggr", required=True)
    ap.add_argument("--api", required=True)
    ap.add_argument("--commandstats")
    ap.add_argument("--top", type=int, default=15)
    a = ap.parse_args()

    points = load_points(a.aggr)
    digests = load_digests(a.api)
    verbs = families(points, "host.verbs.")
    queries = families(points, "host.queries.q.")
    extra = None
    if a.commandstats:
        calls = server_calls(a.commandstats)
        extra = ("server calls", lambda v: calls.get(v, 0))
    rows = sorted(verbs.items(), key=lambda kv: -kv[1]["calls"])
    table("Per verb, as the aggregator received them:", rows, 12, extra)

    rows = sorted(queries.items(), key=lambda kv: -kv[1]["calls"])[:a.top]
    named = [(f"{digests.get(qid, '(digest not announced)')}  [{qid}]", f) for qid, f in rows]
    width = max([len(n) for n, _ in named] + [10])
    table(f"Per digest (top {len(named)} of {len(queries)} by calls):", named, width)

    total = families(points, "host.totals.")["queries"]
    print(f"All queries: {int(total['calls'])} calls, {total['time_us'] / 1000:.1f} ms in total")
    print("* p99: the agent sends one 99th percentile per family and second; shown is the worst"
          " second ('-': no percentile was sent)")
    print()
    print(f"Digests the API received (PUT /queries): {len(digests)}")
    for qid, text in sorted(digests.items(), key=lambda kv: kv[1] or ""):
        print(f"  {qid}  {text}")


if __name__ == "__main__":
    main()
