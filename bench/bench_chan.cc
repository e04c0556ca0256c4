// Items per second between two threads through Chan<T>, and through Select
// on two inputs.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/chan.h"

namespace {

void BM_ChanSpsc(benchmark::State& state) {
  const int64_t n = 1 << 20;
  for (auto _ : state) {
    twa::Chan<int64_t> ch(1024);
    std::thread prod([&] {
      for (int64_t i = 0; i < n; ++i) ch.Send(i);
      // Ends the consumer's loop: Recv gives an empty optional once the channel is closed and
      // drained. Without the close, Recv would block after the last item and the join would not be
      // reached.
      ch.Close();
    });
    int64_t sum = 0;
    while (auto v = ch.Recv()) sum += *v;
    prod.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChanSpsc)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelectTwoInputs(benchmark::State& state) {
  const int64_t n = 1 << 19;
  for (auto _ : state) {
    twa::Chan<int64_t> a(1024), b(1024);
    std::thread pa([&] {
      for (int64_t i = 0; i < n; ++i) a.Send(i);
      a.Close();
    });
    std::thread pb([&] {
      for (int64_t i = 0; i < n; ++i) b.Send(i);
      b.Close();
    });
    int64_t got = 0;
    bool aOpen = true, bOpen = true;
    while (aOpen || bOpen) {
      std::optional<int64_t> va, vb;
      // Built afresh each round so that a closed input can be left out; a closed channel is always
      // ready and would keep winning.
      twa::Select s;
      if (aOpen) s.Recv(a, &va);
      if (bOpen) s.Recv(b, &vb);
      int r = s.Wait();
      // Wait's result counts the registered cases, not the channels. Once a is closed, b is
      // registered first and also reports 0, hence the aOpen test.
      bool isA = aOpen && r == 0;
      auto& v = isA ? va : vb;
      if (v) ++got;
      else if (isA) aOpen = false;
      else bOpen = false;
    }
    pa.join();
    pb.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_SelectTwoInputs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
