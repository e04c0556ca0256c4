/*
 * Checks that TcpReader presents the payloads of a tcpStream as one run of bytes, with a position
 * made of a packet index and an offset into that packet. Tests fill the fixture's stream, put a
 * reader on it and compare bytes, error and position after the calls. The run goes on into the
 * next packet only where Seq plus payload length equals that packet's Seq; a read it cannot
 * satisfy gives EOF and leaves the position alone. The reader works on the fixture's stream
 * itself, so trimming and clearing show up in s_.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/fault.h"
#include "sniffer/reader.h"

namespace twa::sniffer {
namespace {

// The span only borrows the characters, so the string behind s must outlive every packet that uses
// it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A stream over payloads owned by the fixture.
class ReaderTest : public ::testing::Test {
 protected:
  // The payload moves into store_ before the span is taken; a span over the parameter would dangle
  // once Add returns.
  void Add(uint32_t seq, std::string payload, uint32_t ack = 7) {
    store_.push_back(std::move(payload));
    pcap::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Payload = Bytes(store_.back());
    s_.packets.push_back(p);
  }
  // A (Seq 100, "HELLO") and B ("ABC") with B's Seq and AckSeq given.
  void AB(uint32_t bSeq = 105, uint32_t bAck = 7) {
    // HELLO covers 100 to 104, so the default bSeq of 105 continues it without a hole.
    Add(100, "HELLO");
    Add(bSeq, "ABC", bAck);
  }
  static std::string Str(const std::string& s) { return s; }

  // A deque because push_back leaves existing elements in place; a vector could relocate short
  // strings and invalidate the spans of earlier packets.
  std::deque<std::string> store_;
  tcpStream s_;
};

TEST_F(ReaderTest, ReadWholeOrNothing) {
  AB();
  TcpReader r(s_);
  uint8_t buf[9] = {};
  // Nine bytes are asked of eight: n reports what was there, and the unmoved position lets the
  // next Read fetch the same bytes again.
  auto res = r.Read({buf, 9});
  EXPECT_EQ(res.n, 8u);
  EXPECT_TRUE(res.err.Is(ErrEOF()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "HELLOABC");  // copied anyway
  EXPECT_EQ(r.Pos().packetIx, 0u);
  EXPECT_EQ(r.Pos().packetOffset, 0u);

  res = r.Read({buf, 8});
  EXPECT_EQ(res.n, 8u);
  EXPECT_FALSE(res.err);
  // The end of the data is (1, 3), the length of ABC, and not (2, 0).
  EXPECT_EQ(r.Pos().packetIx, 1u);
  EXPECT_EQ(r.Pos().packetOffset, 3u);
}

TEST_F(ReaderTest, EndOfPacketIsWrittenAsItsLength) {
  AB();
  TcpReader r(s_);
  uint8_t buf[5];
  ASSERT_FALSE(r.Read({buf, 5}).err);
  EXPECT_EQ(r.Pos().packetIx, 0u);
  EXPECT_EQ(r.Pos().packetOffset, 5u);
  auto b = r.ReadByte();
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.b, 'A');
  EXPECT_EQ(r.Pos().packetIx, 1u);
  EXPECT_EQ(r.Pos().packetOffset, 1u);
}

TEST_F(ReaderTest, ReadableRunStopsOnlyAtAHole) {
  struct Case {
    const char* name;
    uint32_t bSeq, bAck;
    uint32_t readableBytes;
    TcpReader::Stats stats;
  };
  // Stats are remaining packets, readable packets, readable bytes. With B at 106, byte 105 is
  // missing: both packets remain, but only the 5 bytes of HELLO can be read.
  const Case cases[] = {
      {"contiguous", 105, 7, 8, {2, 2, 8}},
      {"hole", 106, 7, 5, {2, 1, 5}},
      // A command cut by the other side's data goes on in packets with the
      // new acknowledgement.
      {"other acknowledgement", 105, 8, 8, {2, 2, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The packets' spans point into store_, so both are emptied together before the next case.
    store_.clear();
    s_.packets.clear();
    AB(c.bSeq, c.bAck);
    TcpReader r(s_);
    EXPECT_EQ(r.RemainingBytes(), c.readableBytes);
    auto st = r.PayloadStats();
    EXPECT_EQ(st.remainingPackets, c.stats.remainingPackets);
    EXPECT_EQ(st.readablePackets, c.stats.readablePackets);
    EXPECT_EQ(st.readableBytes, c.stats.readableBytes);
    // ReadByte at the end of A crosses only into a continuing packet.
    ASSERT_FALSE(r.Seek(5, 0).err);
    auto b = r.ReadByte();
    if (c.readableBytes == 8) {
      EXPECT_FALSE(b.err);
      EXPECT_EQ(b.b, 'A');
    } else {
      EXPECT_TRUE(b.err.Is(ErrEOF()));
      EXPECT_EQ(r.Pos().packetIx, 0u);
      EXPECT_EQ(r.Pos().packetOffset, 5u);
    }
  }
}

TEST_F(ReaderTest, ReadByteOnEmptyAndAtTheEnd) {
  TcpReader e(s_);
  EXPECT_TRUE(e.ReadByte().err.Is(ErrEOF()));
  Add(1, "x");
  TcpReader r(s_);
  EXPECT_EQ(r.ReadByte().b, 'x');
  EXPECT_TRUE(r.ReadByte().err.Is(ErrEOF()));
}

TEST_F(ReaderTest, PayloadStatsAfterReading) {
  AB();
  Add(109, "Z");  // after a hole
  TcpReader r(s_);
  ASSERT_FALSE(r.Seek(5, 0).err);  // (0, 5): A has nothing left
  auto st = r.PayloadStats();
  // A is used up and no longer counts, which leaves B and Z. B ends at 105 + 3 = 108 and Z starts
  // at 109, so only B's 3 bytes are readable.
  EXPECT_EQ(st.remainingPackets, 2u);
  EXPECT_EQ(st.readablePackets, 1u);
  EXPECT_EQ(st.readableBytes, 3u);
  r.Load(Offset{3, 0});
  st = r.PayloadStats();
  EXPECT_EQ(st.remainingPackets + st.readablePackets + st.readableBytes, 0u);
}

TEST_F(ReaderTest, ReadMultiBytes) {
  const std::string crlf = "\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> packets;  // seq, payload
    bool stripped;
    std::string want;  // empty: EOF
    Offset end;
  };
  // "GET\r" takes sequence numbers 1 to 4, so a packet at 5 completes the delimiter and one at 6
  // does not. In "a\r\r\nb" the second CR breaks the first match but starts a new one, ending at
  // offset 4. Stripping shortens the result only: the position still passes the delimiter.
  const Case cases[] = {
      {"across packets", {{1, "GET\r"}, {5, "\nX"}}, false, "GET\r\n", {1, 1}},
      {"hole after CR", {{1, "GET\r"}, {6, "\nX"}}, false, "", {0, 0}},
      {"stripped", {{1, "+OK\r\n"}}, true, "+OK", {0, 5}},
      {"partial match resumes", {{1, "a\r\r\nb"}}, false, "a\r\r\n", {0, 4}},
      {"CR at the very end", {{1, "abc\r"}}, false, "", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.clear();
    s_.packets.clear();
    for (auto& [seq, pl] : c.packets) Add(seq, pl);
    TcpReader r(s_);
    auto res = c.stripped ? r.ReadMultiBytesStripped(Bytes(crlf)) : r.ReadMultiBytes(Bytes(crlf));
    if (c.want.empty()) {
      EXPECT_TRUE(res.err.Is(ErrEOF()));
      EXPECT_TRUE(res.bytes.empty());
    } else {
      EXPECT_FALSE(res.err);
      EXPECT_EQ(res.bytes, c.want);
    }
    EXPECT_EQ(r.Pos().packetIx, c.end.packetIx);
    EXPECT_EQ(r.Pos().packetOffset, c.end.packetOffset);
  }
}

TEST_F(ReaderTest, ReadMultiBytesEdgeDelimiters) {
  Add(1, "ab:cd");
  TcpReader r(s_);
  // An empty delimiter matches at once, without consuming anything.
  auto res = r.ReadMultiBytes({});
  EXPECT_FALSE(res.err);
  EXPECT_TRUE(res.bytes.empty());
  EXPECT_EQ(r.Pos().packetOffset, 0u);
  res = r.ReadMultiBytes(Bytes(":"));  // one byte: as ReadBytes
  EXPECT_EQ(res.bytes, "ab:");
  auto rb = r.ReadBytes('!');
  EXPECT_TRUE(rb.err.Is(ErrEOF()));
  EXPECT_EQ(r.Pos().packetOffset, 3u);
  // On EOF the output string stays as it was; on success its old content is replaced, not appended
  // to.
  std::string out = "keep";
  EXPECT_TRUE(r.ReadBytesTo('!', &out).Is(ErrEOF()));
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(r.ReadBytesTo('d', &out));
  EXPECT_EQ(out, "cd");
}

TEST_F(ReaderTest, Seek) {
  AB();
  TcpReader r(s_);
  ASSERT_FALSE(r.Seek(4, 0).err);
  // From offset 4, 3 bytes on is stream byte 7; less the 5 of HELLO that is (1, 2).
  auto res = r.Seek(3, 1);
  EXPECT_EQ(res.n, 3u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(r.Pos().packetIx, 1u);
  EXPECT_EQ(r.Pos().packetOffset, 2u);

  // An absolute seek past the end reports the 8 bytes available and lands at the start, not back
  // at (1, 2). The relative one further down stays where it was.
  res = r.Seek(20, 0);
  EXPECT_EQ(res.n, 8u);
  EXPECT_TRUE(res.err.Is(ErrEOF()));
  EXPECT_EQ(r.Pos().packetIx, 0u);
  EXPECT_EQ(r.Pos().packetOffset, 0u);

  ASSERT_FALSE(r.Seek(2, 1).err);
  res = r.Seek(1, 2);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err.Is(ErrEOF()));
  EXPECT_EQ(r.Pos().packetOffset, 2u);

  res = r.Seek(7, 1);  // only 6 left: stays
  EXPECT_EQ(res.n, 6u);
  EXPECT_EQ(r.Pos().packetOffset, 2u);
  EXPECT_TRUE(r.Seek(-1, 1).err.Is(ErrEOF()));
}

TEST_F(ReaderTest, TrimAndSave) {
  Add(1, "0000000");
  Add(8, "1111111");
  Add(15, "2222222222");
  Add(25, "3");
  TcpReader r(s_);
  // Packets 0 and 1 lie wholly before this position, so trimming drops them and index 2 becomes 0,
  // while offset 7 stays valid within its packet.
  r.Load(Offset{2, 7});
  // A deliberately wrong value, to show that TrimAndSave overwrites it with the new position.
  Offset saved{9, 9};
  r.TrimAndSave(&saved);
  EXPECT_EQ(s_.packets.size(), 2u);
  EXPECT_EQ(s_.packets[0].Seq, 15u);
  EXPECT_EQ(r.Pos().packetIx, 0u);
  EXPECT_EQ(r.Pos().packetOffset, 7u);
  EXPECT_EQ(saved.packetIx, 0u);
  EXPECT_EQ(saved.packetOffset, 7u);
  uint8_t buf[4];
  ASSERT_FALSE(r.Read({buf, 4}).err);
  // Three of the ten '2' bytes are left after offset 7; the fourth byte comes from the next
  // packet.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "2223");
  r.Clear();
  EXPECT_TRUE(s_.packets.empty());
  EXPECT_EQ(r.Pos().packetOffset, 0u);
}

TEST_F(ReaderTest, LoadValidates) {
  Add(1, "abc");
  Add(4, "def");
  Add(7, "ghi");
  TcpReader r(s_);
  // An index equal to the packet count is accepted only with offset 0, and an offset may equal the
  // payload length but not exceed it.
  r.Load(Offset{3, 0});  // the end position
  EXPECT_EQ(r.PayloadStats().readableBytes, 0u);
  r.Load(Offset{1, 3});  // just after the last byte of packet 1

  struct Case {
    Offset o;
    const char* msg;
  };
  const Case cases[] = {
      {{3, 1}, "validateStream ix=3 > len(packets)=3 ; ofs=1"},
      {{5, 0}, "validateStream ix=5 > len(packets)=3 ; ofs=0"},
      {{1, 4}, "validateStream ix=1 len(packets)=3 ; ofs=4 > len(payload)=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    try {
      r.Load(c.o);
      // Reached only if Load accepts the bad offset without throwing.
      FAIL() << "no fault";
    } catch (const Fault& f) {
      EXPECT_EQ(std::string(f.what()), c.msg);
    }
  }
}

TEST_F(ReaderTest, OffsetResetAndOrigin) {
  Offset o{4, 5};
  EXPECT_FALSE(o.AtStart());
  o.Reset();
  EXPECT_TRUE(o.AtStart());
  EXPECT_EQ(ErrEOF().Message(), "EOF");
  Add(1, "x");
  s_.packets[0].IsIPv4 = true;
  // The first octet sits in the lowest byte and the last in the highest.
  s_.packets[0].SrcAddr0 = 10 | (1 << 24);  // 10.0.0.1
  s_.packets[0].Source = 50000;
  EXPECT_EQ(TcpReader(s_).GetOrigin(), "10.0.0.1:50000");
}

// Byte-at-a-time reads give the same bytes as one big read.
TEST_F(ReaderTest, ByteAtATimeMatchesBulk) {
  // The pieces join at 1 + 6 = 7 and 7 + 4 = 11, and the first cut falls just before a CRLF.
  Add(1, "*1\r\n$4");
  Add(7, "\r\nPI");
  Add(11, "NG\r\n");
  std::string bulk(14, '\0');
  TcpReader a(s_);
  ASSERT_FALSE(a.Read({reinterpret_cast<uint8_t*>(bulk.data()), bulk.size()}).err);
  // Each reader keeps its own position, so b starts at the first byte although a has read
  // everything.
  TcpReader b(s_);
  std::string one;
  for (;;) {
    auto r = b.ReadByte();
    if (r.err) break;
    one.push_back(static_cast<char>(r.b));
  }
  EXPECT_EQ(one, bulk);
  EXPECT_EQ(bulk, "*1\r\n$4\r\nPING\r\n");
}

}  // namespace
}  // namespace twa::sniffer
