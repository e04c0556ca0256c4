#!/usr/bin/env bash
# The main job: the agent watches a real Redis server under load.
#
# Starts a redis-server on 127.0.0.1, a local aggregator listener
# (tools/aggrlisten) and the fake API (tools/fakeapi), runs the agent live on
# lo while redis-benchmark loads the server, stops the agent, then shows what
# the agent reported: per verb and per digest, as the aggregator received
# them, beside the server's own counters, and the digests the API received.
# Needs root (live capture). Work files stay in $DEMO_DIR (default: a fresh
# temporary directory).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/build/de-ravaz-uziva
work=${DEMO_DIR:-$(mktemp -d)}
mkdir -p "$work"
echo "== work files in $work"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sock=$work/redis.sock
redis-server --port "$port" --bind 127.0.0.1 --unixsocket "$sock" --unixsocketperm 700 \
  --save '' --appendonly no --dir "$work" --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
redis-cli -s "$sock" config resetstat >/dev/null

rm -f "$work"/api.port "$work"/aggr.port "$work"/api.jsonl "$work"/aggr.jsonl
python3 tools/fakeapi/fakeapi.py --log "$work/api.jsonl" --port-file "$work/api.port" &
pids+=($!)
python3 tools/aggrlisten/aggrlisten.py --udp 0 --port-file "$work/aggr.port" \
  --log "$work/aggr.jsonl" &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/api.port" ] && [ -f "$work/aggr.port" ] && break; sleep 0.1; done

args=(--host-id 17 --api-token demo-token --binding "127.0.0.1:$port" --capture-device lo
  --api-uri "http://127.0.0.1:$(cat "$work/api.port")/api"
  --aggr-uri "127.0.0.1:$(cat "$work/aggr.port")"
  --log-type stderr --lock-dir "$work/lock" --run-dir "$work/run")
echo "== $BIN ${args[*]}"
"$BIN" "${args[@]}" 2>"$work/agent.log" &
agent=$!
pids+=("$agent")
for _ in $(seq 200); do grep -q "\[lo\] Applying filter" "$work/agent.log" && break; sleep 0.05; done
grep -E "starting, binding|Applying filter" "$work/agent.log" | sed 's/^/  /'
echo

echo "== redis-benchmark against redis-server on 127.0.0.1:$port"
redis-benchmark -p "$port" -n 100000 -c 20 -P 8 -q -t get,set,incr,lpush,hset,zadd 2>&1 |
  tr '\r' '\n' | grep 'requests per second' | sed 's/^/  /'
redis-cli -p "$port" mset user:1 alice user:2 bob >/dev/null
redis-cli -p "$port" mget user:1 user:2 >/dev/null
redis-cli -p "$port" hgetall myhash >/dev/null
redis-cli -s "$sock" info commandstats | tr -d '\r' >"$work/commandstats.txt"
# Every counted command leaves with the next whole-second sample.
sleep 3
kill -TERM "$agent"
wait "$agent" || true
echo
echo "== the agent's last lines"
tail -3 "$work/agent.log" | sed 's/^/  /'
sleep 0.5
echo
python3 tools/demo_summary.py --aggr "$work/aggr.jsonl" --api "$work/api.jsonl" \
  --commandstats "$work/commandstats.txt"
