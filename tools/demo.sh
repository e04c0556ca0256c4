#!/usr/bin/env bash
# The main job: the agent watches a real Redis server under load.
#
# Starts a redis-server on 127.0.0.1, a local aggregator listener
# (tools/aggrlisten) and the fake API (tools/fakeapi), runs the agent live on
# lo while redis-benchmark loads the server, stops the agent, then shows what
# the agent reported: per verb and per digest, as the aggregator received
# them, beside the server's own counters, and the digests the API received.
# Ends with the human report (de-ravaz-uziva-report), captured live on lo
# beside the agent for the same traffic.
# Needs root (live capture). Work files stay in $DEMO_DIR (default: a fresh
# temporary directory).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/build/de-ravaz-uziva
REPORT=$ROOT/build/de-ravaz-uziva-report
work=${DEMO_DIR:-$(mktemp -d)}
mkdir -p "$work"
echo "== work files in $work"

. "$ROOT/tools/local_stack.sh"
start_local_stack
redis-cli -s "$sock" config resetstat >/dev/null

API_TOKEN=demo-token start_agent
echo "== $BIN ${agent_args[*]}"
grep -E "starting, binding|Applying filter" "$work/agent.log" | sed 's/^/  /'
echo

echo "== $REPORT -binding 127.0.0.1:$port -device lo (live, until the traffic is over)"
"$REPORT" -binding "127.0.0.1:$port" -device lo >"$work/report.txt" 2>"$work/report.err" &
report=$!
pids+=("$report")
for _ in $(seq 200); do grep -q "capturing on" "$work/report.err" && break; sleep 0.05; done
sed 's/^/  /' "$work/report.err"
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
# The report reads what the kernel still holds, then prints.
kill -INT "$report"
wait "$report" || true
echo
echo "== the agent's last lines"
tail -3 "$work/agent.log" | sed 's/^/  /'
sleep 0.5
echo
python3 tools/demo_summary.py --aggr "$work/aggr.jsonl" --api "$work/api.jsonl" \
  --commandstats "$work/commandstats.txt"
echo
echo "== the human report of the same traffic ($work/report.txt)"
cat "$work/report.txt"
