#!/usr/bin/env bash
# The whole agent in file mode over the 1,000,002-command capture with the
# Prometheus endpoint on and scraped once a second, against the same run
# without the endpoint, in paired runs (A B A B ...). Both runs do the same
# scrape loop (without the endpoint every scrape is refused), so only the
# endpoint's cost differs. Needs root to record the capture.
#
#   bench/prometheus_scrape.sh [OUTDIR] [RUNS]
#
# OUTDIR (default build/bench-query-capture) is the capture of
# bench/capture_vs_tcpdump.sh, recorded the same way when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ "${1:-}" = run ]; then # run with|without PORT CAPTURE ENDPOINT WORKDIR
  mode=$2 port=$3 cap=$4 ep=$5 work=$6
  extra=()
  [ "$mode" = with ] && extra=(--prometheus-listen "127.0.0.1:$port")
  rm -rf "$work/lock" "$work/run"
  "$root/build/de-ravaz-uziva" --host-id 17 --api-token bench --dry-run --fetch-config=false \
    --api-uri http://127.0.0.1:9/api --aggr-uri 127.0.0.1:9 --dump-file "$cap" --binding "$ep" \
    --log-type stderr --lock-dir "$work/lock" --run-dir "$work/run" "${extra[@]}" 2>/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
      printf 'GET /metrics HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n' >&3
      cat <&3 >/dev/null
      exec 3<&-
    fi 2>/dev/null
    sleep 1
  done
  wait "$pid"
  exit
fi

out=${1:-$root/build/bench-query-capture}
runs=${2:-5}
cap=$out/capture.pcap
if [ ! -f "$cap" ]; then
  "$root/tools/record_redis_capture.sh" "$out" \
    "redis-benchmark -h \$HOST -p \$PORT -n 500000 -c 50 -P 1 -t set,get -r 100000 -q" >/dev/null
fi
ep=$(cat "$out/endpoint.txt")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a" "$work/b"
self="$here/prometheus_scrape.sh"
echo "== whole agent, file mode, scraped once a second (A) vs no endpoint (B)"
farm-bench -n "$runs" --timeout 1800 \
  --vs "$self run without $port $cap $ep $work/b" -- "$self" run with "$port" "$cap" "$ep" "$work/a" 2>&1 |
  grep -E '^(A|B) (cpu|wall) s|^A/B (cpu|wall)|^#' | sed 's/^/   /'
