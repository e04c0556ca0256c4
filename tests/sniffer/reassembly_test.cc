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
  EXPECT_FALSE(Push(true, 1000, 5000, "PING\r\n", 1).pending());
  EXPECT_FALSE(Push(false, 5000, 1006, "+PONG\r\n", 2).pending());
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=6", "OnResponse t=2 n=7"}));
  // The next request starts a new exchange with OnReset only.
  Push(true, 1006, 5007, "PING\r\n", 3);
  EXPECT_EQ(CallLog(),
            (Calls{"OnRequest t=1 n=6", "OnResponse t=2 n=7", "OnReset", "OnRequest t=3 n=6"}));
  EXPECT_EQ(c_->nextSequenceNumber, 1012u);
}

TEST_F(ReassemblyTest, RequestInTwoPacketsFlushedByItsResponse) {
  rec_->requestScript = {Act::Keep};
  auto r = Push(true, 1000, 5000, "*1\r\n$4\r\n", 1);
  EXPECT_TRUE(r.pending());
  r = Push(true, 1008, 5000, "PING\r\n", 2);  // appended, no call
  EXPECT_TRUE(r.pending());
  EXPECT_TRUE(r.appended());
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=8"}));
  Push(false, 5000, 1014, "+PONG\r\n", 3);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=8", "OnRequest t=2 n=14", "OnResponse t=3 n=7"}));
  EXPECT_EQ(RequestBytes(), "*1\r\n$4\r\nPING\r\n");
  EXPECT_TRUE(c_->processingResponse);
}

// A client writing more than the server reads at once: the server answers
// the first commands while the rest is still coming, and the client's next
// packets carry the new acknowledgement. The data the decoder could not use
// yet stays, and the later packets continue it.
TEST_F(ReassemblyTest, ResponseInTheMiddleOfARequestKeepsItsTail) {
  rec_->requestScript = {Act::Keep, Act::Keep};
  Push(true, 1000, 5000, "AAAAA", 1);
  Push(true, 1005, 5000, "BBBBB", 2);
  EXPECT_FALSE(Push(false, 5000, 1005, "rrr", 3).encrypted());  // acknowledges 5 of 10
  Push(true, 1010, 5003, "CCCCC", 4);                         // no OnReset: the cut message goes on
  Push(false, 5003, 1015, "s", 5);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=5", "OnRequest t=2 n=10", "OnResponse t=3 n=3",
                              "OnRequest t=4 n=15", "OnResponse t=5 n=1"}));
  EXPECT_EQ(RequestBytes(), "AAAAABBBBBCCCCC");
  EXPECT_TRUE(c_->request.packets.empty());
}

TEST_F(ReassemblyTest, ResponseAcknowledgingPartOfTheRequestIsDelivered) {
  Push(true, 1000, 5000, "PING\r\n", 1);
  Push(false, 5000, 999, "+PONG\r\n", 2);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=6", "OnResponse t=2 n=7"}));
}

TEST_F(ReassemblyTest, SecondHalfFirst) {
  Push(true, 99, 0, "", 1, pcap::TCP_SYN);
  auto r = Push(true, 200, 7, std::string(100, 'b'), 2);  // behind the hole: held, no call
  EXPECT_TRUE(r.pending());
  Push(true, 100, 7, std::string(100, 'a'), 3);
  EXPECT_EQ(CallLog(), (Calls{"OnResponse t=0 nil", "OnClear", "OnRequest t=3 n=200"}));
  EXPECT_EQ(RequestBytes(), std::string(100, 'a') + std::string(100, 'b'));
  EXPECT_TRUE(c_->request.packets.empty());
}

TEST_F(ReassemblyTest, DataBeforeTheFirstPacketSeenIsOld) {
  rec_->requestScript = {Act::Keep};
  Push(true, 300, 7, std::string(100, 'c'), 1);
  Push(true, 100, 7, std::string(100, 'a'), 2);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=100"}));
  ASSERT_EQ(c_->request.packets.size(), 1u);
  EXPECT_EQ(c_->request.packets[0].Seq, 300u);
}

TEST_F(ReassemblyTest, FarSequenceNumberStartsOver) {
  Push(true, 1000, 5000, "PING\r\n", 1);
  Push(true, 1000 + 0x60000000u, 5000, "PING\r\n", 2);  // another byte stream on this port
  EXPECT_EQ(CallLog(),
            (Calls{"OnRequest t=1 n=6", "OnResponse t=0 nil", "OnClear", "OnRequest t=2 n=6"}));
}

TEST_F(ReassemblyTest, JumpsBeyondWhatCanBeInFlightAreNoHoles) {
  // Past 64 MiB ahead a segment (or an acknowledgement) belongs to another
  // byte stream: no hole is counted for it, however far it jumps.
  struct Case {
    uint32_t jump;
    bool startsOver;
  } cases[] = {{0x3FFFFFE0u, true}, {(1u << 26) + 1, true}, {1u << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jump);
    SetUp();
    rec_->requestDefault = Act::Consume;
    const StreamLoss before = GetStreamLoss();
    Push(true, 999, 0, "", 1, pcap::TCP_SYN);
    Push(true, 1000, 5000, "PING\r\n", 2);
    Push(true, 1006 + c.jump, 5000, "PING\r\n", 3);
    Push(false, 5000, 1012 + c.jump, "+PONG\r\n", 4);
    c_->sendPartialPayload(true, Force::kAll, true);
    const uint64_t holeBytes = GetStreamLoss().holeBytes - before.holeBytes;
    if (c.startsOver) {
      EXPECT_EQ(holeBytes, 0u);
    } else {
      EXPECT_EQ(holeBytes, c.jump);  // within reach of a window: capture loss
    }
  }
}

TEST_F(ReassemblyTest, PacketInsertedBetweenBufferedOnes) {
  rec_->requestScript = {Act::Keep};
  Push(true, 100, 7, std::string(100, 'a'), 1);
  Push(true, 300, 7, std::string(100, 'c'), 2);
  Push(true, 200, 7, std::string(100, 'b'), 3);
  ASSERT_EQ(c_->request.packets.size(), 3u);
  EXPECT_EQ(c_->request.packets[1].Seq, 200u);
  Push(false, 9000, 400, "ok", 4);
  // The time is that of the last packet in sequence order.
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=100", "OnRequest t=2 n=300", "OnResponse t=4 n=2"}));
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
  for (const auto& c :
       {Case{110, "last buffered"}, Case{100, "first buffered"}, Case{105, "inside"}}) {
    SCOPED_TRACE(c.why);
    auto r = Push(true, c.seq, 7, "XXXXXXXXXX", 3);
    EXPECT_TRUE(r.pending());  // what was held is still held
    EXPECT_EQ(c_->request.packets.size(), 2u);
  }
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=10"}));
}

TEST_F(ReassemblyTest, RetransmissionsAddOnlyNewBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> pkts;
  };
  const Case cases[] = {
      // The sender merged unsent data into a retransmission of the same
      // sequence number: the new bytes count.
      {"longer at the same Seq", {{100, "01234"}, {100, "0123456789"}}},
      // Cut differently from the originals, overlapping both sides of a hole.
      {"repacketised over a hole",
       {{100, "01234"}, {110, "abcde"}, {103, "34567"}, {107, "789abcdefg"}}},
      {"one retransmission covers several", {{100, "012"}, {106, "67"}, {100, "0123456789"}}},
  };
  const std::string want[] = {"0123456789", "0123456789abcdefg", "0123456789"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    SetUp();
    rec_->requestDefault = Act::Keep;
    int64_t t = 1;
    for (const auto& [seq, bytes] : cases[i].pkts) Push(true, seq, 7, bytes, t++);
    rec_->requestDefault = Act::Consume;
    EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 2);
    EXPECT_EQ(RequestBytes(), want[i]);
  }
}

TEST_F(ReassemblyTest, RetransmissionAfterTheResponseIsDropped) {
  Push(true, 1000, 5000, "*2\r\n$4\r\nINCR\r\n$1\r\nk\r\n", 1);
  Push(false, 5000, 1021, ":1\r\n", 2);
  auto r = Push(true, 1000, 5000, "*2\r\n$4\r\nINCR\r\n$1\r\nk\r\n", 3);
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=21", "OnResponse t=2 n=4"}));
  // The server's retransmission too.
  Push(false, 5000, 1021, ":1\r\n", 4);
  EXPECT_EQ(CallLog().size(), 2u);
}

TEST_F(ReassemblyTest, RepeatOfTheLastPacketOfAnEmptiedStream) {
  Push(true, 100, 7, "PING\r\n", 1);
  Push(true, 100, 7, "PING\r\n", 2);  // retransmission after it was consumed
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=6"}));
  EXPECT_EQ(RequestBytes(), "PING\r\n");
}

TEST_F(ReassemblyTest, StreamLengthLimitMergesALargeMessage) {
  SetStreamLengthLimit(3);
  rec_->requestDefault = Act::Keep;
  for (int i = 0; i < 5; ++i) Push(true, 100 + 10 * i, 7, std::string(10, char('a' + i)), i + 1);
  // The fourth packet goes over the limit: a delivery, then the readable
  // message becomes one packet. Nothing is given up.
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=10", "OnRequest t=4 n=40"}));
  ASSERT_EQ(c_->request.packets.size(), 2u);
  EXPECT_EQ(c_->request.packets[0].Seq, 100u);
  EXPECT_EQ(c_->request.packets[0].Payload.size(), 40u);
  EXPECT_EQ(c_->request.packets[0].Timestamp, pcap::PacketTime(std::chrono::nanoseconds(4)));
  EXPECT_EQ(c_->request.packets[1].Seq, 140u);
  rec_->requestDefault = Act::Consume;
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 2);
  EXPECT_EQ(RequestBytes(), "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeee");
}

TEST_F(ReassemblyTest, StreamLengthLimitMergesRunsBehindAHole) {
  SetStreamLengthLimit(3);
  rec_->requestDefault = Act::Keep;
  Push(true, 100, 7, std::string(10, 'a'), 1);
  for (int i = 2; i < 5; ++i) Push(true, 100 + 10 * i, 7, std::string(10, char('a' + i)), i);
  ASSERT_EQ(c_->request.packets.size(), 2u);  // the three behind the hole are one now
  EXPECT_EQ(c_->request.packets[1].Payload.size(), 30u);
  Push(true, 110, 7, std::string(10, 'b'), 5);
  rec_->requestDefault = Act::Consume;
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 2);
  EXPECT_EQ(RequestBytes(), "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeee");
}

TEST_F(ReassemblyTest, StreamLengthLimitGivesUpAHole) {
  SetStreamLengthLimit(3);
  rec_->requestDefault = Act::Keep;
  const StreamLoss before = GetStreamLoss();
  // Four runs with holes between them: nothing to merge.
  for (int i = 0; i < 4; ++i) Push(true, 100 + 20 * i, 7, std::string(10, char('a' + i)), i + 1);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=10", "OnRequest t=1 n=10", "OnRequest t=1 n=10",
                              "OnRequest t=1 nil", "OnRequest t=0 n=10"}));
  ASSERT_EQ(c_->request.packets.size(), 3u);
  EXPECT_EQ(c_->request.packets[0].Seq, 120u);
  const StreamLoss after = GetStreamLoss();
  EXPECT_EQ(after.holes - before.holes, 1u);
  EXPECT_EQ(after.holeBytes - before.holeBytes, 10u);
  EXPECT_EQ(after.discardedBytes - before.discardedBytes, 10u);
}

TEST_F(ReassemblyTest, StreamLengthLimitZeroMeansUnlimited) {
  SetStreamLengthLimit(0);
  rec_->requestDefault = Act::Keep;
  for (int i = 0; i < 150; ++i) Push(true, 100 + 10 * i, 7, std::string(10, 'x'), i + 1);
  EXPECT_EQ(c_->request.packets.size(), 150u);
  EXPECT_EQ(CallLog().size(), 1u);
}

TEST_F(ReassemblyTest, HolesWaitUnlessForced) {
  rec_->requestDefault = Act::Keep;
  Push(true, 100, 7, std::string(10, 'a'), 1);
  Push(true, 120, 7, std::string(10, 'c'), 2);
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 0);
  EXPECT_EQ(c_->request.packets.size(), 2u);
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kHoles, true), 1);
  ASSERT_EQ(c_->request.packets.size(), 1u);
  EXPECT_EQ(c_->request.packets[0].Seq, 120u);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=10", "OnRequest t=1 n=10", "OnRequest t=1 n=10",
                              "OnRequest t=1 nil", "OnRequest t=0 n=10"}));
  // Without a hole only the end of the stream gives an incomplete message up.
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kHoles, true), 0);
  EXPECT_EQ(c_->request.packets.size(), 1u);
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kAll, true), 2);
  EXPECT_EQ(CallLog().back(), "OnRequest t=2 nil");
}

TEST_F(ReassemblyTest, PacketsBehindAHoleWaitForItsRetransmission) {
  rec_->requestDefault = Act::Keep;
  Push(true, 100, 7, std::string(10, 'a'), 1);
  for (int i = 0; i < 40; ++i) Push(true, 120 + 10 * i, 7, std::string(10, 'c'), i + 2);
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 0);
  Push(true, 110, 7, std::string(10, 'b'), 50);
  rec_->requestDefault = Act::Consume;
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 2);
  EXPECT_EQ(RequestBytes(), std::string(10, 'a') + std::string(10, 'b') + std::string(400, 'c'));
}

// Whatever the order of arrival, with or without repeats, the decoder gets
// every byte once and in order: appends onto an emptied stream and the
// placement behind holes hand the stream over to each other.
TEST_F(ReassemblyTest, ArrivalOrderDoesNotChangeTheBytes) {
  const std::string seg[4] = {"AAAA", "BBBB", "CCCC", "DDDD"};
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 2, 1},
      {0, 1, 1, 2, 0, 3}, {0, 2, 2, 1, 3, 3}, {0, 3, 1, 2, 1, 3},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    SetUp();
    int64_t t = 1;
    for (int i : order) Push(true, 1000 + 4 * static_cast<uint32_t>(i), 5000, seg[i], t++);
    // Data that joined data already held back waits for the next delivery.
    c_->sendPartialPayload(true, Force::kWait, true);
    EXPECT_EQ(RequestBytes(), "AAAABBBBCCCCDDDD");
    EXPECT_TRUE(c_->request.packets.empty());
    EXPECT_EQ(c_->request.nextSeq, 1016u);
  }
}

TEST_F(ReassemblyTest, HoleAcknowledgedByTheServerIsGivenUp) {
  const StreamLoss before = GetStreamLoss();
  Push(true, 999, 0, "", 1, pcap::TCP_SYN);
  Push(true, 1000, 5000, "AAAA", 2);
  Push(true, 1008, 5000, "CCCC", 3);  // 1004..1007 never captured
  Push(false, 5000, 1012, "ok", 4);   // the server had them
  EXPECT_EQ(CallLog(), (Calls{"OnResponse t=0 nil", "OnClear", "OnRequest t=2 n=4",
                              "OnRequest t=0 nil", "OnRequest t=3 n=4", "OnResponse t=4 n=2"}));
  EXPECT_EQ(RequestBytes(), "AAAACCCC");
  EXPECT_EQ(GetStreamLoss().holeBytes - before.holeBytes, 4u);
}

TEST_F(ReassemblyTest, ConsumingDecoderLeavesOnlyTheTail) {
  // The decoder reads up to a hole and keeps the rest; the saved offset
  // resumes exactly there once the hole is filled.
  rec_->requestScript = {Act::Keep};
  Push(true, 100, 7, "aaaaa", 1);
  Push(true, 110, 7, "ccccc", 2);
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true),
            0);  // consumed 'aaaaa', trimmed nothing
  Push(true, 105, 7, "bbbbb", 3);
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 2);
  EXPECT_EQ(RequestBytes(), "aaaaabbbbbccccc");
}

TEST_F(ReassemblyTest, BufferedResponseDeliveredBeforeTheNextRequest) {
  Push(true, 1000, 5000, "GET k\r\n", 1);
  rec_->responseScript = {Act::Keep};
  EXPECT_TRUE(Push(false, 5000, 1007, "$3\r\n", 2).pending());
  EXPECT_TRUE(Push(false, 5004, 1007, "abc\r\n", 3).pending());
  Push(true, 1007, 5009, "GET j\r\n", 4);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=7", "OnResponse t=2 n=4", "OnResponse t=3 n=9",
                              "OnReset", "OnRequest t=4 n=7"}));
  EXPECT_EQ(rec_->Conns()[0].responseBytes, "$3\r\nabc\r\n");
}

TEST_F(ReassemblyTest, SynOnATrackedConnectionClears) {
  Push(true, 1000, 5000, "PING\r\n", 1);
  Push(false, 5000, 1006, "+PONG\r\n", 2);
  auto r = Push(true, 7000, 0, "", 3, pcap::TCP_SYN);
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(CallLog(),
            (Calls{"OnRequest t=1 n=6", "OnResponse t=2 n=7", "OnResponse t=0 nil", "OnClear"}));
  EXPECT_EQ(c_->nextSequenceNumber, 7001u);
  EXPECT_EQ(c_->request.nextSeq, 7001u);
}

TEST_F(ReassemblyTest, EncryptedEmptiesTheStream) {
  rec_->requestScript = {Act::Encrypted};
  auto r = Push(true, 1000, 5000, "\x16\x03\x01", 1);
  EXPECT_TRUE(r.encrypted());
  EXPECT_FALSE(r.pending());
  EXPECT_TRUE(c_->request.packets.empty());
}

TEST_F(ReassemblyTest, SequenceWrapAtTheEndOfTheRequest) {
  Push(true, 0xFFFFFFFC, 5000, "PING\r\n", 1);
  EXPECT_EQ(c_->nextSequenceNumber, 2u);
  Push(false, 5000, 2, "+PONG\r\n", 2);
  EXPECT_EQ(CallLog(), (Calls{"OnRequest t=1 n=6", "OnResponse t=2 n=7"}));
}

TEST_F(ReassemblyTest, MessageAcrossTheSequenceWrapInAnyOrder) {
  rec_->requestDefault = Act::Keep;
  Push(true, 0xFFFFFFFA, 7, "AAAAAA", 1);
  Push(true, 4, 7, "CCCC", 2);
  Push(true, 0, 7, "BBBB", 3);
  Push(true, 0xFFFFFFFC, 7, "AAAABB", 4);  // a retransmission across the wrap
  ASSERT_EQ(c_->request.packets.size(), 3u);
  rec_->requestDefault = Act::Consume;
  EXPECT_EQ(c_->sendPartialPayload(true, Force::kWait, true), 2);
  EXPECT_EQ(RequestBytes(), "AAAAAABBBBCCCC");
  EXPECT_EQ(c_->request.nextSeq, 8u);
}

TEST_F(ReassemblyTest, CloseFlushesAndClears) {
  rec_->requestScript = {Act::Keep};
  Push(true, 1000, 5000, "*1\r\n", 1);
  c_->close();
  EXPECT_EQ(CallLog(),
            (Calls{"OnRequest t=1 n=4", "OnRequest t=1 n=4", "OnResponse t=0 nil", "OnClear"}));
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
