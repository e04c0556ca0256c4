// One second's emission to the aggregator: encoding 20,000 points as text
// lines or binary packets, and sending them as datagrams over loopback UDP.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aggregator/client.h"
#include "aggregator/internal/sender.h"
#include "telemetry/encode.h"

namespace {

using namespace twa;

telemetry::Sample MakeSample(int n) {
  telemetry::Sample s;
  s.Host = 123456789;
  s.Timestamp = telemetry::Ts(1700000000);
  for (int i = 0; i < n; ++i) {
    char name[64];
    // The multiplication wraps modulo 2^64 and the factor is odd, so each i gives a different
    // name. Zero padding keeps every name at 36 characters, within the 64-byte buffer.
    snprintf(name, sizeof name, "host.queries.q.%016x.tput", 0x9e3779b97f4a7c15u * i);
    // For 20,000 points this gives 6,667 gauges and 13,333 totals.
    s.Put(name, i * 1.25, i % 3 == 0 ? telemetry::kTypeGauge : telemetry::kTypeTotal);
  }
  return s;
}

std::vector<telemetry::Observation> Observe(const telemetry::Sample& s) {
  std::vector<telemetry::Observation> obs;
  for (const auto& [_, p] : s.Points)
    obs.push_back({s.Host, p.Name, p.Value, p.Type, s.Timestamp, 0});
  return obs;
}

void BM_EncodeText(benchmark::State& st) {
  auto smp = MakeSample(static_cast<int>(st.range(0)));
  auto obs = Observe(smp);
  std::string buf;
  buf.reserve(1016);
  for (auto _ : st) {
    for (const auto& o : obs) {
      telemetry::encodeObservation(o, buf);
      // The size is tested after appending, so a batch may run past 508 bytes. What carries over
      // is at most 507 bytes plus a newline, so an observation of up to 508 bytes still fits the
      // 1016 reserved without reallocating.
      if (buf.size() >= 508) {
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    // Drops the unfinished last batch so that each iteration starts from an empty buffer.
    buf.clear();
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_EncodeText)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_EncodeBinary(benchmark::State& st) {
  auto smp = MakeSample(static_cast<int>(st.range(0)));
  auto obs = Observe(smp);
  std::vector<uint8_t> buf(508);
  for (auto _ : st) {
    std::span<const telemetry::Observation> rest(obs);
    while (!rest.empty()) {
      auto r = telemetry::encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(r.packet.data());
      // Moves on by as many observations as the packet took; the loop ends only if every call
      // takes at least one.
      rest = rest.subspan(r.count);
    }
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_EncodeBinary)->Arg(20000)->Unit(benchmark::kMillisecond);

// A loopback UDP port nobody reads from quickly: datagrams past its buffer are
// dropped by the kernel, as with a slow aggregator.
struct Sink {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string addr;
  Sink() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The port was left at zero, so bind lets the kernel choose one; getsockname reads it back
    // into sa for the address string.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~Sink() { ::close(fd); }
};

void BM_SendSample(benchmark::State& st) {
  Sink sink;
  auto client = std::move(*aggregator::NewClient("udp", sink.addr));
  aggregator::internal::sender s(*client, "tw-redis-query");
  const bool binary = st.range(1) != 0;
  auto proto = MakeSample(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    // Keeps the copying of all the points out of the measured time.
    st.PauseTiming();
    auto smp = proto;  // the loop owns and extends each sample it receives
    st.ResumeTiming();
    s.addOwnPoint(smp);
    if (binary) {
      s.sendBinary(smp, aggregator::internal::kBinPacketSize);
    } else {
      s.sendText(smp);
    }
  }
  // Counts only the points asked for, not the one addOwnPoint adds.
  st.SetItemsProcessed(st.iterations() * st.range(0));
  // The sender's write count runs over the whole benchmark, so dividing by the iterations gives
  // the datagrams per sample.
  st.counters["datagrams"] = benchmark::Counter(static_cast<double>(s.counters().cntWrites) /
                                                static_cast<double>(st.iterations()));
}
// The second argument picks the encoding: 0 for text, 1 for binary.
BENCHMARK(BM_SendSample)->Args({20000, 0})->Args({20000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
