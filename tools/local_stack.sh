# Sourced by tools/demo.sh and the live benchmarks under bench/, after they set
# ROOT, BIN and work. Every process started here is ended when the script
# exits; $work is removed too when REMOVE_WORK is set.
pids=()
stack_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${REMOVE_WORK:-}" ]; then rm -rf "$work"; fi
}
trap stack_cleanup EXIT

# A redis-server on 127.0.0.1 (plus a unix socket for the scripts' own
# commands, which the agent does not see), the fake API and the aggregator
# listener, with their files in $work. Sets port and sock.
start_local_stack() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  sock=$work/redis.sock
  redis-server --port "$port" --bind 127.0.0.1 --unixsocket "$sock" --unixsocketperm 700 \
    --save '' --appendonly no --dir "$work" --logfile "$work/redis.log" &
  pids+=($!)
  for _ in $(seq 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done

  rm -f "$work"/api.port "$work"/aggr.port "$work"/api.jsonl "$work"/aggr.jsonl
  python3 "$ROOT/tools/fakeapi/fakeapi.py" --log "$work/api.jsonl" --port-file "$work/api.port" &
  pids+=($!)
  python3 "$ROOT/tools/aggrlisten/aggrlisten.py" --udp 0 --port-file "$work/aggr.port" \
    --log "$work/aggr.jsonl" &
  pids+=($!)
  for _ in $(seq 100); do [ -f "$work/api.port" ] && [ -f "$work/aggr.port" ] && break; sleep 0.1; done
}

# The agent live on lo for that server, reporting to that API and aggregator;
# returns once its capture filter is applied. Sets agent and agent_args.
start_agent() {
  agent_args=(--host-id 17 --api-token "${API_TOKEN:-bench}" --binding "127.0.0.1:$port"
    --capture-device lo --api-uri "http://127.0.0.1:$(cat "$work/api.port")/api"
    --aggr-uri "127.0.0.1:$(cat "$work/aggr.port")"
    --log-type stderr --lock-dir "$work/lock" --run-dir "$work/run")
  "$BIN" "${agent_args[@]}" 2>"$work/agent.log" &
  agent=$!
  pids+=("$agent")
  for _ in $(seq 200); do grep -qs "\[lo\] Applying filter" "$work/agent.log" && break; sleep 0.05; done
}

# The live benchmarks' load: GETs and SETs of 100,000 keys from 50 clients,
# PIPELINE commands a packet; prints redis-benchmark's summary line per test.
get_set_load() { # PIPELINE REQUESTS
  redis-benchmark -p "$port" -n "$2" -c 50 -P "$1" -r 100000 -q -t get,set 2>&1 | tr '\r' '\n' |
    grep 'requests per second'
}
