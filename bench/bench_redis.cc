// Commands per second through the Redis decoder on real pipelined traffic:
// OnRequest (RESP parsing, digest, query identifier, event) and OnResponse
// (events onto the query-event queue), one core, no capture cost; and the
// reply scanner over the server's packets.
//
// The client packets of a capture are loaded into memory first. The capture
// is $TWA_REDIS_CAPTURE if set; otherwise one is recorded with
// tools/record_redis_capture.sh (needs root, redis-server and tcpdump):
//   redis-benchmark -n 200000 -P 16 -c 8 -t set,get -r 100000
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pcap/packet.h"
#include "redis/conn.h"
#include "redis/digest.h"
#include "redis/reply.h"
#include "redis/resp.h"

namespace {

using namespace twa;

struct ClientPacket {
  uint16_t port;  // client port: the connection
  uint32_t seq, ack;
  pcap::PacketTime ts;
  std::string payload;
};

struct Traffic {
  std::vector<ClientPacket> packets;
  std::vector<ClientPacket> replies;  // the server's packets, port = client port
  uint64_t bytes = 0;
  uint64_t replyBytes = 0;
  std::string error;
};

std::string RecordCapture() {
  char tmpl[] = "/tmp/twa-bench-redis-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  std::string dir = tmpl;
  std::string cmd = std::string(TWA_SOURCE_DIR) + "/tools/record_redis_capture.sh " + dir +
                    " 'redis-benchmark -p $PORT -n 200000 -P 16 -c 8 -t set,get -r 100000 -q'"
                    " >/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  return dir + "/capture.pcap";
}

// The client-to-server packets with payload, in capture order. The server
// port is the destination of the first SYN.
Traffic Load() {
  Traffic t;
  const char* env = std::getenv("TWA_REDIS_CAPTURE");
  std::string file = env != nullptr ? env : RecordCapture();
  if (file.empty()) {
    t.error = "no capture: set TWA_REDIS_CAPTURE or run as root with redis-server and tcpdump";
    return t;
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (p == nullptr) {
    t.error = err;
    return t;
  }
  int link = pcap_datalink(p);
  int serverPort = -1;
  pcap_pkthdr* h;
  const u_char* data;
  pcap::TcpPacket pkt;
  while (pcap_next_ex(p, &h, &data) == 1) {
    if (pcap::NewPacketAllocless(h, data, link, &pkt) != pcap::PktDecodeStatus::kOk) continue;
    if (serverPort < 0 && pkt.Has(pcap::TCP_SYN) && !pkt.Has(pcap::TCP_ACK)) serverPort = pkt.Dest;
    if (pkt.Source == serverPort && !pkt.Payload.empty()) {
      t.replies.push_back({pkt.Dest, pkt.Seq, pkt.AckSeq, pkt.Timestamp,
                           std::string(pkt.Payload.begin(), pkt.Payload.end())});
      t.replyBytes += pkt.Payload.size();
    }
    if (pkt.Dest != serverPort || pkt.Payload.empty()) continue;
    t.packets.push_back({pkt.Source, pkt.Seq, pkt.AckSeq, pkt.Timestamp,
                         std::string(pkt.Payload.begin(), pkt.Payload.end())});
    t.bytes += pkt.Payload.size();
  }
  pcap_close(p);
  if (t.packets.empty()) t.error = "no client payload in " + file;
  return t;
}

const Traffic& GetTraffic() {
  static const Traffic t = Load();
  return t;
}

// One connection as the sniffer would drive it: each client packet starts or
// continues a request; a request fully consumed is answered at once.
struct Conn {
  std::unique_ptr<redis::RedisConnectionState> st;
  sniffer::tcpStream stream;
};

pcap::TcpPacket ToPacket(const ClientPacket& c) {
  pcap::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = p.DstAddr0 = 0x0100007f;
  p.Source = c.port;
  p.Dest = 6379;
  p.Seq = c.seq;
  p.AckSeq = c.ack;
  p.Timestamp = c.ts;
  p.Saved = true;
  p.IsRequest = true;
  p.Payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                       c.payload.size());
  return p;
}

void BM_RedisRequestPath(benchmark::State& state) {
  const Traffic& t = GetTraffic();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  std::vector<pcap::TcpPacket> pkts;
  for (const auto& c : t.packets) pkts.push_back(ToPacket(c));
  redis::QueryEventChan q(1 << 16);
  uint64_t events = 0;
  for (auto _ : state) {
    std::map<uint16_t, Conn> conns;
    for (const auto& p : pkts) {
      Conn& c = conns[p.Source];
      if (!c.st) {
        c.st = std::make_unique<redis::RedisConnectionState>(&q, true);
        c.st->OnClear();
      }
      c.stream.packets.push_back(p);
      sniffer::TcpReader r(c.stream);
      if (c.st->OnRequest(p.Timestamp, &r) == sniffer::DecoderDone) {
        c.stream.packets.clear();
        c.st->OnResponse(p.Timestamp + std::chrono::microseconds(50), nullptr);
        std::optional<redis::QueryEventPtr> ev;
        while (q.TryRecv(&ev) == redis::QueryEventChan::TryResult::kItem) ++events;
      }
    }
  }
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_RedisRequestPath)->Unit(benchmark::kMillisecond);

// Each connection's client bytes as one packet: parsing alone, without the
// per-packet work of the request path.
struct Connections {
  std::map<uint16_t, std::string> bytes;
  std::map<uint16_t, sniffer::tcpStream> streams;
  explicit Connections(const Traffic& t) {
    for (const auto& c : t.packets) bytes[c.port] += c.payload;
    for (const auto& [port, b] : bytes) {
      streams[port].packets.push_back(ToPacket(ClientPacket{port, 1, 1, {}, {}}));
      streams[port].packets.back().Payload =
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
  }
};

// Parsing alone, and digest + identifier alone, over the same commands.
struct Parsed {
  std::vector<std::string> command;
  std::vector<std::vector<std::string>> args;
};

const Parsed& GetParsed() {
  static const Parsed parsed = [] {
    Parsed out;
    const Traffic& t = GetTraffic();
    Connections conns(t);
    auto& streams = conns.streams;
    for (auto& [port, s] : streams) {
      redis::RequestParser p;
      for (const auto& pk : s.packets) {
        size_t pos = 0;
        while (p.Parse(pk.Payload, &pos) == redis::ParseStatus::kComplete) {
          auto w = p.Words();
          if (w.empty()) continue;
          out.command.emplace_back(w[0]);
          std::vector<std::string> a(w.begin() + 1, w.end());
          out.args.push_back(std::move(a));
        }
      }
    }
    return out;
  }();
  return parsed;
}

void BM_DigestAndIdentifier(benchmark::State& state) {
  const Parsed& p = GetParsed();
  if (p.command.empty()) {
    state.SkipWithError("no commands");
    return;
  }
  uint64_t sum = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < p.command.size(); ++i) {
      redis::DigestResult d = redis::Digest(p.command[i], p.args[i]);
      sum += redis::QueryIdOf(d.digest);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["commands/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * p.command.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DigestAndIdentifier)->Unit(benchmark::kMillisecond);

void BM_RequestParser(benchmark::State& state) {
  const Traffic& t = GetTraffic();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  Connections conns(t);
  auto& streams = conns.streams;
  uint64_t msgs = 0;
  for (auto _ : state) {
    for (auto& [port, s] : streams) {
      redis::RequestParser p;
      for (const auto& pk : s.packets) {
        size_t pos = 0;
        while (p.Parse(pk.Payload, &pos) == redis::ParseStatus::kComplete) ++msgs;
      }
    }
  }
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(msgs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestParser)->Unit(benchmark::kMillisecond);

// Every server packet through its connection's reply scanner (what
// OnResponse adds per packet to tell replies from pushes).
void BM_ReplyScan(benchmark::State& state) {
  const Traffic& t = GetTraffic();
  if (!t.error.empty() || t.replies.empty()) {
    state.SkipWithError("no server packets");
    return;
  }
  uint64_t replyPackets = 0;
  for (auto _ : state) {
    std::map<uint16_t, redis::ReplyScanner> scanners;
    for (const auto& p : t.replies) {
      redis::ReplyScanner::Verdict v;
      scanners[p.port].Feed(
          p.seq, {reinterpret_cast<const uint8_t*>(p.payload.data()), p.payload.size()}, &v);
      replyPackets += v.reply;
    }
  }
  state.counters["packets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * t.replies.size()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.replyBytes));
  benchmark::DoNotOptimize(replyPackets);
}
BENCHMARK(BM_ReplyScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
