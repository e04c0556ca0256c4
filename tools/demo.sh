#!/usr/bin/env bash
# The main job: the agent watches a real Redis server under load.
#
# Starts a redis-server on 127.0.0.1, a local aggregator listener
# (tools/aggrlisten) and the fake API (tools/fakeapi), runs the agent live on
# lo while redis-benchmark loads the server, stops the agent, then shows what
# the agent reported: per verb and per digest, as the aggregator received
# them, beside the server's own counters, and the digests the API received.
# The load is mixed, as an application's: redis-benchmark over key ranges, a
# sorted set, a job queue with a blocking pop, slow KEYS, a big value and a
# few errors. Ends with the human report (de-ravaz-uziva-report), captured
# live on lo beside the agent for the same traffic.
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

echo "== $REPORT -binding 127.0.0.1:$port -device lo -interval 1s (live, until the traffic is over)"
"$REPORT" -binding "127.0.0.1:$port" -device lo -interval 1s >"$work/report.txt" \
  2>"$work/report.err" &
report=$!
pids+=("$report")
for _ in $(seq 200); do grep -q "capturing on" "$work/report.err" && break; sleep 0.05; done
sed 's/^/  /' "$work/report.err"
echo

# Traffic an application makes, from real clients: sessions and counters over
# a range of keys, a sorted-set leaderboard, a job queue whose worker waits
# in BLPOP, a 300 KiB value, and the mistakes that show in a report: KEYS
# over every key, INCR on a sorted set.
cli() { redis-cli -p "$port" "$@" >/dev/null; }
bench() { redis-benchmark -p "$port" -q "$@" 2>&1 | tr '\r' '\n' | grep 'requests per second' |
  sed 's/^/  /'; }
echo "== traffic against redis-server on 127.0.0.1:$port"
bench -n 100000 -c 20 -P 8 -r 100000 -t get,set,incr
bench -n 20000 -c 4 -r 1000 zadd leaderboard __rand_int__ player:__rand_int__ |
  sed 's/ZADD leaderboard __rand_int__ player:__rand_int__/ZADD leaderboard (players of a range)/'
# The worker waits for jobs; the producer pushes one every 0.7 s.
( for _ in 1 2 3 4; do cli blpop jobs 5; done ) &
worker=$!
for i in 1 2 3 4; do
  sleep 0.7
  cli rpush jobs "job:$i"
  cli zrevrange leaderboard 0 9 withscores
  cli keys 'key:*1'
  cli incr leaderboard || true
done
wait "$worker"
head -c 230000 /dev/urandom | base64 -w0 | redis-cli -p "$port" -x set blob:avatar:42 >/dev/null
cli get blob:avatar:42
cli get blob:avatar:42
cli mset user:1 alice user:2 bob
cli mget user:1 user:2
echo "  + a job queue (BLPOP), KEYS over every key, a 300 KiB value, INCR on a sorted set"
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
