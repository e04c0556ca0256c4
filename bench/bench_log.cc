// Cost of logging: a call below the current level (what hot paths pay), a
// formatted line into a sink that drops it, and a line into the rotating log
// file (one stat and one write per line, no buffering).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "log/logfile.h"

namespace {

using namespace twa;

class NullSink : public log::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_DisabledDebugf(benchmark::State& state) {
  log::SetLevel(log::INFO);
  uint64_t id = 0x1234abcd;
  for (auto _ : state) {
    log::Debugf("query %016x took %v", id, std::chrono::microseconds(150));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugf);

void BM_PrintfToNullSink(benchmark::State& state) {
  NullSink sink;
  log::SetSink(&sink);
  log::SetLevel(log::INFO);
  uint64_t id = 0x1234abcd;
  for (auto _ : state) log::Printf("query %016x took %v", id, std::chrono::microseconds(150));
  log::SetSink(nullptr);
}
BENCHMARK(BM_PrintfToNullSink);

void BM_LineToRotatingFile(benchmark::State& state) {
  char tmpl[] = "/tmp/twa_bench_log_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = std::string(tmpl) + "/bench.log";
  {
    auto w = log::New(path, 50000000, 5, false, false);
    if (!w) {
      state.SkipWithError("open");
      return;
    }
    std::string line = "2026/12/15 03:10:08 [INFO] pid[4242] query 000000001234abcd took 150µs\n";
    for (auto _ : state) benchmark::DoNotOptimize((*w)->Write(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_LineToRotatingFile);

}  // namespace

BENCHMARK_MAIN();
