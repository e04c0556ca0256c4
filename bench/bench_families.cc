// The query pipeline's metric side: events per second through FanOut into
// SampleMetrics, the per-event cost of the families alone, and the cost of
// one second's emission with 20,000 families.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "dbagent/metrics.h"
#include "dbagent/test_event.h"
#include "queryagent/fanout.h"

namespace {

using twa::dbagent::Families;
using twa::dbagent::MetricsOptions;
using twa::testing::TestEvent;

// A realistic mix: a few thousand distinct queries over a few dozen verbs,
// from a couple of thousand client endpoints on 50 hosts; response times
// mostly sub-millisecond with a slow tail.
std::vector<twa::redis::QueryEventPtr> Mix(size_t n, int queries, int clients) {
  static const char* kVerbs[] = {"get",   "set",    "hget",  "hset",  "del",   "incr",
                                 "lpush", "rpop",   "sadd",  "zadd",  "zrange", "expire",
                                 "mget",  "exists", "hgetall", "ping", "ttl",   "eval"};
  std::mt19937_64 g(1);
  std::vector<TestEvent> protos(queries);
  for (int q = 0; q < queries; ++q) {
    protos[q].id = g();
    protos[q].verb = kVerbs[q % std::size(kVerbs)];
  }
  std::vector<std::string> origins(clients);
  for (int c = 0; c < clients; ++c)
    origins[c] = "10.0." + std::to_string(c % 50) + "." + std::to_string(c % 200) + ":" +
                 std::to_string(30000 + c);
  std::exponential_distribution<double> fast(1 / 150e3);
  std::vector<twa::redis::QueryEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Every query at least once, then at random.
    TestEvent e = protos[i < static_cast<size_t>(queries) ? i : g() % queries];
    e.origin = origins[g() % clients];
    e.duration = std::chrono::nanoseconds(
        static_cast<int64_t>(g() % 100 == 0 ? 20e6 + fast(g) * 100 : 1000 + fast(g)));
    out.push_back(twa::redis::MakeEvent<TestEvent>(std::move(e)));
  }
  return out;
}

const std::vector<twa::redis::QueryEventPtr>& Events() {
  static const auto events = Mix(1 << 18, 3000, 2000);
  return events;
}

// CPU time of the whole process (every thread), so the figure does not
// depend on how busy the machine's other cores are.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Events/s from a producer through the fan-out (one waiting output, one
// dropping output nobody reads, as with a stalled sampler) into SampleMetrics.
void BM_FanOutToSampleMetrics(benchmark::State& state) {
  const auto& events = Events();
  double cpu = 0;
  for (auto _ : state) {
    double c0 = ProcessCpuSeconds();
    auto in = std::make_shared<twa::redis::QueryEventChan>(1024);
    auto outs = twa::queryagent::FanOut(in, 1024, 1, 1);
    twa::telemetry::SampleChan samples(400);
    twa::dbagent::TickChan secs(1), mins(1);
    std::thread metrics([&] {
      twa::dbagent::SampleMetrics(*outs[0], samples, secs, mins, nullptr, MetricsOptions{});
    });
    for (const auto& e : events) in->Send(e);
    in->Close();
    metrics.join();
    cpu += ProcessCpuSeconds() - c0;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(events.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  // Events per second of CPU time summed over the producer, fan-out and
  // metrics threads: the rate one core would sustain for the whole path.
  state.counters["events_per_cpu_s"] = n / cpu;
}
BENCHMARK(BM_FanOutToSampleMetrics)->Unit(benchmark::kMillisecond)->UseRealTime();

// The families' own work per event, on one thread.
void BM_FamiliesAdd(benchmark::State& state) {
  const auto& events = Events();
  Families f{MetricsOptions{}};
  size_t i = 0;
  for (auto _ : state) {
    f.Add(*events[i], std::chrono::steady_clock::now());
    if (++i == events.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FamiliesAdd);

// One second's sample with 20,000 active per-query families (plus verbs and
// callers), each having seen a few events.
void BM_Emit20000Families(benchmark::State& state) {
  auto events = Mix(60000, 20000, 2000);
  Families f{MetricsOptions{}};
  auto feed = [&] {
    int64_t t = 0;
    for (const auto& e : events) f.Add(*e, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t += 50'000)));
  };
  // Make sure every one of the 20,000 queries has a family.
  feed();
  const auto t = std::chrono::system_clock::now();
  size_t points = 0;
  std::optional<twa::telemetry::Sample> s;
  for (auto _ : state) {
    state.PauseTiming();
    // The sample is freed by its receiver (the aggregator sender), not here.
    s.reset();
    feed();
    state.ResumeTiming();
    s = f.Emit(t);
    benchmark::DoNotOptimize(s);
  }
  points = s->Points.size();
  state.counters["families"] = static_cast<double>(f.QueryFamilies());
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_Emit20000Families)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
