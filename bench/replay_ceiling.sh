#!/usr/bin/env bash
# The capture ceiling: replays a recorded capture onto lo at rising rates
# while the agent captures live, until the first step where the kernel drops
# packets or the agent's count of commands is not exact; prints each step and
# the last exact one (packets/s, commands/s). COPIES copies of the capture,
# each rewritten to its own loopback address (127.0.0.K, K = 1..COPIES), are
# sent by one tcpreplay each. An nft rule drops the replay in prerouting,
# before TCP, so nothing answers it. The agent reports to a local aggregator
# listener and the fake API. Needs root. AGENT_ARGS adds agent options
# (for example "--num-procs 4"); BIN names another agent binary.
#
#   bench/replay_ceiling.sh CAPTURE_DIR [START_PPS] [FACTOR] [COPIES] [SECONDS]
#
# CAPTURE_DIR is what tools/record_redis_capture.sh wrote (capture.pcap,
# endpoint.txt, commandstats.txt). Each step lasts about SECONDS (default 4).
# It ends at the first inexact step, or when the senders deliver less than
# 80% of the rate asked for (then the figure is a bound set by the senders).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/de-ravaz-uziva}
cap=$(cd "$1" && pwd)
pps=${2:-100000}
factor=${3:-1.5}
copies=${4:-4}
seconds=${5:-4}
port=$(cut -d: -f2 "$cap/endpoint.txt")
work=$(mktemp -d)
echo "work files in $work" >&2
table=twa_replay_$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  nft delete table inet "$table" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

nft add table inet "$table"
nft add chain inet "$table" pre '{ type filter hook prerouting priority -300; }'
nft add rule inet "$table" pre iif lo tcp dport "$port" drop
nft add rule inet "$table" pre iif lo tcp sport "$port" drop

# The copies, and what one pass of all of them carries.
binding=
for k in $(seq "$copies"); do
  tcprewrite --pnat=127.0.0.1/32:127.0.0.$k/32 --fixcsum -i "$cap/capture.pcap" -o "$work/c$k.pcap"
  binding=${binding:+$binding,}127.0.0.$k:$port
done
packets=$(tcpdump -r "$cap/capture.pcap" -nn 2>/dev/null | wc -l)
commands=$(awk -F'[=,]' '/^cmdstat_/ {n += $2} END {print n}' "$cap/commandstats.txt")
echo "capture: $packets packets, $commands commands; $copies copies" >&2

python3 "$ROOT/tools/fakeapi/fakeapi.py" --log "$work/api.jsonl" --port-file "$work/api.port" &
pids+=($!)
python3 "$ROOT/tools/aggrlisten/aggrlisten.py" --udp 0 --port-file "$work/aggr.port" \
  --log "$work/aggr.jsonl" &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/api.port" ] && [ -f "$work/aggr.port" ] && break; sleep 0.1; done

# Packets the kernel dropped from its per-processor input queues (lo's
# packets wait there before any capture socket sees them): the second column
# of /proc/net/softnet_stat, summed.
backlog_drops() {
  python3 -c 'import sys; print(sum(int(l.split()[1], 16) for l in open("/proc/net/softnet_stat")))'
}

# One step at $1 packets/s in all; prints "offered_pps dropped counted
# expected commands_per_s backlog_drops".
step() {
  local rate=$1 each loops agent
  each=$(awk -v r="$rate" -v c="$copies" 'BEGIN {printf "%d", r / c}')
  loops=$(awk -v r="$each" -v p="$packets" -v s="$seconds" 'BEGIN {l = int(r * s / p); print l < 1 ? 1 : l}')
  : >"$work/aggr.jsonl"
  # shellcheck disable=SC2086
  "$BIN" --host-id 17 --api-token bench --binding "$binding" --capture-device lo \
    --api-uri "http://127.0.0.1:$(cat "$work/api.port")/api" \
    --aggr-uri "127.0.0.1:$(cat "$work/aggr.port")" --log-type stderr \
    --lock-dir "$work/lock" --run-dir "$work/run" ${AGENT_ARGS:-} 2>"$work/agent.log" &
  agent=$!
  for _ in $(seq 200); do grep -qs "\[lo\] Applying filter" "$work/agent.log" && break; sleep 0.05; done
  local senders=() t0 t1 b0
  b0=$(backlog_drops)
  t0=$(date +%s.%N)
  for k in $(seq "$copies"); do
    tcpreplay -q -i lo --pps="$each" --loop="$loops" "$work/c$k.pcap" >"$work/replay$k.log" 2>&1 &
    senders+=($!)
  done
  wait "${senders[@]}"
  t1=$(date +%s.%N)
  local backlog=$(($(backlog_drops) - b0))
  sleep 3 # every counted command leaves with the next whole-second sample
  kill -TERM "$agent"
  wait "$agent" || true
  python3 - "$work/aggr.jsonl" "$t0" "$t1" "$((packets * loops * copies))" \
    "$((commands * loops * copies))" "$backlog" <<'PY'
import json, sys
path, t0, t1, sent, expected, backlog = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
dropped = counted = 0
for line in open(path):
    for p in json.loads(line)["points"]:
        if p["name"].endswith(".packets_dropped") and p["name"].startswith("agents.all.libpcap."):
            dropped = max(dropped, int(p["value"]))
        elif p["name"] == "host.totals.queries.tput":
            counted += int(p["value"])
print(f"{sent / (t1 - t0):.0f} {dropped} {counted} {expected} {expected / (t1 - t0):.0f} {backlog}")
PY
}

best=
echo "offered packets/s | capture drops | commands counted / sent | commands/s | input-queue drops"
while :; do
  read -r got dropped counted expected cps backlog < <(step "$pps")
  echo "$got | $dropped | $counted / $expected | $cps | $backlog"
  if [ "$backlog" != 0 ]; then
    echo "the kernel dropped $backlog replayed packets before any capture saw them: the method's limit"
  fi
  if [ "$dropped" != 0 ] || [ "$counted" != "$expected" ]; then break; fi
  best="$got packets/s, $cps commands/s"
  # The senders, not the capture, are the limit once they fall well short.
  if awk -v g="$got" -v r="$pps" 'BEGIN {exit !(g < 0.8 * r)}'; then
    echo "the senders reached only $got of $pps packets/s: the ceiling is theirs, not the agent's"
    break
  fi
  pps=$(awk -v r="$pps" -v f="$factor" 'BEGIN {printf "%d", r * f}')
done
echo "ceiling (last exact step, $(nproc) cores): ${best:-below the first step}"
