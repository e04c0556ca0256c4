// Reassembly driven packet by packet on one connection, synchronously, with
// the recording decoder. Payloads live in a buffer that is scribbled over
// after every push, as libpcap reuses its buffer: anything reassembly kept
// without cloning would show up as '#' bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sniffer/internal/connection.h"
#include "sniffer/recording_handler.h"

namespace twa::sniffer {
namespace {

using testing::Act;
using testing::Recorder;
using testing::RecordingHandler;
using Calls = std::vector<std::string>;

const Calls kFresh = {"OnResponse t=0 nil", "OnReset"};

Calls Cat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ReassemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<Recorder>();
    c_ = std::make_shared<tcpConnection>();
    c_->handler = std::make_unique<RecordingHandler>(rec_);
  }
  void TearDown() override { SetStreamLengthLimit(100); }

  tcpConnection::PushResult Push(bool req, uint32_t seq, uint32_t ack, const std::string& payload,
                                 int64_t t, uint16_t flags = pcap::TCP_ACK) {
    buf_.assign(payload.begin(), payload.end());
    pcap::TcpPacket p;
    p.IsRequest = req;
    p.IsIPv4 = true;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.Timestamp = pcap::PacketTime(std::chrono::nanoseconds(t));
    p.Payload = {buf_.data(), buf_.size()};
    auto r = c_->pushPacket(p);
    std::fill(buf_.begin(), buf_.end(), '#');
    return r;
  }
  Calls CallLog() { return rec_->Calls(0); }
  std::string RequestBytes() { return rec_->Conns()[0].requestBytes; }

  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<tcpConnection> c_;
  std::vector<uint8_t> buf_;
};

TEST_F(ReassemblyTest, ConsumedRequestThenItsResponse) {
  EXPECT_FALSE(Push(true, 1000, 5000, "PING\r\n", 1).pending);
  EXPECT_FALSE(Push(false, 5000, 1006, "+PONG\r\n", 2).pending);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=6", "OnResponse t=2 n=7"}));
  // The next request starts a new exchange with OnReset only.
  Push(true, 1006, 5007, "PING\r\n", 3);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=6", "OnResponse t=2 n=7", "OnReset",
                                    "OnRequest t=3 n=6"}));
  EXPECT_EQ(c_->nextSequenceNumber, 1012u);
}

TEST_F(ReassemblyTest, RequestInTwoPacketsFlushedByItsResponse) {
  rec_->requestScript = {Act::Keep};
  auto r = Push(true, 1000, 5000, "*1\r\n$4\r\n", 1);
  EXPECT_TRUE(r.pending);
  EXPECT_TRUE(Push(true, 1008, 5000, "PING\r\n", 2).pending);  // appended, no call
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=8"}));
  Push(false, 5000, 1014, "+PONG\r\n", 3);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=8", "OnRequest t=2 n=14", "OnResponse t=3 n=7"}));
  EXPECT_EQ(RequestBytes(), "*1\r\n$4\r\nPING\r\n");
  EXPECT_TRUE(c_->processingResponse);
}

TEST_F(ReassemblyTest, ResponseAcknowledgingTooFewBytes) {
  struct Case {
    const char* name;
    bool seenResponse;
    Calls tail;
  };
  const Case cases[] = {
      {"after an earlier response", true,
       {"OnRequest t=4 n=10", "OnResponse t=0 nil", "OnResponse t=0 nil", "OnReset"}},
      {"first exchange", false, {"OnRequest t=4 n=10", "OnResponse t=0 nil", "OnReset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Calls want = kFresh;
    if (c.seenResponse) {
      rec_->requestScript = {Act::Consume, Act::Keep};
      Push(true, 1000, 5000, "AAAAA", 1);
      Push(false, 5000, 1005, "rrr", 2);
      want = Cat(want, {"OnRequest t=1 n=5", "OnResponse t=2 n=3", "OnReset"});
    } else {
      rec_->requestScript = {Act::Keep};
    }
    Push(true, 1005, 5003, "BBBBB", 3);
    Push(true, 1010, 5003, "CCCCC", 4);
    auto r = Push(false, 5003, 1012, "x", 5);  // acknowledges 7 of 10
    EXPECT_FALSE(r.pending);
    want = Cat(want, {"OnRequest t=3 n=5"});
    EXPECT_EQ(CallLog(), Cat(want, c.tail));
    EXPECT_EQ(c_->nextSequenceNumber, 0u);
    EXPECT_TRUE(c_->response.packets.empty());
  }
}

TEST_F(ReassemblyTest, PacketBeforeTheWholeMessageStartsOver) {
  rec_->requestScript = {Act::Keep, Act::Keep};
  Push(true, 300, 7, std::string(100, 'c'), 1);
  Push(true, 100, 7, std::string(100, 'a'), 2);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=100", "OnRequest t=1 n=100", "OnRequest t=1 nil",
                                    "OnResponse t=0 nil", "OnClear", "OnRequest t=2 n=100"}));
  EXPECT_EQ(RequestBytes(), std::string(100, 'a'));
}

TEST_F(ReassemblyTest, PacketInsertedBetweenBufferedOnes) {
  rec_->requestScript = {Act::Keep};
  Push(true, 100, 7, std::string(100, 'a'), 1);
  Push(true, 300, 7, std::string(100, 'c'), 2);
  Push(true, 200, 7, std::string(100, 'b'), 3);
  ASSERT_EQ(c_->request.packets.size(), 3u);
  EXPECT_EQ(c_->request.packets[1].Seq, 200u);
  Push(false, 9000, 400, "ok", 4);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=100", "OnRequest t=2 n=300", "OnResponse t=4 n=2"}));
  EXPECT_EQ(RequestBytes(), std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
}

TEST_F(ReassemblyTest, DuplicatesAreDropped) {
  rec_->requestScript = {Act::Keep};
  Push(true, 100, 7, "0123456789", 1);
  Push(true, 110, 7, "abcdefghij", 2);
  struct Case {
    uint32_t seq;
    const char* why;
  };
  for (const auto& c : {Case{110, "last buffered"}, Case{100, "first buffered"}}) {
    SCOPED_TRACE(c.why);
    auto r = Push(true, c.seq, 7, "XXXXXXXXXX", 3);
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(c_->request.packets.size(), 2u);
  }
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=10"}));
}

TEST_F(ReassemblyTest, RepeatOfTheLastPacketOfAnEmptiedStream) {
  Push(true, 100, 7, "PING\r\n", 1);
  Push(true, 100, 7, "PING\r\n", 2);  // retransmission after it was consumed
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=6"}));
  EXPECT_EQ(RequestBytes(), "PING\r\n");
}

TEST_F(ReassemblyTest, StreamLengthLimitDeliversByForce) {
  SetStreamLengthLimit(3);
  rec_->requestDefault = Act::Keep;
  for (int i = 0; i < 5; ++i) Push(true, 100 + 10 * i, 7, std::string(10, char('a' + i)), i + 1);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=10", "OnRequest t=3 n=30", "OnRequest t=3 nil",
                                    "OnRequest t=4 n=10"}));
  ASSERT_EQ(c_->request.packets.size(), 2u);
  EXPECT_EQ(c_->request.packets[1].Seq, 140u);
}

TEST_F(ReassemblyTest, StreamLengthLimitZeroMeansUnlimited) {
  SetStreamLengthLimit(0);
  rec_->requestDefault = Act::Keep;
  for (int i = 0; i < 150; ++i) Push(true, 100 + 10 * i, 7, std::string(10, 'x'), i + 1);
  EXPECT_EQ(c_->request.packets.size(), 150u);
  EXPECT_EQ(CallLog().size(), kFresh.size() + 1);
}

TEST_F(ReassemblyTest, HolesWaitUnlessForced) {
  rec_->requestDefault = Act::Keep;
  Push(true, 100, 7, std::string(10, 'a'), 1);
  Push(true, 120, 7, std::string(10, 'c'), 2);
  EXPECT_EQ(c_->sendPartialPayload(true, false, true), 0);
  EXPECT_EQ(c_->request.packets.size(), 2u);
  EXPECT_EQ(c_->sendPartialPayload(true, true, true), 1);
  ASSERT_EQ(c_->request.packets.size(), 1u);
  EXPECT_EQ(c_->request.packets[0].Seq, 120u);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=10", "OnRequest t=1 n=10", "OnRequest t=1 n=10",
                                    "OnRequest t=1 nil", "OnRequest t=0 n=10"}));
}

TEST_F(ReassemblyTest, ConsumingDecoderLeavesOnlyTheTail) {
  // The decoder reads up to a hole and keeps the rest; the saved offset
  // resumes exactly there once the hole is filled.
  rec_->requestScript = {Act::Keep};
  Push(true, 100, 7, "aaaaa", 1);
  Push(true, 110, 7, "ccccc", 2);
  EXPECT_EQ(c_->sendPartialPayload(true, false, true), 0);  // consumed 'aaaaa', trimmed nothing
  Push(true, 105, 7, "bbbbb", 3);
  EXPECT_EQ(c_->sendPartialPayload(true, true, true), 2);
  EXPECT_EQ(RequestBytes(), "aaaaabbbbbccccc");
}

TEST_F(ReassemblyTest, BufferedResponseDeliveredBeforeTheNextRequest) {
  Push(true, 1000, 5000, "GET k\r\n", 1);
  rec_->responseScript = {Act::Keep};
  EXPECT_TRUE(Push(false, 5000, 1007, "$3\r\n", 2).pending);
  EXPECT_TRUE(Push(false, 5004, 1007, "abc\r\n", 3).pending);
  Push(true, 1007, 5009, "GET j\r\n", 4);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=7", "OnResponse t=2 n=4", "OnResponse t=3 n=9",
                                    "OnResponse t=0 nil", "OnReset", "OnRequest t=4 n=7"}));
  EXPECT_EQ(rec_->Conns()[0].responseBytes, "$3\r\nabc\r\n");
}

TEST_F(ReassemblyTest, SynOnATrackedConnectionClears) {
  Push(true, 1000, 5000, "PING\r\n", 1);
  Push(false, 5000, 1006, "+PONG\r\n", 2);
  auto r = Push(true, 7000, 0, "", 3, pcap::TCP_SYN);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=6", "OnResponse t=2 n=7", "OnReset",
                                    "OnResponse t=0 nil", "OnClear"}));
  EXPECT_EQ(c_->nextSequenceNumber, 7001u);
}

TEST_F(ReassemblyTest, ResponseNotAnsweringTheRequestIsNotDelivered) {
  Push(true, 1000, 5000, "PING\r\n", 1);
  Push(false, 5000, 999, "+PONG\r\n", 2);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=6", "OnResponse t=0 nil", "OnReset"}));
}

TEST_F(ReassemblyTest, EncryptedEmptiesTheStream) {
  rec_->requestScript = {Act::Encrypted};
  auto r = Push(true, 1000, 5000, "\x16\x03\x01", 1);
  EXPECT_TRUE(r.encrypted);
  EXPECT_FALSE(r.pending);
  EXPECT_TRUE(c_->request.packets.empty());
}

TEST_F(ReassemblyTest, SequenceWrapAtTheEndOfTheRequest) {
  Push(true, 0xFFFFFFFC, 5000, "PING\r\n", 1);
  EXPECT_EQ(c_->nextSequenceNumber, 2u);  // wrapped: taken as is
  Push(false, 5000, 2, "+PONG\r\n", 2);
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=6", "OnResponse t=2 n=7"}));
}

TEST_F(ReassemblyTest, CloseFlushesAndClears) {
  rec_->requestScript = {Act::Keep};
  Push(true, 1000, 5000, "*1\r\n", 1);
  c_->close();
  EXPECT_EQ(CallLog(), Cat(kFresh, {"OnRequest t=1 n=4", "OnRequest t=1 n=4", "OnResponse t=0 nil",
                                    "OnClear"}));
  EXPECT_EQ(c_->syncStatus.load(), kStatusClosed);
  EXPECT_EQ(c_->handler, nullptr);
  c_->close();  // closed: nothing more
}

TEST_F(ReassemblyTest, CloseSwallowsADecoderFault) {
  rec_->requestScript = {Act::Keep, Act::Fault};
  Push(true, 1000, 5000, "*1\r\n", 1);
  c_->close();
  EXPECT_EQ(c_->syncStatus.load(), kStatusClosed);
}

}  // namespace
}  // namespace twa::sniffer
