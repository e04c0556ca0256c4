#!/usr/bin/env bash
# Memory of the agent live on lo while many clients churn: CONNS connections
# open at once, each replaced as it closes, GETs of DIGESTS distinct digests,
# for SECONDS seconds (bench/churn_load.py). Prints the agent's RSS every
# STEP seconds, its peak, and at the end its counts beside the server's and
# the digests the API received. Needs root.
#
#   bench/memory_churn.sh [CONNS] [DIGESTS] [SECONDS] [STEP]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/build/de-ravaz-uziva
conns=${1:-8000}
digests=${2:-20000}
seconds=${3:-600}
step=${4:-30}
ulimit -n "$(ulimit -Hn)" # a descriptor per client, in the server and the load
work=$(mktemp -d)
echo "work files in $work" >&2
[ -n "${KEEP:-}" ] || REMOVE_WORK=1
. "$ROOT/tools/local_stack.sh"
start_local_stack
redis-cli -s "$sock" config resetstat >/dev/null

start_agent
rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$agent/status"; }
echo "== $conns churning connections, $digests digests, ${seconds} s: the agent's RSS (MiB)"
echo "  at rest: $(rss)"
python3 bench/churn_load.py 127.0.0.1 "$port" "$conns" "$digests" "$seconds" >"$work/load.txt" &
load=$!
for t in $(seq "$step" "$step" "$seconds"); do
  sleep "$step"
  echo "  ${t} s: $(rss) (server's clients: $(redis-cli -s "$sock" info clients | tr -d '\r' | sed -n 's/^connected_clients://p'))"
done
wait "$load"
echo "  load: $(cat "$work/load.txt")"
echo "  peak: $(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$agent/status")"
redis-cli -s "$sock" info commandstats | tr -d '\r' >"$work/commandstats.txt"
sleep 3 # every counted command leaves with the next whole-second sample
kill -TERM "$agent"
wait "$agent" || true
python3 tools/demo_summary.py --aggr "$work/aggr.jsonl" --api "$work/api.jsonl" \
  --commandstats "$work/commandstats.txt" | sed -n '/verb/,/^$/p'
python3 - "$work/api.jsonl" <<'PY'
import json, sys
ids = set()
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["method"] == "PUT" and r["path"].endswith("/queries") and isinstance(r.get("json"), list):
        ids.update(q.get("id") or q.get("Id") for q in r["json"])
print(f"  digests the API received: {len(ids)}")
PY
grep -E "High distinct|digest level|dropped" "$work/agent.log" | sed 's/^/  /' | head -5 || true
