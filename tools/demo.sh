#!/usr/bin/env bash
# The main job, as far as the agent goes today: start the agent the way a user
# would, then watch a real Redis server under load — capture its client
# traffic, and run the capture side (sniffer, reassembly, RESP, digests) over
# it, next to the server's own counters. Needs root (capture on lo).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/de-ravaz-uziva

echo "== $BIN --version"
"$BIN" --version
"$BIN" --build-version
echo
echo "== $BIN --help (first lines)"
"$BIN" --help 2>&1 | head -25 || true
echo
echo "== start-up with --host-id 17 --binding 127.0.0.1:6379"
"$BIN" --host-id 17 --binding 127.0.0.1:6379 2>&1 || true
echo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== redis-benchmark against a real redis-server, captured on lo"
port=$(tools/record_redis_capture.sh "$work" \
  'redis-benchmark -p $PORT -n 50000 -c 20 -P 8 -q -t get,set,incr,lpush,hset,zadd')
cat "$work/command.log" | tr '\r' '\n' | grep -v '^$' | tail -6
echo
echo "== what the agent sees in that capture (query-dump)"
build/tools/querydump/query-dump "$work/capture.pcap" "127.0.0.1:$port" 2>/dev/null
echo
echo "== the server's own counters (calls per command)"
grep '^cmdstat_' "$work/commandstats.txt" | sed -e 's/^cmdstat_/  /' -e 's/,usec=.*rejected_calls=/ rejected=/' -e 's/,failed_calls=.*//'
