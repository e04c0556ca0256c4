#!/usr/bin/env bash
# Developer entry point. Every command installs what it needs first.
#   ./dev.sh deps    install the Debian packages the project and its tests need
#   ./dev.sh build   build build/de-ravaz-uziva and the tests (normal build,
#                    profile-guided and link-time optimised; TWA_PGO=0 builds
#                    it without a profile)
#   ./dev.sh test    the whole suite: unit tests on the normal and the sanitizer
#                    build, a short fuzz run, then the end-to-end tests against
#                    real programs
#   ./dev.sh fuzz    only the short fuzz run (TWA_FUZZ_SECONDS per target)
#   ./dev.sh demo    the main job: watch a real Redis server under load
#   ./dev.sh bench   build and run the benchmarks
#   ./dev.sh package build the Debian package from the normal build into
#                    build/package/ and check it with lintian
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libpcap-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev libre2-dev
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm
  python3 python3-pytest
  redis-server redis-tools tcpdump tshark iproute2 ethtool openssl netbase libcap2-bin
  microsocks tinyproxy golang-go python3-botocore linux-perf collectd-core strace tcpreplay nftables
  libmicrohttpd-dev prometheus curl
  debhelper dpkg-dev fakeroot lintian groff man-db systemd util-linux
)

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # tshark asks whether non-root users may capture; the answer does not matter here.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections || true
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # The packaged redis-server, collectd and prometheus start system instances;
  # the tests start their own.
  if command -v systemctl >/dev/null 2>&1; then
    for unit in redis-server collectd prometheus; do systemctl stop "$unit" >/dev/null 2>&1 || true; done
  fi
}

configure() { # dir, extra cmake args
  local dir=$1
  shift
  # Again when the arguments changed since the tree was last configured.
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/configure.args" 2>/dev/null)" != "$*" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    echo "$*" >"$dir/configure.args"
  fi
}

# The profile the normal build is optimised with: an instrumented agent
# (build-pgo) replays a generated capture of Redis clients in the sync and
# the async capture mode. Trained again whenever that agent or the capture
# was made anew.
pgo_profile() {
  local prof=$ROOT/build-pgo/profile mode
  configure build-pgo -DTWA_PGO_MODE=generate -DTWA_PGO_DIR="$prof" -DTWA_TESTS=OFF -DTWA_BENCH=OFF
  ninja -C build-pgo -j "$JOBS" de-ravaz-uziva
  if [ ! build-pgo/train.pcap -nt tools/pgo_capture.py ]; then
    /usr/bin/python3 tools/pgo_capture.py build-pgo/train.pcap
  fi
  [ "$prof/trained" -nt build-pgo/de-ravaz-uziva ] && [ "$prof/trained" -nt build-pgo/train.pcap ] &&
    return 0
  rm -rf "$prof" build-pgo/run
  mkdir -p "$prof" build-pgo/run
  for mode in sync async; do
    build-pgo/de-ravaz-uziva --host-id 1 --api-token training --dry-run --fetch-config=false \
      --api-uri http://127.0.0.1:9/api --aggr-uri 127.0.0.1:9 --log-type stderr \
      --lock-dir build-pgo/run --run-dir build-pgo/run --dump-file build-pgo/train.pcap \
      --binding 127.0.0.1:6379 --capture-mode "$mode" 2>"build-pgo/train-$mode.log"
  done
  touch "$prof/trained"
}

build() {
  if [ "${TWA_PGO:-1}" = 0 ]; then
    configure build -DTWA_PGO_MODE= -DTWA_LTO=ON
  else
    pgo_profile
    configure build -DTWA_PGO_MODE=use -DTWA_PGO_DIR="$ROOT/build-pgo/profile" -DTWA_LTO=ON
  fi
  ninja -C build -j "$JOBS"
}

build_asan() {
  configure build-asan -DTWA_SANITIZE=ON -DTWA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ninja -C build-asan -j "$JOBS"
}

unit() { # dir
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

# libFuzzer targets: name, then the corpus kept in fuzz/corpus/<name>.
FUZZ_TARGETS=(
  tests/pcap/fuzz_pcap_decoder:pcap_decoder
  tests/pcap/fuzz_filter_memo:filter_memo
  tests/sniffer/fuzz_reassembly:reassembly
  tests/redis/fuzz_redis:redis
  tests/redis/fuzz_redis_conn:redis_conn
  tests/config/fuzz_config:config
  tests/api/fuzz_api_replies:api_replies
  tests/gob/fuzz_gob:gob
)

# Builds the fuzz targets with clang and runs each for a few seconds from its
# corpus; new inputs go to build-fuzz/corpus, never into the repository.
# A crash, a sanitizer report, a leak or a unit slower than 30 s fails the
# step; the input is kept in build-fuzz/artifacts.
fuzz() {
  # A tree configured with another compiler (clang 14 cannot build <expected>) starts anew.
  if [ -f build-fuzz/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' build-fuzz/CMakeCache.txt; then
    rm -rf build-fuzz
  fi
  configure build-fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTWA_BENCH=OFF
  local bins=() t
  for t in "${FUZZ_TARGETS[@]}"; do bins+=("${t%%:*}"); done
  ninja -C build-fuzz -j "$JOBS" "${bins[@]##*/}"
  local secs=${TWA_FUZZ_SECONDS:-15} failed=() bin name
  mkdir -p build-fuzz/artifacts
  # The clang 16 runtime looks for a symbolizer of its own version.
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
  for t in "${FUZZ_TARGETS[@]}"; do
    bin=build-fuzz/${t%%:*}
    name=${t##*:}
    mkdir -p "build-fuzz/corpus/$name"
    echo "fuzz $name: ${secs}s"
    if ! "$bin" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/artifacts/$name-" \
        "build-fuzz/corpus/$name" "fuzz/corpus/$name" </dev/null >"build-fuzz/$name.log" 2>&1; then
      tail -n 60 "build-fuzz/$name.log"
      failed+=("$name")
    else
      grep -E '^(Done|stat::number_of_executed_units)' "build-fuzz/$name.log" || true
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]} (inputs in build-fuzz/artifacts)"
    return 1
  fi
}

e2e() {
  if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
    # Debian's interpreter: python3-pytest installs there, whatever python3 PATH finds first.
    TWA_BIN="$ROOT/build/de-ravaz-uziva" TWA_REPORT_BIN="$ROOT/build/de-ravaz-uziva-report" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
  fi
}

cmd=${1:-help}
case "$cmd" in
  deps) deps ;;
  build) deps; build ;;
  test)
    deps
    build
    unit build
    build_asan
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 unit build-asan
    fuzz
    e2e
    ;;
  fuzz) deps; fuzz ;;
  demo)
    # The build's output only when it fails: the demo's own comes first.
    mkdir -p "$ROOT/build"
    log=$ROOT/build/demo-build.log
    echo "== building (log in $log)"
    if ! { "$ROOT/dev.sh" deps && "$ROOT/dev.sh" build; } >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "build failed; the whole log is $log" >&2
      exit 1
    fi
    exec "$ROOT/tools/demo.sh" ;;
  bench)
    deps
    build
    # The sniffer replay needs a large recorded capture; make it once.
    cap=${TWA_SNIFFER_CAPTURE:-$ROOT/build/bench-capture}
    [ -f "$cap/capture.pcap" ] || bench/make_sniffer_capture.sh "$cap"
    export TWA_SNIFFER_CAPTURE=$cap
    for b in build/bench/bench_*; do [ -x "$b" ] && "$b"; done
    # The capture side and the whole agent against tcpdump reading the same
    # file, in 11 pairs: the agent's threads feel a busy machine more than
    # tcpdump does, and 3 pairs leave the median to chance.
    bench/capture_vs_tcpdump.sh "${TWA_QUERY_CAPTURE:-$ROOT/build/bench-query-capture}" 11
    # The same with 16 commands to a packet, the live pipelined load in a file.
    bench/capture_vs_tcpdump.sh "${TWA_QUERY_CAPTURE_P16:-$ROOT/build/bench-query-capture-p16}" 7 16
    # Live on lo: counts, drops and the server's throughput; then memory under churn.
    bench/live_lo.sh 16
    bench/live_lo.sh 1 200000
    bench/memory_churn.sh
    ;;
  package)
    deps
    build
    deb=$(packaging/build_deb.sh build/package build)
    # The .changes names the package and its debug symbols.
    lintian --fail-on error --display-info "${deb%.deb}.changes"
    echo "$deb"
    ;;
  *) sed -n '2,13p' "$0"; exit 2 ;;
esac
