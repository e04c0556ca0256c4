#!/usr/bin/env bash
# Records real Redis client traffic for tests and benchmarks.
#
#   tools/record_redis_capture.sh OUTDIR 'COMMAND'
#
# Starts a redis-server on 127.0.0.1 at a free port (its Unix socket in
# OUTDIR, so reading its counters is not captured), captures `tcp port PORT`
# on lo with tcpdump into OUTDIR/capture.pcap, runs COMMAND with $PORT set
# (for example: 'redis-benchmark -p $PORT -n 20000 -q'), then writes the
# server's INFO commandstats to OUTDIR/commandstats.txt (only what COMMAND
# caused: calls and rejected_calls per command) and stops everything.
# Prints the port. Needs root (capture on lo). IFACE=any captures on all
# devices instead, which tcpdump writes in the second Linux cooked format.
set -euo pipefail
out=$1
cmd=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sock="$out/redis.sock"
redis-server --port "$port" --bind 127.0.0.1 --unixsocket "$sock" --unixsocketperm 700 \
  --save '' --appendonly no --dir "$out" --daemonize no --logfile "$out/redis.log" &
rpid=$!
cleanup() {
  kill "$rpid" 2>/dev/null || true
  [ -n "${tpid:-}" ] && kill "$tpid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
# Forget our own readiness probe; the reset counts itself once (removed below).
redis-cli -s "$sock" config resetstat >/dev/null

tcpdump -i "${IFACE:-lo}" -s 0 -B 65536 -U -w "$out/capture.pcap" "tcp port $port" 2>"$out/tcpdump.log" &
tpid=$!
for _ in $(seq 200); do grep -q "listening on" "$out/tcpdump.log" 2>/dev/null && break; sleep 0.05; done

PORT=$port bash -c "$cmd" >"$out/command.log" 2>&1

# Let the last packets reach the capture before stopping it: libpcap hands
# over a partly filled ring block only after its 1 s time-out, and the
# packets of a block still open at the interrupt are lost.
sleep 1.3
kill -INT "$tpid"
wait "$tpid" 2>/dev/null || true
tpid=
redis-cli -s "$sock" info commandstats | tr -d '\r' |
  sed -e '/^cmdstat_config|resetstat:calls=1,/d' >"$out/commandstats.txt"
redis-cli -s "$sock" shutdown nosave >/dev/null 2>&1 || true
echo "$port"
