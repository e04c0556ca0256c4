// Every command counted once, with the response time of the model: the
// client packet that completed a command stamps it, the next server packet
// with new data ends it.
//
// Crafted captures replay the hard cases of TCP (retransmissions after the
// response, segments out of order, overlapping retransmissions cut
// differently, a hole that never fills, the wrap of the sequence space, a
// pipeline cut by the server's answers) in every processing mode. Real
// captures of redis-benchmark with deep pipelines and large values, on lo
// and between two network namespaces with a 1500-byte MTU, are held to the
// server's own counters and to tools/redis_rtime_reference.py, an
// independent decoder of the same model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "capture_util.h"
#include "redis/conn.h"
#include "redis/digest.h"
#include "redis/internal/cmdtable.h"
#include "sniffer/filter.h"
#include "sniffer/harness.h"
#include "sniffer/sniffer.h"
#include "testutil/capture_writer.h"

namespace twa::redis {
namespace {

using namespace std::chrono_literals;
using sniffer::CapSyncMode;
using sniffer::testing::Pkt;
using twa::testutil::kAck;
using twa::testutil::kAckPsh;
using twa::testutil::kFin;
using twa::testutil::kSyn;

std::string Cmd(std::initializer_list<std::string> words) {
  std::string s = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) s += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return s;
}

std::string ModeName(CapSyncMode m) {
  return m == sniffer::CapSyncModeSync ? "sync" : m == sniffer::CapSyncModeAsync ? "async" : "auto";
}

struct Event {
  std::string verb, digest;
  WallTime ts;
  std::chrono::nanoseconds duration;
};

// Replays a capture through a sniffer with the Redis decoder.
std::vector<Event> Replay(std::shared_ptr<pcap::TcpPacketGenerator> src,
                          std::vector<pcap::TCPAddr> bindings, CapSyncMode mode) {
  QueryEventChan q(1024);
  std::vector<Event> out;
  std::thread consumer([&] {
    while (auto ev = q.Recv()) {
      const QueryEvent& e = **ev;
      out.push_back({std::string(e.Verb()), std::string(e.Digest()), e.Timestamp(), e.Duration()});
    }
  });
  auto s = sniffer::TcpConnectionSniffer::New("replay", std::move(src), std::move(bindings),
                                              NewRedisConnectionStateFactory(&q, true));
  s->SetSyncMode(mode);
  s->Run(10000);
  EXPECT_EQ(s->ActiveAsyncConns(), 0);
  q.Close();
  consumer.join();
  return out;
}

// ---- Crafted captures ----

using sniffer::testing::kSec;

// Capture time of a frame written at usec.
WallTime At(int64_t usec) {
  return WallTime(std::chrono::seconds(kSec) + std::chrono::microseconds(usec));
}

struct Want {
  std::string digest;
  int64_t stampUsec;
  int64_t durationUsec;
};

class CraftedTest : public ::testing::TestWithParam<CapSyncMode> {
 protected:
  // Client 0's handshake: client data starts at 1000, server data at 5000.
  static std::vector<Pkt> Handshake(uint32_t isn = 999, uint32_t srvIsn = 4999) {
    return {{0, true, isn, 0, kSyn, "", 1},
            {0, false, srvIsn, isn + 1, kSyn | kAck, "", 2},
            {0, true, isn + 1, srvIsn + 1, kAck, "", 3}};
  }
  static Pkt Fin(int64_t usec) { return {0, true, 0, 0, kFin | kAck, "", usec}; }

  void Check(std::vector<Pkt> pkts, const std::vector<Want>& want) {
    std::string dir = twa::testutil::MakeTempDir("exact-crafted");
    sniffer::testing::WriteCapture(dir + "/c.pcap", pkts);
    auto p = pcap::Pcap::OpenOffline(dir + "/c.pcap");
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto events = Replay(std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p),
                         sniffer::testing::ServerBinding(), GetParam());
    twa::testutil::RemoveTree(dir);
    ASSERT_EQ(events.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].digest, want[i].digest);
      EXPECT_EQ(events[i].ts, At(want[i].stampUsec));
      EXPECT_EQ(events[i].duration, std::chrono::microseconds(want[i].durationUsec));
    }
  }
};

TEST_P(CraftedTest, RetransmissionAfterTheResponse) {
  const std::string incr = Cmd({"INCR", "k"}), get = Cmd({"GET", "k"});
  auto pkts = Handshake();
  pkts.insert(pkts.end(), {
                              {0, true, 1000, 5000, kAckPsh, incr, 1000},
                              {0, false, 5000, 1021, kAckPsh, ":1\r\n", 1500},
                              {0, true, 1000, 5000, kAckPsh, incr, 2000},  // its retransmission
                              {0, false, 5000, 1021, kAckPsh, ":1\r\n", 2500},
                              {0, true, 1021, 5004, kAckPsh, get, 3000},
                              {0, false, 5004, 1039, kAckPsh, "$1\r\n1\r\n", 3200},
                              Fin(4000),
                          });
  Check(pkts, {{"incr k", 1000, 500}, {"get k", 3000, 200}});
}

TEST_P(CraftedTest, SecondHalfFirst) {
  const std::string set = Cmd({"SET", "k", std::string(300, 'v')});
  auto pkts = Handshake();
  pkts.insert(pkts.end(),
              {
                  {0, true, 1000 + 100, 5000, kAckPsh, set.substr(100), 1000},
                  {0, true, 1000, 5000, kAckPsh, set.substr(0, 100), 1200},
                  {0, false, 5000, 1000 + uint32_t(set.size()), kAckPsh, "+OK\r\n", 2000},
                  Fin(3000),
              });
  // The first half arrived last: it completed the command.
  Check(pkts, {{"set k ?", 1200, 800}});
}

TEST_P(CraftedTest, OverlappingRepacketisedRetransmission) {
  const std::string s = Cmd({"GET", "a"}) + Cmd({"GET", "b"}) + Cmd({"GET", "c"});  // 60 bytes
  auto pkts = Handshake();
  pkts.insert(pkts.end(),
              {
                  {0, true, 1000, 5000, kAckPsh, s.substr(0, 15), 1000},
                  {0, true, 1035, 5000, kAckPsh, s.substr(35), 1100},  // 1015..1034 lost
                  // The retransmission covers the hole and overlaps both neighbours.
                  {0, true, 1010, 5000, kAckPsh, s.substr(10, 35), 1300},
                  {0, false, 5000, 1060, kAckPsh, "$-1\r\n$-1\r\n$-1\r\n", 2000},
                  Fin(3000),
              });
  Check(pkts, {{"get a", 1300, 700}, {"get b", 1300, 700}, {"get c", 1300, 700}});
}

TEST_P(CraftedTest, TrueHole) {
  // The bytes after the hole start inside a value that reads like an inline
  // command: it must not become one.
  const std::string a = Cmd({"GET", "a"}), b = Cmd({"SET", "k", "del user:1 user:2"});
  const std::string e = Cmd({"GET", "e"}), d = Cmd({"GET", "d"});
  const std::string s = a + b;
  const uint32_t lostFrom = 25, lostTo = 45;  // from b's header to its value: never captured
  const uint32_t tail = 1000 + uint32_t(s.size() + e.size());
  auto pkts = Handshake();
  pkts.insert(pkts.end(), {
                              {0, true, 1000, 5000, kAckPsh, s.substr(0, lostFrom), 1000},
                              {0, true, 1000 + lostTo, 5000, kAckPsh, s.substr(lostTo) + e, 1100},
                              // The server had every byte: the hole will not fill.
                              {0, false, 5000, tail, kAckPsh, "$-1\r\n+OK\r\n$-1\r\n", 2000},
                              {0, true, tail, 5015, kAckPsh, d, 3000},
                              {0, false, 5015, tail + uint32_t(d.size()), kAckPsh, "$-1\r\n", 3100},
                              Fin(4000),
                          });
  const sniffer::StreamLoss before = sniffer::GetStreamLoss();
  Check(pkts, {{"get a", 1000, 1000}, {"get e", 1100, 900}, {"get d", 3000, 100}});
  const sniffer::StreamLoss after = sniffer::GetStreamLoss();
  EXPECT_EQ(after.holes - before.holes, 1u);
  EXPECT_EQ(after.holeBytes - before.holeBytes, lostTo - lostFrom);
}

TEST_P(CraftedTest, SequenceWrap) {
  const std::string set = Cmd({"SET", "k", std::string(200, 'v')});
  const std::string get = Cmd({"GET", "k"});
  const uint32_t isn = 0xFFFFFFFFu - 120;  // data starts 120 bytes before the wrap
  const uint32_t start = isn + 1;
  const uint32_t end = start + uint32_t(set.size());  // wrapped
  auto pkts = Handshake(isn);
  pkts.insert(pkts.end(),
              {
                  {0, true, start, 5000, kAckPsh, set.substr(0, 100), 1000},
                  {0, true, start + 150, 5000, kAckPsh, set.substr(150), 1100},    // past the wrap
                  {0, true, start + 90, 5000, kAckPsh, set.substr(90, 70), 1200},  // across it
                  {0, false, 5000, end, kAckPsh, "+OK\r\n", 2000},
                  {0, true, end, 5005, kAckPsh, get, 3000},
                  {0, true, end, 5005, kAckPsh, get, 3050},  // a retransmission
                  {0, false, 5005, end + uint32_t(get.size()), kAckPsh, "$-1\r\n", 3100},
                  Fin(4000),
              });
  Check(pkts, {{"set k ?", 1200, 800}, {"get k", 3000, 100}});
}

TEST_P(CraftedTest, PipelineCutByTheServersAnswers) {
  // The server answers the first commands while the client is still
  // writing; the client's later packets acknowledge those answers.
  const std::string s = Cmd({"SET", "a", "1"}) + Cmd({"SET", "b", "2"}) + Cmd({"SET", "c", "3"});
  const uint32_t cut = 40;  // inside the second SET
  auto pkts = Handshake();
  pkts.insert(pkts.end(),
              {
                  {0, true, 1000, 5000, kAckPsh, s.substr(0, cut), 1000},
                  {0, false, 5000, 1000 + cut, kAckPsh, "+OK\r\n", 1200},
                  {0, true, 1000 + cut, 5005, kAckPsh, s.substr(cut), 1400},
                  {0, false, 5005, 1000 + uint32_t(s.size()), kAckPsh, "+OK\r\n+OK\r\n", 1700},
                  Fin(3000),
              });
  Check(pkts, {{"set a ?", 1000, 200}, {"set b ?", 1400, 300}, {"set c ?", 1400, 300}});
}

TEST_P(CraftedTest, LastCommandsRideOnTheFin) {
  const std::string ping = Cmd({"PING"}), last = Cmd({"EXISTS", "k"}) + Cmd({"QUIT"});
  auto pkts = Handshake();
  pkts.insert(pkts.end(), {
                              {0, true, 1000, 5000, kAckPsh, ping, 1000},
                              {0, false, 5000, 1014, kAckPsh, "+PONG\r\n", 1100},
                              {0, true, 1014, 5007, kFin | kAckPsh, last, 1200},
                          });
  // The connection ends with them and no reply is seen: they are counted
  // as unanswered, not as calls.
  const uint64_t before = GetCommandLoss().unanswered;
  Check(pkts, {{"ping", 1000, 100}});
  EXPECT_EQ(GetCommandLoss().unanswered - before, 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CraftedTest,
                         ::testing::Values(sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync,
                                           sniffer::CapSyncModeAuto),
                         [](const auto& info) { return ModeName(info.param); });

// ---- Real captures ----

using testing::HaveTools;
using testing::ReadFile;

struct VerbStats {
  uint64_t count = 0;
  double meanNs = 0;
  int64_t p99Ns = 0;
};

std::map<std::string, VerbStats> Summarise(const std::vector<Event>& events) {
  std::map<std::string, std::vector<int64_t>> byVerb;
  for (const auto& e : events) byVerb[e.verb].push_back(e.duration.count());
  std::map<std::string, VerbStats> out;
  for (auto& [verb, ds] : byVerb) {
    std::sort(ds.begin(), ds.end());
    VerbStats& v = out[verb];
    v.count = ds.size();
    double sum = 0;
    for (int64_t d : ds) sum += static_cast<double>(d);
    v.meanNs = sum / static_cast<double>(ds.size());
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(ds.size())));
    v.p99Ns = ds[std::max<size_t>(rank, 1) - 1];
  }
  return out;
}

// Text the reference wrote as latin-1 code points, back to bytes.
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Reference {
  std::map<std::string, VerbStats> verbs;
  std::multiset<std::string> digests;  // of every command the clients sent
};

Reference RunReference(const std::string& capture, const std::string& endpoint,
                       const std::string& dir) {
  Reference ref;
  const std::string cmd = "python3 " + std::string(TWA_SOURCE_DIR) +
                          "/tools/redis_rtime_reference.py " + capture + " " + endpoint +
                          " --commands " + dir + "/ref-commands.jsonl > " + dir + "/ref.json";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "reference decoder failed";
    return ref;
  }
  auto j = nlohmann::json::parse(ReadFile(dir + "/ref.json"));
  for (const auto& [verb, v] : j["verbs"].items()) {
    ref.verbs[verb] = {v["count"].get<uint64_t>(), v["mean_ns"].get<double>(),
                       v["p99_ns"].get<int64_t>()};
  }
  std::ifstream in(dir + "/ref-commands.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto c = nlohmann::json::parse(line);
    std::vector<std::string> words;
    for (const auto& a : c["args"]) words.push_back(Latin1(a.get<std::string>()));
    if (words.empty()) continue;
    DigestResult d = Digest(words[0], std::span<const std::string>(words).subspan(1));
    if (!d.verb.empty()) ref.digests.insert(d.digest);
  }
  return ref;
}

struct Capture {
  std::string dir, endpoint;
  std::map<std::string, uint64_t> server;
  Reference ref;
  std::string wrapped;  // the capture moved across the sequence wrap, once made
};

struct Workload {
  const char* name;
  const char* env;  // for the recorder
  const char* command;
};

const Workload kWorkloads[] = {
    {"lo_P16_d3", "",
     "redis-benchmark -h $HOST -p $PORT -n 20000 -P 16 -d 3 -c 4 -t set,get,incr,lpush,mset -q"},
    {"lo_P1000_d200", "",
     "redis-benchmark -h $HOST -p $PORT -n 30000 -P 1000 -d 200 -c 3 -t set,get -q"},
    {"lo_P16_d100000", "",
     "redis-benchmark -h $HOST -p $PORT -n 320 -P 16 -d 100000 -c 2 -t set,get -q"},
    {"mtu1500_P1000_d200", "REC_NETNS=1",
     "redis-benchmark -h $HOST -p $PORT -n 20000 -P 1000 -d 200 -c 2 -t set,get -q"},
    {"mtu1500_P16_d100000", "REC_NETNS=1",
     "redis-benchmark -h $HOST -p $PORT -n 320 -P 16 -d 100000 -c 2 -t set,get -q"},
    // Each MSET carries 200 KB: more segments than the stream length limit.
    {"mtu1500_P64_mset_d20000", "REC_NETNS=1",
     "redis-benchmark -h $HOST -p $PORT -n 192 -P 64 -d 20000 -c 2 -t mset -q"},
    // Values of 1 MB, far above the parser's bulk limit: streamed past,
    // each SET still counted with its time.
    {"mtu1500_P4_d1000000", "REC_NETNS=1",
     "redis-benchmark -h $HOST -p $PORT -n 40 -P 4 -d 1000000 -c 2 -t set,get -q"},
};

class RealTraffic : public ::testing::TestWithParam<std::tuple<int, CapSyncMode>> {
 protected:
  static std::map<int, Capture>* captures_;

  static void TearDownTestSuite() {
    if (!captures_) return;
    for (auto& [k, c] : *captures_) twa::testutil::RemoveTree(c.dir);
    delete captures_;
    captures_ = nullptr;
  }

  // Records each workload once for every mode.
  static const Capture* Get(int i) {
    if (!captures_) captures_ = new std::map<int, Capture>();
    auto it = captures_->find(i);
    if (it != captures_->end()) return it->second.endpoint.empty() ? nullptr : &it->second;
    Capture& c = (*captures_)[i];
    c.dir = twa::testutil::MakeTempDir("exact-real");
    c.endpoint = testing::Record(c.dir, kWorkloads[i].command, kWorkloads[i].env);
    if (c.endpoint.empty()) {
      ADD_FAILURE() << "recording failed: " << ReadFile(c.dir + "/record.log")
                    << ReadFile(c.dir + "/command.log") << ReadFile(c.dir + "/tcpdump.log");
      return nullptr;
    }
    c.server = testing::ServerCounts(c.dir);
    c.ref = RunReference(c.dir + "/capture.pcap", c.endpoint, c.dir);
    return &c;
  }
};
std::map<int, Capture>* RealTraffic::captures_ = nullptr;

std::vector<Event> ReplayFile(const std::string& file, const std::string& endpoint,
                              CapSyncMode mode) {
  auto p = pcap::Pcap::OpenOffline(file);
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return {};
  }
  const size_t colon = endpoint.rfind(':');
  auto ip = pcap::IP::Parse(endpoint.substr(0, colon));
  EXPECT_TRUE(ip.has_value());
  pcap::TCPAddr ep{*ip, std::stoi(endpoint.substr(colon + 1))};
  return Replay(std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p), {ep}, mode);
}

// Per verb the server's count, the reference's count and times; every
// digest one that a client sent.
void Compare(const Capture& c, const std::vector<Event>& events) {
  const auto got = Summarise(events);
  for (const auto& [name, row] : internal::Commands()) {
    const std::string verb(name);
    const uint64_t want = c.server.contains(verb) ? c.server.at(verb) : 0;
    const uint64_t n = got.contains(verb) ? got.at(verb).count : 0;
    EXPECT_EQ(n, want) << "verb " << verb;
  }
  for (const auto& [verb, r] : c.ref.verbs) {
    if (!got.contains(verb)) continue;  // not in the command table
    const VerbStats& g = got.at(verb);
    SCOPED_TRACE(verb);
    EXPECT_EQ(g.count, r.count);
    EXPECT_NEAR(g.meanNs, r.meanNs, 0.01 * r.meanNs);
    EXPECT_NEAR(static_cast<double>(g.p99Ns), static_cast<double>(r.p99Ns),
                0.01 * static_cast<double>(r.p99Ns));
  }
  std::multiset<std::string> digests;
  for (const auto& e : events) digests.insert(e.digest);
  EXPECT_TRUE(digests == c.ref.digests) << "digests differ from the commands the clients sent";
}

TEST_P(RealTraffic, CountsAndTimesMatchTheServerAndTheModel) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, redis tools and tcpdump";
  const int w = std::get<0>(GetParam());
  if (std::string(kWorkloads[w].env).find("NETNS") != std::string::npos &&
      std::system("command -v ethtool ip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs ethtool and iproute2";
  }
  const Capture* c = Get(w);
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->server.empty());
  const sniffer::StreamLoss before = sniffer::GetStreamLoss();
  auto events = ReplayFile(c->dir + "/capture.pcap", c->endpoint, std::get<1>(GetParam()));
  const sniffer::StreamLoss after = sniffer::GetStreamLoss();
  Compare(*c, events);
  // Nothing was missing from the capture, so nothing is given up.
  EXPECT_EQ(after.holeBytes - before.holeBytes, 0u);
  EXPECT_EQ(after.discardedBytes - before.discardedBytes, 0u);
  RecordProperty("events", std::to_string(events.size()));
}

// The same traffic with every client's sequence numbers moved so that its
// stream crosses the wrap of the sequence space half-way.
std::string Wrapped(const std::string& file, uint16_t port, const std::string& out) {
  std::string data = ReadFile(file);
  auto u32 = [&](size_t at) {
    return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
           (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
  };
  auto put = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) data[at + k] = char(v >> (24 - 8 * k));
  };
  auto u16 = [&](size_t at) { return uint16_t((uint8_t(data[at]) << 8) | uint8_t(data[at + 1])); };
  // Ethernet, IPv4: where each record's TCP header starts.
  std::vector<size_t> tcp;
  for (size_t off = 24; off + 16 <= data.size();) {
    uint32_t caplen;
    std::memcpy(&caplen, data.data() + off + 8, 4);
    size_t ip = off + 16 + 14;
    tcp.push_back(ip + (uint8_t(data[ip]) & 15) * 4);
    off += 16 + caplen;
  }
  std::map<uint16_t, uint32_t> isn, bytes;
  for (size_t t : tcp) {
    if (u16(t + 2) != port) continue;
    const uint16_t client = u16(t);
    if (uint8_t(data[t + 13]) & kSyn) isn[client] = u32(t + 4);
    const size_t ip = t - (uint8_t(data[t - 20]) & 15) * 4;  // IPv4 header without options
    bytes[client] += u16(ip + 2) - (t - ip) - (uint8_t(data[t + 12]) >> 4) * 4;
  }
  std::map<uint16_t, uint32_t> shift;
  for (auto [client, s] : isn) shift[client] = 0u - (s + 1) - bytes[client] / 2;
  for (size_t t : tcp) {
    if (u16(t + 2) == port && shift.contains(u16(t))) put(t + 4, u32(t + 4) + shift[u16(t)]);
    if (u16(t) == port && shift.contains(u16(t + 2))) put(t + 8, u32(t + 8) + shift[u16(t + 2)]);
  }
  std::ofstream(out, std::ios::binary) << data;
  return out;
}

TEST_P(RealTraffic, SequenceNumbersAcrossTheWrap) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, redis tools and tcpdump";
  const int w = std::get<0>(GetParam());
  if (std::string(kWorkloads[w].name) != "lo_P16_d100000" &&
      std::string(kWorkloads[w].name) != "mtu1500_P1000_d200") {
    GTEST_SKIP() << "two workloads are enough";
  }
  Capture* c = const_cast<Capture*>(Get(w));
  ASSERT_NE(c, nullptr);
  if (c->wrapped.empty()) {
    const uint16_t port = uint16_t(std::stoi(c->endpoint.substr(c->endpoint.rfind(':') + 1)));
    c->wrapped = Wrapped(c->dir + "/capture.pcap", port, c->dir + "/wrapped.pcap");
  }
  Compare(*c, ReplayFile(c->wrapped, c->endpoint, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Redis, RealTraffic,
                         ::testing::Combine(::testing::Range(0, int(std::size(kWorkloads))),
                                            ::testing::Values(sniffer::CapSyncModeSync,
                                                              sniffer::CapSyncModeAsync,
                                                              sniffer::CapSyncModeAuto)),
                         [](const auto& info) {
                           return std::string(kWorkloads[std::get<0>(info.param)].name) + "_" +
                                  ModeName(std::get<1>(info.param));
                         });

// A thread limit (a task limit of the service, a container's pid limit,
// ulimit -u) stops connection workers from starting. query-dump runs the
// capture in asynchronous mode as an unprivileged user with at most 8 tasks:
// most connections keep running on the capture thread, the capture goes on,
// every command is counted, and the failure is counted and warned once.
TEST(WorkerStart, ThreadLimitLeavesConnectionsOnTheCaptureThread) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, redis-server, redis tools and tcpdump";
  if (std::system("command -v prlimit setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs prlimit and setpriv";
  }
  const std::string dir = twa::testutil::MakeTempDir("exact-nproc");
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string endpoint =
      testing::Record(dir, "redis-benchmark -h $HOST -p $PORT -n 4000 -c 40 -t get -q");
  ASSERT_FALSE(endpoint.empty()) << ReadFile(dir + "/record.log");
  const auto server = testing::ServerCounts(dir);
  // Root ignores the limit; the binary must be reachable for that user.
  const std::string bin = dir + "/query-dump";
  ASSERT_EQ(std::system(("cp " + std::string(TWA_QUERY_DUMP) + " " + bin).c_str()), 0);
  ASSERT_EQ(chmod((dir + "/capture.pcap").c_str(), 0644), 0);
  const std::string cmd = "prlimit --nproc=8 setpriv --reuid=64999 --regid=64999 --clear-groups " +
                          bin + " -mode async " + dir + "/capture.pcap " + endpoint + " >" + dir +
                          "/out.txt 2>" + dir + "/err.txt";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir + "/err.txt");
  const std::string out = ReadFile(dir + "/out.txt"), err = ReadFile(dir + "/err.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\n  get +(\\d+)\n"))) << out;
  EXPECT_EQ(std::stoull(m[1]), server.at("get"));
  ASSERT_TRUE(std::regex_search(out, m, std::regex("workers not started: (\\d+)"))) << out;
  EXPECT_GT(std::stoull(m[1]), 0u);
  size_t warnings = 0;
  for (size_t at = 0; (at = err.find("cannot start a connection worker", at)) != std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << err;
  EXPECT_EQ(err.find("async conns still active"), std::string::npos) << err;
  twa::testutil::RemoveTree(dir);
}

}  // namespace
}  // namespace twa::redis
