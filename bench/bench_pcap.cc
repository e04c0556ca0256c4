// Per-frame cost of the in-place decoder on typical frames.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include "pcap/packet.h"
#include "testutil/capture_writer.h"

namespace {

using twa::pcap::NewPacketAllocless;
using twa::pcap::TcpPacket;
using namespace twa::testutil;

void run(benchmark::State& state, const Bytes& frame, int linkType) {
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(frame.size());
  TcpPacket p;
  for (auto _ : state) {
    auto code = NewPacketAllocless(&h, frame.data(), linkType, &p);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

Segment request() {
  Segment s;
  s.payload = "*3\r\n$3\r\nSET\r\n$16\r\nkey:000000012345\r\n$3\r\nxxx\r\n";
  return s;
}

void BM_DecodeEthernetIPv4(benchmark::State& state) {
  run(state, EthernetFrame(IpPacket(request())), 1);
}
void BM_DecodeEthernetTwoVlansIPv6(benchmark::State& state) {
  Segment s = request();
  s.src = "2001:db8::1";
  s.dst = "2001:db8::5";
  run(state, EthernetFrame(IpPacket(s), {{0x88A8, 1}, {0x8100, 2}}), 1);
}
void BM_DecodeCookedIPv4(benchmark::State& state) {
  run(state, CookedFrame(IpPacket(request())), 113);
}
void BM_RejectNonTcp(benchmark::State& state) {
  Segment s = request();
  s.protocol = 17;
  run(state, EthernetFrame(IpPacket(s)), 1);
}

BENCHMARK(BM_DecodeEthernetIPv4);
BENCHMARK(BM_DecodeEthernetTwoVlansIPv6);
BENCHMARK(BM_DecodeCookedIPv4);
BENCHMARK(BM_RejectNonTcp);

}  // namespace

BENCHMARK_MAIN();
