#!/usr/bin/env bash
# Live on lo: the agent captures while redis-benchmark loads a real
# redis-server; its counts per verb are set beside INFO commandstats and its
# capture drops are read from what it sent the aggregator. Then the server's
# throughput with the agent capturing and with `tcpdump -i lo -w /dev/null`
# capturing instead, in turns. The agent reports to a local aggregator
# listener and the fake API. Each round also runs the load with no capture,
# and prints for every run how long the load took, the CPU time (user +
# system, from /proc) the capturing process and the server spent meanwhile,
# and how often the server was preempted (its involuntary context switches).
# Needs root. BIN names another agent binary or a wrapper around it.
#
#   bench/live_lo.sh [PIPELINE] [REQUESTS] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/de-ravaz-uziva}
P=${1:-16}
N=${2:-1000000}
rounds=${3:-3}
work=$(mktemp -d)
echo "work files in $work" >&2
[ -n "${KEEP:-}" ] || REMOVE_WORK=1
. "$ROOT/tools/local_stack.sh"
start_local_stack
server=${pids[0]}

bench() { # prints requests per second of each test
  get_set_load "$P" "$N" | sed -E 's/^([A-Z]+): ([0-9.]+) requests.*/\1 \2/'
}

cpu() { # seconds of CPU process $1 has used
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"
}
preempted() { awk '/^nonvoluntary_ctxt_switches/ {print $2}' "/proc/$1/status"; }
# Runs bench with capturing process $1 running (none without a pid);
# prints its requests per second, then how long the load took, the CPU
# seconds of the capturer and of the server meanwhile and how often the
# server was preempted.
since() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; } # b - a
bench_cpu() {
  local c0=0 c1=0 s0 p0 t0 t1 out
  [ -z "${1:-}" ] || c0=$(cpu "$1")
  s0=$(cpu "$server")
  p0=$(preempted "$server")
  t0=$(date +%s.%N)
  out=$(bench | tr '\n' ' ')
  t1=$(date +%s.%N)
  [ -z "${1:-}" ] || c1=$(cpu "$1")
  echo "$out(in $(since "$t0" "$t1") s; cpu: capture $(since "$c0" "$c1") s," \
    "server $(since "$s0" "$(cpu "$server")") s;" \
    "server preempted $(($(preempted "$server") - p0)) times)"
}

stop_agent() {
  sleep 3 # every counted command leaves with the next whole-second sample
  kill -TERM "$agent"
  wait "$agent" || true
}

# 1. Exactness: one run from a reset counter, counts beside the server's.
redis-cli -s "$sock" config resetstat >/dev/null
start_agent
bench >/dev/null
redis-cli -s "$sock" info commandstats | tr -d '\r' >"$work/commandstats.txt"
stop_agent
echo "== redis-benchmark -P $P -n $N -c 50 -t get,set: the agent's counts and the server's"
python3 tools/demo_summary.py --aggr "$work/aggr.jsonl" --api "$work/api.jsonl" \
  --commandstats "$work/commandstats.txt" | sed -n '/verb/,/^$/p'
python3 - "$work/aggr.jsonl" <<'PY'
import json, sys
last = {}
for line in open(sys.argv[1]):
    for p in json.loads(line)["points"]:
        if p["name"].startswith("agents.all.libpcap.lo.packets_"):
            last[p["name"]] = max(last.get(p["name"], 0), p["value"])
for k in sorted(last):
    print(f"  {k} (largest value sent) {last[k]:.0f}")
PY

# 2. Throughput: the agent capturing against tcpdump capturing, in turns.
echo "== requests per second (agent | tcpdump -i lo -w /dev/null | no capture)"
for r in $(seq "$rounds"); do
  start_agent
  a=$(bench_cpu "$agent")
  stop_agent
  tcpdump -i lo -w /dev/null "tcp port $port" 2>/dev/null &
  td=$!
  sleep 1
  t=$(bench_cpu "$td")
  kill "$td"
  wait "$td" || true
  n=$(bench_cpu "")
  echo "  round $r: agent $a | tcpdump $t | none $n"
done
