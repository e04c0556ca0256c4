// Per-frame cost of the in-place decoder on typical frames, of the capture
// filter (remembered verdicts against libpcap's interpreter), and of reading
// a capture file through the handle (read in blocks, or by libpcap from a
// stream).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pcap/filtermemo.h"
#include "pcap/handle.h"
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

// The agent's filter over the frames of 50 connections, both directions,
// taken in turn and laid end to end as in a read block; the server's own
// frames first fail the destination test, as half of a capture's do.
void filter(benchmark::State& state, bool memo) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
  bpf_program prog{};
  if (pcap_compile(dead, &prog,
                   "(dst host 10.0.0.5 and dst port 6379) or (src host 10.0.0.5 and src port 6379)",
                   1, PCAP_NETMASK_UNKNOWN) != 0) {
    state.SkipWithError("compile");
    return;
  }
  std::string blob;
  std::vector<std::pair<size_t, pcap_pkthdr>> frames;
  for (int i = 0; i < 4000; ++i) {
    Segment s = request();
    s.sport = static_cast<uint16_t>(40000 + i % 50);
    if (i % 2 == 1) {
      std::swap(s.src, s.dst);
      std::swap(s.sport, s.dport);
      s.payload = "+OK\r\n";
    }
    const Bytes f = EthernetFrame(IpPacket(s));
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<uint32_t>(f.size());
    frames.emplace_back(blob.size(), h);
    blob.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  twa::pcap::FilterMemo m(&prog);
  int64_t kept = 0;
  for (auto _ : state) {
    for (const auto& [at, h] : frames) {
      const auto* d = reinterpret_cast<const uint8_t*>(blob.data() + at);
      kept += (memo ? m.Run(&h, d) : pcap_offline_filter(&prog, &h, d)) != 0;
    }
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
  pcap_freecode(&prog);
  pcap_close(dead);
}
void BM_FilterRemembered(benchmark::State& state) { filter(state, true); }
void BM_FilterLibpcap(benchmark::State& state) { filter(state, false); }

// A capture of small requests and replies (about 100 bytes a record, as
// Redis traffic on lo), written once; removed at exit.
const std::string& captureFile() {
  static const struct File {
    std::string dir = MakeTempDir("twa-bench-pcap");
    std::string path = dir + "/c.pcap";
    File() {
      CaptureWriter w(kLinkEthernet);
      Segment s = request();
      for (int i = 0; i < 400000; i++) {
        s.seq = static_cast<uint32_t>(i);
        s.payload.resize(static_cast<size_t>(20 + i % 64), 'x');
        w.Add(EthernetFrame(IpPacket(s)), 1700000000 + i / 1000, i % 1000);
      }
      w.WriteFile(path);
    }
    ~File() { RemoveTree(dir); }
  } file;
  return file.path;
}

// libpcap reading the file from a stream with a large buffer and no
// stream locking (as the handle read files before it read them in blocks).
auto openStream(const std::string& path) {
  static char buf[256 * 1024];
  FILE* f = std::fopen(path.c_str(), "rb");
  setvbuf(f, buf, _IOFBF, sizeof buf);
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  return twa::pcap::Pcap::OpenOffline("", f);
}

void readFile(benchmark::State& state, bool direct) {
  const std::string& path = captureFile();
  int64_t frames = 0;
  for (auto _ : state) {
    auto p = direct ? twa::pcap::Pcap::OpenOffline(path) : openStream(path);
    if (!p || (*p)->ReadsFileDirectly() != direct) {
      state.SkipWithError("open");
      return;
    }
    (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      benchmark::DoNotOptimize(pkt.Seq);
      return false;
    });
    frames += (*p)->PacketCount();
  }
  state.SetItemsProcessed(frames);
}

void BM_ReadFileInBlocks(benchmark::State& state) { readFile(state, true); }
void BM_ReadFileThroughLibpcap(benchmark::State& state) { readFile(state, false); }

BENCHMARK(BM_FilterRemembered);
BENCHMARK(BM_FilterLibpcap);
BENCHMARK(BM_ReadFileInBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileThroughLibpcap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEthernetIPv4);
BENCHMARK(BM_DecodeEthernetTwoVlansIPv6);
BENCHMARK(BM_DecodeCookedIPv4);
BENCHMARK(BM_RejectNonTcp);

}  // namespace

BENCHMARK_MAIN();
