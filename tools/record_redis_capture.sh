#!/usr/bin/env bash
# Records real Redis client traffic for tests and benchmarks.
#
#   tools/record_redis_capture.sh OUTDIR 'COMMAND'
#
# Starts a redis-server at a free port (its Unix socket in OUTDIR, so reading
# its counters is not captured), captures `tcp port PORT` with tcpdump into
# OUTDIR/capture.pcap, runs COMMAND with $HOST and $PORT set (for example:
# 'redis-benchmark -h $HOST -p $PORT -n 20000 -q'), then writes the server's
# INFO commandstats to OUTDIR/commandstats.txt (only what COMMAND caused:
# calls and rejected_calls per command) and stops everything. Prints the
# port; OUTDIR/endpoint.txt holds HOST:PORT. Needs root. IFACE=any captures
# on all devices instead, which tcpdump writes in the second Linux cooked
# format.
#
# By default everything runs on lo (HOST 127.0.0.1). With REC_NETNS=1 the
# server and the client live in two network namespaces of their own, joined
# by a veth pair with an MTU of ${REC_MTU:-1500} and segmentation and receive
# offloads off, so the capture sees the segments a real network carries; the
# namespaces are removed at the end.
set -euo pipefail
out=$1
cmd=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)

srv=()   # prefix that runs a command where the server lives
cli=()   # and where the client lives
extra=() # server options
iface=${IFACE:-lo}
host=127.0.0.1
nsS= nsC=
cleanup() {
  kill "${rpid:-}" 2>/dev/null || true
  [ -n "${tpid:-}" ] && kill "$tpid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$nsS" ] && ip netns del "$nsS" 2>/dev/null || true
  [ -n "$nsC" ] && ip netns del "$nsC" 2>/dev/null || true
}
trap cleanup EXIT

if [ "${REC_NETNS:-0}" = 1 ]; then
  id="$$$RANDOM"
  nsS="twarecS$id" nsC="twarecC$id"
  ip netns add "$nsS"
  ip netns add "$nsC"
  ip link add vS netns "$nsS" type veth peer name vC netns "$nsC"
  ip -n "$nsS" addr add 10.213.0.1/30 dev vS
  ip -n "$nsC" addr add 10.213.0.2/30 dev vC
  for side in "$nsS vS" "$nsC vC"; do
    set -- $side
    ip -n "$1" link set "$2" mtu "${REC_MTU:-1500}" up
    ip -n "$1" link set lo up
    ip netns exec "$1" ethtool -K "$2" tso off gso off gro off >/dev/null 2>&1
  done
  srv=(ip netns exec "$nsS")
  cli=(ip netns exec "$nsC")
  iface=vS
  host=10.213.0.1
  # Its address is reachable only from the client's namespace.
  extra=(--protected-mode no)
fi

port=$("${srv[@]}" python3 -c 'import socket; s=socket.socket(); s.bind(("'$host'",0)); print(s.getsockname()[1])')
sock="$out/redis.sock"
"${srv[@]}" redis-server --port "$port" --bind "$host" --unixsocket "$sock" --unixsocketperm 700 \
  --save '' --appendonly no --dir "$out" --daemonize no --logfile "$out/redis.log" "${extra[@]}" &
rpid=$!
for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
# Forget our own readiness probe; the reset counts itself once (removed below).
redis-cli -s "$sock" config resetstat >/dev/null

# A large kernel buffer and buffered writes: a busy machine must not make
# the capture drop packets.
"${srv[@]}" tcpdump -i "$iface" -s 0 -B 262144 -w "$out/capture.pcap" "tcp port $port" \
  2>"$out/tcpdump.log" &
tpid=$!
for _ in $(seq 200); do grep -q "listening on" "$out/tcpdump.log" 2>/dev/null && break; sleep 0.05; done

HOST=$host PORT=$port "${cli[@]}" bash -c "$cmd" >"$out/command.log" 2>&1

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
echo "$host:$port" >"$out/endpoint.txt"
echo "$port"
