/*
 * Drives the whole sniffer and checks decoder calls, connection events, latencies and counters.
 * Packets reach it in two ways: FileRun writes them to a temporary capture file and runs to its
 * end on the calling thread, while LiveRun feeds a scripted source to a sniffer on its own thread.
 * Both install RecordingHandler, so a connection's id in the Recorder is its order of creation,
 * and expectations index by that id. Results of a file run can be read as soon as Run returns. A
 * live run has to be configured before Start, and a test waits on the recorder, the source or the
 * connection count before it reads results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>

#include "log/log.h"
#include "sniffer/harness.h"
#include "sniffer/recording_handler.h"
#include "sniffer/sniffer.h"
#include "testutil/log_capture.h"

namespace twa::sniffer {
namespace {

using namespace testing;
using twa::testutil::kAck;
using twa::testutil::kAckPsh;
using twa::testutil::kFin;
using twa::testutil::kRst;
using twa::testutil::kSyn;
using Calls = std::vector<std::string>;

using testutil::LogCapture;

// Takes what is queued now and stops at the first result that is not an item, without waiting for
// more. Called before the sniffer has finished, it could therefore miss later events.
std::vector<int> Drain(Chan<ConnectionState>& ch) {
  std::vector<int> out;
  std::optional<ConnectionState> v;
  while (ch.TryRecv(&v) == Chan<ConnectionState>::TryResult::kItem) out.push_back(*v);
  return out;
}

// One sniffer run over a capture file with everything it reported. The channels are emptied into
// the two lists only after the run, so their capacity of 1024 has to hold every event and latency
// of a test.
struct FileRun {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<Chan<ConnectionState>> events = std::make_shared<Chan<ConnectionState>>(1024);
  std::shared_ptr<Chan<Duration>> latencies = std::make_shared<Chan<Duration>>(1024);
  std::vector<int> eventList;
  std::vector<Duration> latencyList;

  // Writes the packets to a capture file and runs a sniffer over it.
  void Run(const std::vector<Pkt>& pkts, CapSyncMode mode = CapSyncModeSync, uint32_t maxConn = 100) {
    std::string dir = twa::testutil::MakeTempDir("sniffer-test");
    WriteCapture(dir + "/c.pcap", pkts);
    auto p = pcap::Pcap::OpenOffline(dir + "/c.pcap");
    // A failed ASSERT leaves Run but not the test that called it, which goes on with empty lists
    // and a recorder without connections. Failures reported after this one are then only its
    // consequences.
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto src = std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p);
    auto s = TcpConnectionSniffer::New(dir + "/c.pcap", src, ServerBinding(),
                                       RecordingHandler::Factory(rec));
    s->ConnectionEvent = events;
    s->synResponseChan = latencies;
    s->SetSyncMode(mode);
    s->Run(maxConn);
    // Checked in every mode: no worker may outlive the sniffer's Run. The draining below and the
    // callers, which read the recorder without waiting, rely on it.
    EXPECT_EQ(s->ActiveAsyncConns(), 0);
    eventList = Drain(*events);
    std::optional<Duration> d;
    while (latencies->TryRecv(&d) == Chan<Duration>::TryResult::kItem) latencyList.push_back(*d);
    twa::testutil::RemoveTree(dir);
  }
};

// Each TEST_P runs once per synchronisation mode with the same expectations. They may rest only on
// what thread timing cannot change, such as the calls of one connection in order, or an event list
// that is sorted or counted first.
class ModeTest : public ::testing::TestWithParam<CapSyncMode> {};

// Handshake, a request in two packets, its response, FIN: the same decoder
// calls whichever thread runs the connection.
TEST_P(ModeTest, OneExchangeSameCallsInEveryMode) {
  FileRun r;
  // Only the first reader call keeps its data; once the script is empty the default consumes. The
  // second packet thus joins held-back bytes and causes no call of its own, and the response
  // flushes both.
  r.rec->requestScript = {Act::Keep};
  r.Run(
      {
          {0, true, 999, 0, kSyn, "", 1},
          {0, false, 4999, 1000, kSyn | kAck, "", 2},
          {0, true, 1000, 5000, kAck, "", 3},
          {0, true, 1000, 5000, kAckPsh, "*1\r\n$4\r\n", 4},
          {0, true, 1008, 5000, kAckPsh, "PING\r\n", 5},
          {0, false, 5000, 1014, kAckPsh, "+PONG\r\n", 6},
          {0, true, 1014, 5007, kFin | kAck, "", 7},
          // A half close keeps the connection until the server's FIN.
          {0, false, 5007, 1015, kFin | kAck, "", 8},
      },
      GetParam());
  // The two nil and OnClear pairs at the front come from the handshake, the last pair from the
  // close. The first request call sees 4 + 4 = 8 bytes; the flush sees 8 + 6 = 14 and carries the
  // time of packet 5, the last one that contributed.
  EXPECT_EQ(r.rec->Calls(0),
            (Calls{"OnResponse t=0 nil", "OnClear", "OnResponse t=0 nil", "OnClear",
                   "OnRequest t=" + T(4) + " n=8", "OnRequest t=" + T(5) + " n=14",
                   "OnResponse t=" + T(6) + " n=7", "OnResponse t=0 nil", "OnClear"}));
  EXPECT_EQ(r.rec->Conns()[0].requestBytes, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(r.eventList, (std::vector<int>{ConnOpenSyn, ConnCloseFin}));
  EXPECT_EQ(r.rec->ConnCount(), 1u);
}

// Connections still open when the capture ends are flushed and cleared.
TEST_P(ModeTest, EndOfCaptureClosesOpenConnections) {
  FileRun r;
  // A decoder that never consumes shows each step of the final flush: the call on arrival, a
  // second delivery of the same bytes at the end, then the nil call that gives them up, before the
  // response side and OnClear.
  r.rec->requestDefault = Act::Keep;
  r.Run({{0, true, 1000, 5000, kAckPsh, "*2\r\n", 1}, {1, true, 7000, 9000, kAckPsh, "PING\r\n", 2}},
        GetParam());
  EXPECT_EQ(r.rec->Calls(0),
            (Calls{"OnRequest t=" + T(1) + " n=4", "OnRequest t=" + T(1) + " n=4",
                   "OnRequest t=" + T(1) + " nil", "OnResponse t=0 nil", "OnClear"}));
  EXPECT_EQ(r.rec->Calls(1),
            (Calls{"OnRequest t=" + T(2) + " n=6", "OnRequest t=" + T(2) + " n=6",
                   "OnRequest t=" + T(2) + " nil", "OnResponse t=0 nil", "OnClear"}));
  // Only the two openings appear: closing a connection because the capture ended reports no close
  // event.
  EXPECT_EQ(r.eventList, (std::vector<int>{ConnOpenNoSyn, ConnOpenNoSyn}));
}

TEST_P(ModeTest, EncryptedConnectionIsNoLongerDecoded) {
  FileRun r;
  r.rec->requestScript = {Act::Encrypted};
  r.Run({{0, true, 1000, 5000, kAckPsh, "\x16\x03\x01\x02", 1},
         {0, false, 5000, 1004, kAckPsh, "\x16\x03\x03", 2},
         {0, true, 1004, 5003, kAckPsh, "\x17\x03\x03", 3},
         {0, true, 1007, 5003, kFin | kAck, "", 4},
         {0, false, 5003, 1008, kFin | kAck, "", 5}},
        GetParam());
  // After the decoder answers Encrypted there is one OnClear and nothing else, not even the nil
  // calls of an ordinary close. The connection stays tracked all the same, since the FINs still
  // produce ConnCloseFin below.
  Calls want = {"OnRequest t=" + T(1) + " n=4", "OnClear"};
  EXPECT_EQ(r.rec->Calls(0), want);
  // A worker reports encryption on its own thread, so only the set of
  // events is fixed.
  std::sort(r.eventList.begin(), r.eventList.end());
  // The actual list was sorted by enumerator value, so the expected one has to be written in
  // ascending value too, not in order of time.
  EXPECT_EQ(r.eventList, (std::vector<int>{ConnOpenNoSyn, ConnCloseFin, ConnEncrypted}));
}

// A client that writes and closes at once: its last data rides on the FIN.
TEST_P(ModeTest, DataOnTheFinIsDelivered) {
  // ECHO x with its line end is 8 bytes, 1006 to 1013, and the FIN itself takes 1014, hence the
  // server's acknowledgement of 1015. Dropping the payload of a FIN packet would lose the second
  // command from requestBytes.
  FileRun r;
  r.Run({{0, true, 1000, 5000, kAckPsh, "PING\r\n", 1},
         {0, true, 1006, 5000, kFin | kAckPsh, "ECHO x\r\n", 2},
         // After the client's FIN the server still answers, then closes.
         {0, false, 5000, 1015, kAckPsh, "+PONG\r\n$1\r\nx\r\n", 3},
         {0, false, 5012, 1016, kFin | kAck, "", 4}},
        GetParam());
  EXPECT_EQ(r.rec->Conns()[0].requestBytes, "PING\r\nECHO x\r\n");
  EXPECT_EQ(r.eventList, (std::vector<int>{ConnOpenNoSyn, ConnCloseFin}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(CapSyncModeSync, CapSyncModeAsync, CapSyncModeAuto),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test name. GoogleTest
                           // requires these suffixes to be unique and made of letters, digits and
                           // underscores.
                           return std::string(info.param == CapSyncModeSync    ? "sync"
                                              : info.param == CapSyncModeAsync ? "async"
                                                                               : "auto");
                         });

TEST(Sniffer, EvictsTheLeastRecentlyUsed) {
  FileRun r;
  r.Run({{0, true, 100, 7, kAckPsh, "PING\r\n", 1},
         {1, true, 200, 7, kAckPsh, "PING\r\n", 2},
         {2, true, 300, 7, kAckPsh, "PING\r\n", 3}},
        CapSyncModeSync, 2);
  // With room for two connections, the third client pushes out client 0. The eviction is reported
  // before the opening that caused it, so the table does not exceed its limit even briefly.
  EXPECT_EQ(r.eventList,
            (std::vector<int>{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn}));
  auto g = r.rec->Global();
  // Gives the position of a line in the global call order. A line that never came yields g.size(),
  // which is larger than any real position, so a missing OnClear fails the comparison below.
  auto at = [&](const std::string& s) { return std::find(g.begin(), g.end(), s) - g.begin(); };
  EXPECT_LT(at("0:OnClear"), at("2:OnRequest t=" + T(3) + " n=6"));
}

// The table holds two connections, so client 2 evicts whichever was used less recently. If client
// 0 last sent a request, the later pure ACKs count as use and client 1 goes. If client 0 had its
// response already, the ACKs change nothing, client 0 is still older than client 1 and goes
// itself.
TEST(Sniffer, PureAckRefreshesOnlyAfterARequest) {
  struct Case {
    const char* name;
    bool answered;  // client 0's last data packet was the server's response
    int evicted;
  };
  for (const auto& c : {Case{"last op request", false, 1}, Case{"last op response", true, 0}}) {
    SCOPED_TRACE(c.name);
    FileRun r;
    std::vector<Pkt> pkts = {{0, true, 100, 7, kAckPsh, "PING\r\n", 1}};
    if (c.answered) pkts.push_back({0, false, 7, 106, kAckPsh, "+PONG\r\n", 2});
    pkts.push_back({1, true, 200, 7, kAckPsh, "PING\r\n", 3});
    // Pure ACKs for client 0, from both sides.
    pkts.push_back({0, true, 106, 14, kAck, "", 4});
    pkts.push_back({0, false, 14, 106, kAck, "", 5});
    pkts.push_back({2, true, 300, 7, kAckPsh, "PING\r\n", 6});
    r.Run(pkts, CapSyncModeSync, 2);
    auto g = r.rec->Global();
    auto at = [&](const std::string& s) { return std::find(g.begin(), g.end(), s) - g.begin(); };
    const std::string third = "2:OnRequest t=" + T(6) + " n=6";
    EXPECT_LT(at(std::to_string(c.evicted) + ":OnClear"), at(third));
    // The survivor is cleared too, but only when the run ends, so its OnClear comes after the
    // third client's request.
    EXPECT_GT(at(std::to_string(1 - c.evicted) + ":OnClear"), at(third));
  }
}

TEST(Sniffer, WhichPacketsCreateConnections) {
  struct Case {
    const char* name;
    std::vector<Pkt> pkts;
    std::vector<int> events;
  };
  // An empty event list means that no connection was created. Client data and a SYN from either
  // side open one; server data, a pure ACK and a FIN do not. A SYN-ACK on its own is reported as
  // ConnOpenNoSyn. A FIN from the server closes at once, unlike the client's half close in the
  // mode tests.
  const Case cases[] = {
      {"client SYN", {{0, true, 999, 0, kSyn, "", 1}}, {ConnOpenSyn}},
      {"request with payload", {{0, true, 1000, 5, kAckPsh, "PING\r\n", 1}}, {ConnOpenNoSyn}},
      {"response with payload", {{0, false, 5, 1000, kAckPsh, "+PONG\r\n", 1}}, {}},
      {"server SYN-ACK", {{0, false, 4999, 1000, kSyn | kAck, "", 1}}, {ConnOpenNoSyn}},
      {"pure ACK", {{0, true, 1000, 5, kAck, "", 1}}, {}},
      {"FIN of an untracked client", {{0, true, 1000, 5, kFin | kAck, "", 1}}, {}},
      {"FIN from the server",
       {{0, true, 1000, 5, kAckPsh, "PING\r\n", 1}, {0, false, 5, 1006, kFin | kAck, "", 2}},
       {ConnOpenNoSyn, ConnCloseFin}},
      {"RST alone",
       {{0, true, 1000, 5, kAckPsh, "PING\r\n", 1}, {0, true, 1006, 0, kRst, "", 2}},
       {ConnOpenNoSyn, ConnCloseRst}},
      {"RST with FIN counts as FIN",
       {{0, true, 1000, 5, kAckPsh, "PING\r\n", 1}, {0, true, 1006, 0, kRst | kFin, "", 2}},
       {ConnOpenNoSyn, ConnCloseFin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRun r;
    r.Run(c.pkts);
    EXPECT_EQ(r.eventList, c.events);
  }
}

TEST(Sniffer, SynToFirstResponseLatency) {
  // The last field of a packet is its time in microseconds. The SYN at 1000 starts the
  // measurement, and the SYN-ACK at 1100 does not end it because it carries no payload.
  const std::vector<Pkt> handshake = {{0, true, 999, 0, kSyn, "", 1000},
                                      {0, false, 4999, 1000, kSyn | kAck, "", 1100},
                                      {0, true, 1000, 5000, kAck, "", 1200}};
  struct Case {
    const char* name;
    std::vector<Pkt> then;
    std::vector<Duration> want;
  };
  // The first server payload at 4000 gives 4000 - 1000 = 3000 microseconds, the expected 3 ms, and
  // the one at 5000 adds no second value. A request before the first response cancels the
  // measurement. The last case is 10001000 - 1000 microseconds, exactly 10 s, so the bound itself
  // is already excluded.
  const Case cases[] = {
      {"server speaks first",
       {{0, false, 5000, 1000, kAckPsh, "hello", 4000}, {0, false, 5005, 1000, kAckPsh, "again", 5000}},
       {std::chrono::milliseconds(3)}},
      {"client speaks first",
       {{0, true, 1000, 5000, kAckPsh, "PING\r\n", 2000}, {0, false, 5000, 1006, kAckPsh, "+PONG\r\n", 4000}},
       {}},
      {"10 s or more is dropped", {{0, false, 5000, 1000, kAckPsh, "late", 10001000}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRun r;
    auto pkts = handshake;
    pkts.insert(pkts.end(), c.then.begin(), c.then.end());
    r.Run(pkts);
    EXPECT_EQ(r.latencyList, c.want);
  }
}

TEST(Sniffer, InvalidLatencyLoggedOncePerProcess) {
  LogCapture logs;
  // Both rounds use a new sniffer and a different client, so a single message shows that the
  // memory of having logged it belongs to neither. 700 s is printed as 11m40s.
  for (int i = 0; i < 2; ++i) {
    FileRun r;
    r.Run({{i, true, 999, 0, kSyn, "", 0},
           {i, false, 5000, 1000, kAckPsh, "hello", 700000000}});  // 700 s later
    EXPECT_TRUE(r.latencyList.empty());
  }
  EXPECT_EQ(logs.Count("invalid latency 11m40s == packet.ts="), 1);
}

// The text has to be a valid address literal, because the parse result is dereferenced directly.
Endpoint EndpointOf(const char* ip, int port) { return Endpoint::Of({*pcap::IP::Parse(ip), port}); }

// Keys compare every field: the two IPv6 clients that one 48-bit fold of
// the address merges, the same client port towards two servers, and an
// IPv4 address beside the IPv6 address with the same words.
TEST(Sniffer, ConnectionKeysCompareInFull) {
  const Endpoint server = EndpointOf("2001:db8::5", 6379);
  struct Case {
    const char* name;
    tcpConnectionKey a, b;
  } cases[] = {
      {"colliding IPv6 clients",
       {EndpointOf("2001:db8::1", 40000), server},
       {EndpointOf("2001:db8::100:0:100:0", 40000), server}},
      {"one client port, two servers",
       {EndpointOf("10.0.0.1", 40000), EndpointOf("10.0.0.5", 6379)},
       {EndpointOf("10.0.0.1", 40000), EndpointOf("10.0.0.6", 6379)}},
      {"server ports",
       {EndpointOf("10.0.0.1", 40000), EndpointOf("10.0.0.5", 6379)},
       {EndpointOf("10.0.0.1", 40000), EndpointOf("10.0.0.5", 6380)}},
      {"family",
       {EndpointOf("10.0.0.1", 40000), EndpointOf("10.0.0.5", 6379)},
       {EndpointOf("a00:1::", 40000), EndpointOf("a00:5::", 6379)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.a == c.b);
    // Looking up b while only a is stored must find nothing, even if both keys hash to the same
    // place. Find returns a pointer to the stored shared_ptr, hence the double dereference.
    FlatTable<int, tcpConnectionKey> t;
    t.Insert(c.a, std::make_shared<int>(1));
    EXPECT_EQ(t.Find(c.b), nullptr);
    t.Insert(c.b, std::make_shared<int>(2));
    EXPECT_EQ(**t.Find(c.a), 1);
    EXPECT_EQ(**t.Find(c.b), 2);
    // Take removes the entry and hands out its value. The other key must still be found
    // afterwards, which matters when both share a probe sequence.
    EXPECT_EQ(*t.Take(c.a), 1);
    EXPECT_EQ(**t.Find(c.b), 2);
  }
  // IPv4-mapped bindings are IPv4, as packets carry them.
  EXPECT_EQ(EndpointOf("::ffff:10.0.0.5", 6379), EndpointOf("10.0.0.5", 6379));
  EXPECT_EQ(Format("%v", tcpConnectionKey{EndpointOf("2001:db8::1", 40000), server}),
            "[2001:db8::1]:40000->[2001:db8::5]:6379");
}

// One client port talking to two bound servers, and the colliding IPv6
// pair towards one server: four connections, each response finding its own.
TEST(Sniffer, ServersAndClientsApartByFullEndpoints) {
  std::string dir = twa::testutil::MakeTempDir("sniffer-keys");
  twa::testutil::CaptureWriter w(twa::testutil::kLinkEthernet);
  // Callers name client and server, and req decides which of them is the source. The ports are the
  // same for every connection, so only the addresses can tell the four apart.
  auto add = [&](const char* client, const char* server, bool req, uint32_t seq, uint32_t ack,
                 const std::string& payload, int32_t usec) {
    twa::testutil::Segment s;
    s.src = req ? client : server;
    s.dst = req ? server : client;
    s.sport = req ? 40000 : 6379;
    s.dport = req ? 6379 : 40000;
    s.seq = seq;
    s.ack = ack;
    s.flags = kAckPsh;
    s.payload = payload;
    w.Add(twa::testutil::EthernetFrame(twa::testutil::IpPacket(s)), kSec, usec);
  };
  // Requests are 7 bytes long, so their responses acknowledge seq + 7. The first two responses
  // arrive in the opposite order of their requests: matching by client port or by order alone
  // would swap them.
  add("10.0.0.1", "10.0.0.5", true, 100, 7, "GET a\r\n", 1);
  add("10.0.0.1", "10.0.0.6", true, 500, 9, "GET b\r\n", 2);
  add("10.0.0.1", "10.0.0.6", false, 9, 507, "$-1\r\n", 3);
  add("10.0.0.1", "10.0.0.5", false, 7, 107, "$-1\r\n", 4);
  add("2001:db8::1", "2001:db8::5", true, 100, 7, "GET c\r\n", 5);
  add("2001:db8::100:0:100:0", "2001:db8::5", true, 900, 3, "GET d\r\n", 6);
  add("2001:db8::1", "2001:db8::5", false, 7, 107, "$-1\r\n", 7);
  add("2001:db8::100:0:100:0", "2001:db8::5", false, 3, 907, "$-1\r\n", 8);
  ASSERT_TRUE(w.WriteFile(dir + "/k.pcap"));
  auto p = pcap::Pcap::OpenOffline(dir + "/k.pcap");
  ASSERT_TRUE(p.has_value());
  auto rec = std::make_shared<Recorder>();
  auto s = TcpConnectionSniffer::New(
      "keys", std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p),
      {pcap::TCPAddr{*pcap::IP::Parse("10.0.0.5"), 6379},
       pcap::TCPAddr{*pcap::IP::Parse("10.0.0.6"), 6379},
       pcap::TCPAddr{*pcap::IP::Parse("2001:db8::5"), 6379}},
      RecordingHandler::Factory(rec));
  s->Run(10);
  ASSERT_EQ(rec->ConnCount(), 4u);
  const char* requests[] = {"GET a\r\n", "GET b\r\n", "GET c\r\n", "GET d\r\n"};
  // Capture times of the responses, listed by connection id. Client a's answer is the packet at 4,
  // because the one at 3 came from the second server.
  const int responses[] = {4, 3, 7, 8};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec->Conns()[i].requestBytes, requests[i]);
    EXPECT_EQ(rec->Calls(i)[1], "OnResponse t=" + T(responses[i]) + " n=5");
  }
  twa::testutil::RemoveTree(dir);
}

TEST(Sniffer, TlsClientHelloIsRecognised) {
  // The length is given explicitly because the data contains zero bytes; built from the plain
  // literal, the string would end at the first of them.
  const std::string hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
  auto bytes = [](const std::string& t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  // In these cases a match needs 0x16 as the first byte, 0x03 as the second and 0x01 as the sixth,
  // while the third may vary. Five bytes are too few to decide and count as no match.
  struct Case {
    const char* name;
    std::string data;
    bool want;
  } cases[] = {
      {"ClientHello", hello, true},
      {"TLS 1.3 record version", std::string("\x16\x03\x03\x00\x10\x01", 6), true},
      {"ServerHello", std::string("\x16\x03\x03\x00\x10\x02", 6), false},
      {"application data", std::string("\x17\x03\x03\x00\x10\x01", 6), false},
      {"SSL 2 style version", std::string("\x16\x02\x00\x00\x10\x01", 6), false},
      {"cut before the handshake type", hello.substr(0, 5), false},
      {"RESP", "*1\r\n$4\r\nPING\r\n", false},
      {"inline", "PING\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTLSClientHello(bytes(c.data)), c.want);
  }
}

// A ClientHello at the start of a client's data flags the connection
// encrypted (the decoder never sees it), and the server is named once.
TEST_P(ModeTest, TlsConnectionsAreEncryptedAndSaidOnce) {
  LogCapture logs;
  FileRun r;
  const std::string hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
  // Client 0 sends readable text at 111, right after its 11 bytes of hello. It must not reach the
  // decoder either: the decision taken at the start holds for the rest of the connection. Client 2
  // shows that others on the same server are still decoded.
  r.Run({{0, true, 100, 1, kAckPsh, hello, 1},
         {1, true, 200, 1, kAckPsh, hello, 2},
         {0, true, 111, 1, kAckPsh, "PING\r\n", 3},
         {2, true, 300, 1, kAckPsh, "PING\r\n", 4}},
        GetParam());
  // Counted rather than compared as a list, so the place of these events among the openings does
  // not matter.
  EXPECT_EQ(std::count(r.eventList.begin(), r.eventList.end(), ConnEncrypted), 2);
  EXPECT_EQ(logs.Count("carries TLS: its encrypted connections cannot be decoded"), 1);
  ASSERT_EQ(r.rec->ConnCount(), 3u);
  // A handler exists for these connections as well, so calls such as OnClear are allowed; only
  // requests are ruled out.
  for (int id : {0, 1}) {
    for (const std::string& call : r.rec->Calls(id)) EXPECT_EQ(call.rfind("OnRequest", 0), std::string::npos) << call;
  }
  EXPECT_EQ(r.rec->Conns()[2].requestBytes, "PING\r\n");
}

TEST(Sniffer, IPv6ClientsAndBinding) {
  std::string dir = twa::testutil::MakeTempDir("sniffer-v6");
  twa::testutil::CaptureWriter w(twa::testutil::kLinkEthernet);
  auto add = [&](const char* client, uint16_t cport, bool req, uint32_t seq, uint32_t ack,
                 const std::string& payload, int32_t usec) {
    twa::testutil::Segment s;
    s.src = req ? client : "2001:db8::5";
    s.dst = req ? "2001:db8::5" : client;
    s.sport = req ? cport : 6379;
    s.dport = req ? 6379 : cport;
    s.seq = seq;
    s.ack = ack;
    s.flags = kAckPsh;
    s.payload = payload;
    w.Add(twa::testutil::EthernetFrame(twa::testutil::IpPacket(s)), kSec, usec);
  };
  add("2001:db8::1", 40000, true, 100, 7, "PING\r\n", 1);
  add("2001:db8::2", 40000, true, 200, 9, "PING\r\n", 2);
  add("2001:db8::1", 40000, false, 7, 106, "+PONG\r\n", 3);
  ASSERT_TRUE(w.WriteFile(dir + "/v6.pcap"));
  auto p = pcap::Pcap::OpenOffline(dir + "/v6.pcap");
  ASSERT_TRUE(p.has_value());
  auto rec = std::make_shared<Recorder>();
  auto events = std::make_shared<Chan<ConnectionState>>(64);
  auto s = TcpConnectionSniffer::New("v6", std::make_shared<pcap::LibpcapTcpPacketGenerator>(*p),
                                     {pcap::TCPAddr{*pcap::IP::Parse("2001:db8::5"), 6379}},
                                     RecordingHandler::Factory(rec));
  s->ConnectionEvent = events;
  s->Run(10);
  EXPECT_EQ(Drain(*events), (std::vector<int>{ConnOpenNoSyn, ConnOpenNoSyn}));
  ASSERT_EQ(rec->ConnCount(), 2u);
  EXPECT_EQ(rec->Calls(0)[1], "OnResponse t=" + T(3) + " n=7");  // the response found its client
  EXPECT_EQ(rec->Conns()[1].requestBytes, "PING\r\n");
  twa::testutil::RemoveTree(dir);
}

// Runs a sniffer over a scripted source on a thread of its own.
struct LiveRun {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ScriptedSource> src = std::make_shared<ScriptedSource>();
  std::shared_ptr<Chan<ConnectionState>> events = std::make_shared<Chan<ConnectionState>>(1024);
  std::shared_ptr<TcpConnectionSniffer> s;
  std::thread th;

  // Mode, event channel and timeouts are set here, before any thread exists. Tests likewise change
  // the recorder's public fields before Start, since those are written without its lock.
  explicit LiveRun(CapSyncMode mode, std::string device = "scripted", AsyncTimeouts t = {}) {
    s = TcpConnectionSniffer::New(device, src, ServerBinding(), RecordingHandler::Factory(rec));
    s->ConnectionEvent = events;
    s->SetSyncMode(mode);
    s->SetAsyncTimeouts(t);
  }
  // The thread uses this object, which therefore must stay in place until the destructor has
  // joined it. The loop polls 5000 times with pauses of 200 microseconds, about a second, and then
  // returns even if the sniffer never registered.
  void Start(uint32_t maxConn = 100) {
    th = std::thread([this, maxConn] { s->Run(maxConn); });
    // Registered once GetPacketStats answers.
    for (int i = 0; i < 5000 && !s->GetPacketStats(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Starts with the decoder faulting at the first request it is handed.
  void StartFaulting() {
    // Has to come before Start, as the script is filled without the lock under which the handlers
    // read it.
    rec->requestScript = {Act::Fault};
    Start();
  }
  // Waits until the sniffer tracks n connections; false on time-out.
  bool WaitConnections(size_t n) {
    for (int i = 0; i < 5000 && s->ConnectionCount() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Compared once more after the loop, so that a count reached during the last pause still
    // succeeds.
    return s->ConnectionCount() == n;
  }
  // May be called repeatedly: the destructor calls it after tests that have stopped or joined the
  // thread themselves, and joinable() skips the second join.
  void Stop() {
    src->BreakLoop();
    if (th.joinable()) th.join();
  }
  ~LiveRun() { Stop(); }
};

TEST(Sniffer, AutoModeSwitchesAtTheFirstHeldBackPacket) {
  LiveRun r(CapSyncModeAuto);
  r.rec->requestScript = {Act::Keep};
  r.Start();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "PING\r\n", 1});  // consumed: stays synchronous
  r.src->Feed({1, true, 2000, 5000, kAckPsh, "*1\r\n", 2});    // held back: switches
  ASSERT_TRUE(r.src->WaitFed(2));
  EXPECT_EQ(r.s->ActiveAsyncConns(), 1);
  r.src->Feed({1, true, 2004, 5000, kAckPsh, "$4\r\nPING\r\n", 3});
  r.src->Feed({1, false, 5000, 2014, kAckPsh, "+PONG\r\n", 4});
  ASSERT_TRUE(r.rec->WaitCalls(1, 3, std::chrono::seconds(5)));
  r.Stop();
  EXPECT_EQ(r.s->ActiveAsyncConns(), 0);
  EXPECT_EQ(r.rec->Conns()[1].requestBytes, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(r.rec->Calls(1).back(), "OnClear");
}

TEST(Sniffer, AsyncWorkerDeliversHeldBackDataAfterSilence) {
  // Scaled-down thresholds: 4 ms first wait, force beyond 50 ms. A single
  // held-back packet waits 4, 8, 16, 32 and 64 ms (124 ms of silence)
  // before it is delivered by force. Nothing is missing, so it stays: its
  // rest may still come. Only the end of the connection gives it up.
  AsyncTimeouts t{std::chrono::milliseconds(4), std::chrono::milliseconds(50)};
  LiveRun r(CapSyncModeAsync, "scripted", t);
  r.rec->requestDefault = Act::Keep;
  r.rec->stampSteady = true;
  r.Start();
  // Taken before the packet is fed, so the measured silence can only come out longer than the real
  // one and the lower bound below holds on a slow machine.
  auto t0 = std::chrono::steady_clock::now();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "*1\r\n", 1});
  ASSERT_TRUE(r.rec->WaitCalls(0, 2, std::chrono::seconds(5)));
  auto calls = r.rec->Calls(0);
  EXPECT_EQ(calls[0], "OnRequest t=" + T(1) + " n=4");
  EXPECT_EQ(calls[1], "OnRequest t=" + T(1) + " n=4");  // forced delivery
  // The handler stamps the time before it adds its line, so two visible lines guarantee two time
  // stamps.
  auto times = r.rec->callTimes;
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - t0, std::chrono::milliseconds(124));
  // The next doubled wait would be 128 ms, so a timer still running would have shown itself within
  // these 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.rec->Calls(0).size(), 2u);  // no timer is left
  r.Stop();
  // The third and fourth lines come from the end of the connection: one more delivery of the kept
  // bytes, then the nil call that abandons them.
  EXPECT_EQ(r.rec->Calls(0), (Calls{"OnRequest t=" + T(1) + " n=4", "OnRequest t=" + T(1) + " n=4",
                                    "OnRequest t=" + T(1) + " n=4", "OnRequest t=" + T(1) + " nil",
                                    "OnResponse t=0 nil", "OnClear"}));
  EXPECT_EQ(r.s->ActiveAsyncConns(), 0);
}

TEST(Sniffer, AsyncWorkerGivesUpAHoleAfterSilence) {
  AsyncTimeouts t{std::chrono::milliseconds(4), std::chrono::milliseconds(50)};
  LiveRun r(CapSyncModeAsync, "scripted", t);
  r.rec->requestDefault = Act::Keep;
  r.Start();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "*1\r\n", 1});
  r.src->Feed({0, true, 1008, 5000, kAckPsh, "xy", 2});  // 1004..1007 never come
  ASSERT_TRUE(r.rec->WaitCalls(0, 5, std::chrono::seconds(5)));
  auto calls = r.rec->Calls(0);
  // An early attempt, then after the long silence the hole is given up and
  // what follows it is delivered.
  EXPECT_EQ(calls[1], "OnRequest t=" + T(1) + " n=4");
  EXPECT_EQ(calls[3], "OnRequest t=" + T(1) + " nil");
  // The delivery behind the hole carries the zero time and only the 2 bytes that follow it; the 4
  // bytes before it were abandoned with the nil call.
  EXPECT_EQ(calls[4], "OnRequest t=0 n=2");
  r.Stop();
  EXPECT_EQ(r.s->ActiveAsyncConns(), 0);
}

TEST(Sniffer, AsyncWorkerTriesMultiPacketMessagesEarly) {
  // With a second packet of the same message the first silence already
  // brings a non-forced attempt; a decoder that consumes ends the wait.
  AsyncTimeouts t{std::chrono::milliseconds(4), std::chrono::milliseconds(50)};
  LiveRun r(CapSyncModeAsync, "scripted", t);
  r.rec->requestScript = {Act::Keep};
  r.rec->stampSteady = true;
  r.Start();
  auto t0 = std::chrono::steady_clock::now();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "*1\r\n", 1});
  r.src->Feed({0, true, 1004, 5000, kAckPsh, "$4\r\n", 2});
  ASSERT_TRUE(r.rec->WaitCalls(0, 2, std::chrono::seconds(5)));
  EXPECT_EQ(r.rec->Calls(0)[1], "OnRequest t=" + T(2) + " n=8");
  // Being below the force threshold of 50 ms shows that this was the early attempt and not a
  // forced delivery.
  EXPECT_LT(r.rec->callTimes[1] - t0, std::chrono::milliseconds(50));
  // Readable without stopping the sniffer, because the handler stores consumed bytes before it
  // adds the line WaitCalls has just seen.
  EXPECT_EQ(r.rec->Conns()[0].requestBytes, "*1\r\n$4\r\n");
}

TEST(Sniffer, AsyncCloseReturnsAtOnceWorkerFinishesLater) {
  LiveRun r(CapSyncModeAsync);
  r.rec->requestDefault = Act::Keep;
  r.Start();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "*1\r\n", 1});
  ASSERT_TRUE(r.rec->WaitCalls(0, 1, std::chrono::seconds(5)));
  EXPECT_EQ(r.s->ActiveAsyncConns(), 1);
  // The 4 bytes of data end at 1003, the FIN takes 1004, and the server's FIN acknowledges 1005.
  // That second FIN completes the close.
  r.src->Feed({0, true, 1004, 5000, kFin | kAck, "", 2});
  r.src->Feed({0, false, 5000, 1005, kFin | kAck, "", 3});
  ASSERT_TRUE(r.src->WaitFed(3));  // the capture thread went on
  ASSERT_TRUE(r.rec->WaitCalls(0, 5, std::chrono::seconds(5)));
  EXPECT_EQ(r.rec->Calls(0),
            (Calls{"OnRequest t=" + T(1) + " n=4", "OnRequest t=" + T(1) + " n=4",
                   "OnRequest t=" + T(1) + " nil", "OnResponse t=0 nil", "OnClear"}));
  // The worker is still finishing when its OnClear line becomes visible, so the counter is polled
  // instead of being read once.
  for (int i = 0; i < 5000 && r.s->ActiveAsyncConns() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(r.s->ActiveAsyncConns(), 0);
  EXPECT_EQ(r.s->ConnectionCount(), 0u);
}

// The limit is state of the whole process, and the reassembly tests restore it to this same value
// after each test. Both places have to change together.
TEST(Sniffer, DefaultStreamLengthLimit) { EXPECT_EQ(StreamLengthLimit(), 100); }

// Waits double as in the scaled-down tests: 200, 400, 800, 1600, 3200 and 6400 ms. The last is the
// first beyond 5 s, so a single held-back packet is forced out after 12.6 s of silence.
TEST(Sniffer, DefaultAsyncTimeouts) {
  AsyncTimeouts t;
  EXPECT_EQ(t.first, std::chrono::milliseconds(200));
  EXPECT_EQ(t.force, std::chrono::seconds(5));
}

TEST(Sniffer, PacketStatsWhileRunningThenEOF) {
  LiveRun r(CapSyncModeSync);
  // The same error is returned before and after a run. LiveRun::Start depends on it to recognise
  // when the sniffer has registered.
  EXPECT_TRUE(r.s->GetPacketStats().error().Is(ErrEOF()));  // not running yet
  r.Start();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "PING\r\n", 1});
  r.src->Feed({1, true, 1000, 5000, kAckPsh, "PING\r\n", 2});
  ASSERT_TRUE(r.src->WaitFed(2));
  auto st = r.s->GetPacketStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ConnTracked, 2u);
  EXPECT_EQ(st->Captured, 2u);
  r.Stop();
  EXPECT_TRUE(r.s->GetPacketStats().error().Is(ErrEOF()));
  EXPECT_TRUE(r.src->closed_);
}

TEST(Sniffer, EndOfOneSnifferStopsAll) {
  LiveRun a(CapSyncModeSync, "dev-a");
  LiveRun b(CapSyncModeSync, "dev-b");
  a.Start();
  b.Start();
  // Both sniffers have to be running by now. Nothing stops b directly, so its join would hang if
  // the end of a did not reach it.
  a.src->EndFeed();  // a's capture ends by itself
  a.th.join();
  b.th.join();  // b was stopped by a's end
  EXPECT_GE(b.src->breaks_.load(), 1);
  EXPECT_TRUE(b.src->closed_);
}

TEST(Sniffer, ExitedSignalClosesAtTheEnd) {
  LiveRun r(CapSyncModeSync);
  r.s->exitedCh = std::make_shared<Signal>();
  // Held separately, so the signal can be examined whatever the sniffer does with its own pointer.
  auto ex = r.s->exitedCh;
  r.Start();
  EXPECT_FALSE(ex->Closed());
  r.Stop();
  EXPECT_TRUE(ex->Closed());
}

TEST(Sniffer, FaultOnTheCaptureThreadEndsTheRun) {
  // Declared before the sniffer and so destroyed after it: logging is still captured while
  // LiveRun's destructor stops the thread.
  LogCapture logs;
  LiveRun r(CapSyncModeSync, "faulty");
  r.StartFaulting();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "PING\r\n", 1});
  r.th.join();  // ends without BreakLoop
  EXPECT_EQ(logs.Count("TCP sniffer exiting with panic: [faulty] recording handler fault"), 1);
  EXPECT_TRUE(r.s->GetPacketStats().error().Is(ErrEOF()));
  EXPECT_TRUE(r.src->closed_);
}

TEST(Sniffer, FaultInAWorkerEndsOnlyThatConnection) {
  LogCapture logs;
  LiveRun r(CapSyncModeAsync, "faulty-async");
  r.StartFaulting();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "PING\r\n", 1});
  r.src->Feed({1, true, 1000, 5000, kAckPsh, "PING\r\n", 2});
  ASSERT_TRUE(r.rec->WaitCalls(1, 1, std::chrono::seconds(5)));
  // The two workers share one script, and whichever asks first gets the fault. The test therefore
  // checks only how many connections remain, not which one.
  EXPECT_TRUE(r.WaitConnections(1));  // the faulted one left the table
  EXPECT_EQ(logs.Count("Recovered from panic: [faulty-async] recording handler fault"), 1);
  r.Stop();
  EXPECT_EQ(r.s->ActiveAsyncConns(), 0);
}

// The capture thread takes the faulted connection out of its table before
// it looks at the next packet: that packet opens a new connection.
TEST(Sniffer, NextPacketAfterAWorkerFaultOpensANewConnection) {
  LogCapture logs;
  LiveRun r(CapSyncModeAsync, "faulty-again");
  r.StartFaulting();
  r.src->Feed({0, true, 1000, 5000, kAckPsh, "PING\r\n", 1});
  ASSERT_TRUE(r.rec->WaitCalls(0, 1, std::chrono::seconds(5)));
  // Waiting for the empty table makes sure the fault has been handled before the next packet is
  // fed.
  ASSERT_TRUE(r.WaitConnections(0));
  r.src->Feed({0, true, 1006, 5000, kAckPsh, "PING\r\n", 2});
  ASSERT_TRUE(r.rec->WaitCalls(1, 1, std::chrono::seconds(5)));
  EXPECT_EQ(r.s->ConnectionCount(), 1u);
  EXPECT_EQ(r.rec->Calls(1).front(), "OnRequest t=" + T(2) + " n=6");
  r.Stop();
  // Two openings and no close event: a connection lost to a decoder fault leaves the table without
  // being reported as closed.
  EXPECT_EQ(Drain(*r.events), (std::vector<int>{ConnOpenNoSyn, ConnOpenNoSyn}));
  EXPECT_EQ(logs.Count("Recovered from panic: [faulty-again] recording handler fault"), 1);
}

TEST(Sniffer, ByteCountersAndActivityFlags) {
  // Flags and byte counters belong to the process, and earlier tests have changed them. Taking a
  // flag also resets it, and the counters are compared as differences.
  TakeRequestSeen();
  TakeResponseSeen();
  auto [req0, resp0] = GetGlobalStats();
  FileRun r;
  r.Run({{0, true, 1000, 5000, kAckPsh, "PING\r\n", 1}, {0, false, 5000, 1006, kAck, "", 2}});
  auto [req1, resp1] = GetGlobalStats();
  // A packet counts with its headers, 20 bytes each for IPv4 and TCP without options. PING adds 6
  // bytes of payload, while the server's empty ACK counts 40.
  EXPECT_EQ(req1 - req0, 6u + 40u);
  EXPECT_EQ(resp1 - resp0, 40u);
  EXPECT_TRUE(TakeRequestSeen());
  EXPECT_FALSE(TakeRequestSeen());
  EXPECT_FALSE(TakeResponseSeen());  // the response carried no payload
}

TEST(Sniffer, ZeroCapacityEndsTheRunWithAFault) {
  LogCapture logs;
  LiveRun r(CapSyncModeSync, "zero");
  // The thread is started by hand because Start would poll for packet statistics that a run ending
  // at once may never offer.
  r.th = std::thread([&] { r.s->Run(0); });
  r.th.join();
  EXPECT_EQ(logs.Count("TCP sniffer exiting with panic: [zero] invalid list capacity"), 1);
  EXPECT_TRUE(r.src->closed_);
}

}  // namespace
}  // namespace twa::sniffer
