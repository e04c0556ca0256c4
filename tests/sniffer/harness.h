// Packet sources for sniffer tests: a crafted capture file read through the
// real capture handle, and a scripted source whose loop stays open until
// BreakLoop, for tests that need time to pass or the sniffer to be running.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "pcap/handle.h"
#include "sniffer/sniffer.h"
#include "testutil/capture_writer.h"

namespace twa::sniffer::testing {

inline constexpr int64_t kSec = 1700000000;
inline const char* kServer = "10.0.0.5";
inline constexpr uint16_t kPort = 6379;

// Capture time in nanoseconds of a frame written at kSec + usec.
inline std::string T(int64_t usec) {
  return std::to_string(kSec * 1000000000LL + usec * 1000);
}

// One crafted packet between client i (10.0.0.(1+i):50000+i) and the server.
struct Pkt {
  int client = 0;
  bool req = true;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t flags = twa::testutil::kAck;
  std::string payload;
  int64_t usec = 0;
};

inline twa::testutil::Segment ToSegment(const Pkt& p) {
  twa::testutil::Segment s;
  std::string client = "10.0.0." + std::to_string(1 + p.client);
  uint16_t cport = static_cast<uint16_t>(50000 + p.client);
  s.src = p.req ? client : kServer;
  s.dst = p.req ? kServer : client;
  s.sport = p.req ? cport : kPort;
  s.dport = p.req ? kPort : cport;
  s.seq = p.seq;
  s.ack = p.ack;
  s.flags = p.flags;
  s.payload = p.payload;
  return s;
}

inline void WriteCapture(const std::string& path, const std::vector<Pkt>& pkts) {
  twa::testutil::CaptureWriter w(twa::testutil::kLinkEthernet);
  for (const auto& p : pkts) {
    w.Add(twa::testutil::EthernetFrame(twa::testutil::IpPacket(ToSegment(p))), kSec,
          static_cast<int32_t>(p.usec));
  }
  w.WriteFile(path);
}

inline std::vector<pcap::TCPAddr> ServerBinding() {
  return {pcap::TCPAddr{*pcap::IP::Parse(kServer), kPort}};
}

// The record the decoder would produce for p (payload not yet attached).
inline pcap::TcpPacket ToPacket(const Pkt& p) {
  pcap::TcpPacket t;
  const uint32_t client = 10u | (static_cast<uint32_t>(1 + p.client) << 24);
  const uint32_t server = 10u | (5u << 24);
  const uint16_t cport = static_cast<uint16_t>(50000 + p.client);
  t.IsIPv4 = true;
  t.SrcAddr0 = p.req ? client : server;
  t.DstAddr0 = p.req ? server : client;
  t.Source = p.req ? cport : kPort;
  t.Dest = p.req ? kPort : cport;
  t.Seq = p.seq;
  t.AckSeq = p.ack;
  t.Flags = p.flags;
  t.HeaderLen = 40;
  t.Timestamp = pcap::PacketTime(std::chrono::seconds(kSec) + std::chrono::microseconds(p.usec));
  return t;
}

// A source fed by the test; its loop ends on BreakLoop (or when the feed
// queue is closed). Payloads are handed out from one reused buffer that is
// scribbled over after each callback, as libpcap does with its own.
class ScriptedSource : public pcap::TcpPacketGenerator {
 public:
  void Feed(const Pkt& p) { feed_.Send(p); }
  // Waits until every fed packet went through the callback.
  bool WaitFed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fed_.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  void EndFeed() { feed_.Close(); }

  void BreakLoop() override {
    ++breaks_;
    brk_.Close();
  }
  void Close() override { closed_ = true; }
  int Datalink() override { return 1; }
  std::expected<pcap::Stat, Error> GetStats() override {
    pcap::Stat s;
    s.Captured = static_cast<uint32_t>(fed_.load());
    return s;
  }
  std::expected<int, Error> Setfilter(const std::string&) override { return 1; }
  void LoopWithCallbackAllocless(int, pcap::PacketCallback cb) override {
    for (;;) {
      std::optional<Pkt> p;
      Select sel;
      sel.Recv(feed_, &p).Recv(brk_);
      if (sel.Wait() != 0 || !p) return;
      pcap::TcpPacket t = ToPacket(*p);
      buf_.assign(p->payload.begin(), p->payload.end());
      t.Payload = {buf_.data(), buf_.size()};
      bool stop = cb(t);
      std::fill(buf_.begin(), buf_.end(), '#');
      ++fed_;
      if (stop) return;
    }
  }

  std::atomic<bool> closed_{false};
  std::atomic<int> breaks_{0};

 private:
  Chan<Pkt> feed_{1000};
  Signal brk_;
  std::vector<uint8_t> buf_;
  std::atomic<size_t> fed_{0};
};

}  // namespace twa::sniffer::testing
