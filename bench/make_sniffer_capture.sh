#!/usr/bin/env bash
# Records the large capture bench_sniffer replays (not committed: a few
# million packets, some hundred MB). Needs root, redis-server, tcpdump.
#
#   bench/make_sniffer_capture.sh OUTDIR [REQUESTS]
#
# Writes OUTDIR/capture.pcap, OUTDIR/commandstats.txt and OUTDIR/port.
set -euo pipefail
out=$1
n=${2:-750000}
here=$(cd "$(dirname "$0")" && pwd)
port=$("$here/../tools/record_redis_capture.sh" "$out" \
  "redis-benchmark -p \$PORT -n $n -c 50 -t set,get -r 100000 -q")
echo "$port" >"$out/port"
echo "capture: $out/capture.pcap port $port"
