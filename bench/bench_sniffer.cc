// Packets per second through the connection sniffer on a real capture: the
// file is replayed through a file sniffer (decode, classification, table
// lookup, usage list, reassembly) with a decoder that consumes everything at
// once (BM_SnifferReplay), and through the capture handle alone with a no-op
// callback (BM_DecodeOnly) to split the capture cost off.
//
// The capture directory comes from $TWA_SNIFFER_CAPTURE (made by
// bench/make_sniffer_capture.sh: capture.pcap and port).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "log/log.h"
#include "sniffer/filter.h"
#include "sniffer/sniffer.h"

namespace {

using namespace twa;
using namespace twa::sniffer;

class NoopHandler : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(pcap::PacketTime, TcpReader* r) override { return done(r); }
  DecoderResponse OnResponse(pcap::PacketTime, TcpReader* r) override { return done(r); }

 private:
  static DecoderResponse done(TcpReader* r) {
    if (r) r->Clear();
    return DecoderDone;
  }
};

bool Capture(std::string* file, std::string* binding) {
  const char* dir = std::getenv("TWA_SNIFFER_CAPTURE");
  if (dir == nullptr) return false;
  std::ifstream p(std::string(dir) + "/port");
  int port = 0;
  if (!(p >> port)) return false;
  *file = std::string(dir) + "/capture.pcap";
  *binding = "127.0.0.1:" + std::to_string(port);
  return true;
}

void BM_SnifferReplay(benchmark::State& state) {
  std::string file, binding;
  if (!Capture(&file, &binding)) {
    state.SkipWithError("set TWA_SNIFFER_CAPTURE (bench/make_sniffer_capture.sh)");
    return;
  }
  log::SetLevel(log::WARN);
  CaptureSettings settings;
  settings.handlerFactory = [] { return std::make_unique<NoopHandler>(); };
  // Frames in the file, counted once outside the timing.
  uint64_t perRun = 0;
  if (auto h = pcap::Pcap::OpenOffline(file)) {
    (*h)->LoopWithCallbackAllocless(0, [](pcap::TcpPacket&) { return false; });
    perRun = (*h)->PacketCount();
  }
  uint64_t packets = 0;
  for (auto _ : state) {
    auto s = NewTcpDumpSniffer(file, binding, settings);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    (*s)->SetSyncMode(static_cast<CapSyncMode>(state.range(0)));
    (*s)->Run(100000);
    packets += perRun;
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

void BM_DecodeOnly(benchmark::State& state) {
  std::string file, binding;
  if (!Capture(&file, &binding)) {
    state.SkipWithError("set TWA_SNIFFER_CAPTURE (bench/make_sniffer_capture.sh)");
    return;
  }
  uint64_t packets = 0;
  for (auto _ : state) {
    auto h = pcap::Pcap::OpenOffline(file);
    if (!h) {
      state.SkipWithError(h.error().Message().c_str());
      return;
    }
    (*h)->LoopWithCallbackAllocless(0, [](pcap::TcpPacket& p) {
      benchmark::DoNotOptimize(p.Seq);
      return false;
    });
    packets += (*h)->PacketCount();
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SnifferReplay)
    ->Arg(CapSyncModeSync)
    ->Arg(CapSyncModeAuto)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
