#!/usr/bin/env bash
# Where the agent's CPU goes while it captures one pipelined load live on lo:
# for each of its threads, the voluntary and involuntary context switches and
# the CPU ticks (user + system, 1/CLK_TCK s) it took during the load, from
# /proc before and after, then the totals. Threads are listed by id, in the
# order they were started. Needs root. BIN names another agent binary or a
# wrapper around it (to add options).
#
#   bench/live_threads.sh [PIPELINE] [REQUESTS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/de-ravaz-uziva}
P=${1:-16}
N=${2:-1000000}
work=$(mktemp -d)
REMOVE_WORK=1
. "$ROOT/tools/local_stack.sh"
start_local_stack
start_agent

snap() { # tid, voluntary and involuntary switches, CPU ticks of each thread
  for t in /proc/"$agent"/task/*; do
    echo "$(basename "$t") $(awk '/^voluntary/ {v = $2} /^nonvoluntary/ {n = $2} END {print v, n}' "$t/status") $(awk '{print $14 + $15}' "$t/stat")"
  done 2>/dev/null | sort -n
}
snap >"$work/before"
get_set_load "$P" "$N"
snap >"$work/after"
kill -TERM "$agent"
wait "$agent" || true
join "$work/before" "$work/after" | awk '
  {v = $5 - $2; n = $6 - $3; c = $7 - $4; V += v; N += n; C += c
   if (v + n + c > 0) printf "  thread %s: %d voluntary, %d involuntary switches, %d ticks\n", $1, v, n, c}
  END {printf "  all threads: %d voluntary, %d involuntary switches, %d ticks\n", V, N, C}'
