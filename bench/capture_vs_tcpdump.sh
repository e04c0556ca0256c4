#!/usr/bin/env bash
# CPU of the capture side (query-dump) and of the whole agent in file mode
# against `tcpdump -r F -w /dev/null` on the same real capture, in paired runs
# (A B A B ...), sync, auto and async modes; then the per-stage split of
# query-dump's and the whole agent's time from a perf profile. Needs root to
# record the capture (redis-server, redis-benchmark, tcpdump); perf for the
# stages.
#
#   bench/capture_vs_tcpdump.sh [OUTDIR] [RUNS] [PIPELINE]
#
# OUTDIR (default build/bench-query-capture) keeps the capture: 1,000,002
# GET/SET commands from 50 connections, PIPELINE (default 1) to a packet;
# unpipelined, about 2 M packets and 200 MiB. An existing capture in OUTDIR
# is used as it is. Timing uses farm-bench when it is installed, else
# bench/pair_cpu.py; both print medians of the pairwise CPU ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:-$root/build/bench-query-capture}
runs=${2:-3}
pipeline=${3:-1}
qd=$root/build/tools/querydump/query-dump
agent=$root/build/de-ravaz-uziva
cap=$out/capture.pcap

if [ ! -f "$cap" ]; then
  "$root/tools/record_redis_capture.sh" "$out" \
    "redis-benchmark -h \$HOST -p \$PORT -n 500000 -c 50 -P $pipeline -t set,get -r 100000 -q" >/dev/null
fi
ep=$(cat "$out/endpoint.txt")
yard="tcpdump -r $cap -w /dev/null"

pair() { # label, command A
  echo "== $1"
  echo "   A = $2"
  echo "   B = $yard"
  if command -v farm-bench >/dev/null; then
    farm-bench -n "$runs" --timeout 900 --vs "$yard" -- $2 2>&1 |
      grep -E '^(A|B) cpu s|^A/B cpu' | sed 's/^/   /'
  else
    python3 "$here/pair_cpu.py" "$runs" "$2" "$yard" | sed 's/^/   /'
  fi
}

# Counts first: a fast reader that miscounts is worth nothing.
echo "== server's counts (INFO commandstats)"
grep -E '^cmdstat_(get|set):' "$out/commandstats.txt" | sed 's/^/   /'
for m in sync auto async; do
  echo "== query-dump -mode $m per verb"
  "$qd" -mode "$m" "$cap" "$ep" 2>/dev/null | sed -n '/^per verb:/,/^$/p' | grep -E ' (get|set) ' |
    sed 's/^/   /'
done

for m in sync auto async; do
  pair "capture side, $m mode" "$qd -mode $m $cap $ep"
done

if [ -x "$agent" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for m in sync auto async; do
    # Families, sampler and the aggregator sender (to a port nobody reads);
    # nothing goes to the API (a local port nobody serves).
    pair "whole agent, file mode, $m mode" "$agent --host-id 17 --api-token bench --dry-run \
--fetch-config=false --api-uri http://127.0.0.1:9/api --dump-file $cap --binding $ep --capture-mode $m --aggr-uri 127.0.0.1:9 \
--log-type stderr --lock-dir $work/lock --run-dir $work/run"
  done
fi

if command -v perf >/dev/null; then
  for m in sync auto async; do
    python3 "$here/perf_stages.py" "$qd" "$m" "$cap" "$ep"
    echo
    if [ -x "$agent" ]; then
      python3 "$here/perf_stages.py" --agent "$agent" "$m" "$cap" "$ep"
      echo
    fi
  done
fi
