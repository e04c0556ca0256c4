#include "redis/resp.h"

#include <gtest/gtest.h>

#include "stream_util.h"

namespace twa::redis {
namespace {

using testing::StreamBuilder;

struct Case {
  std::string name;
  std::string input;
  RedisMsgType kind;
  std::string payload;  // %v of the parsed packet, for complete messages
};

std::string Show(const RedisPacket& p) { return Format("%v", p); }

// Every case is checked three ways: in one packet (the parser's in-packet
// path), split into one packet per byte (the general reader), and (for
// complete messages) cut short at every byte, which must give
// MSG_EOF with the reader back at the start. Large inputs skip the per-byte
// split and check a sample of cuts.
void CheckCase(const Case& c) {
  SCOPED_TRACE(c.name);
  const bool small = c.input.size() < 1024;
  for (bool bytewise : {false, true}) {
    if (bytewise && !small) continue;
    SCOPED_TRACE(bytewise ? "one byte per packet" : "one packet");
    StreamBuilder b;
    if (bytewise) {
      b.AddBytewise(c.input + "+tail\r\n");
    } else {
      b.Add(c.input + "+tail\r\n");
    }
    sniffer::TcpReader r(b.Stream());
    RedisPacket p;
    EXPECT_EQ(getMsg(r, 0, &p), c.kind);
    if (c.kind > MSG_EOF) {
      EXPECT_EQ(Show(p), c.payload);
      // The reader stands just after the message: the tail comes next.
      RedisPacket tail;
      EXPECT_EQ(getMsg(r, 0, &tail), MSG_STRING);
      EXPECT_EQ(tail.text, "tail");
    } else {
      EXPECT_EQ(r.Pos().packetIx, 0u);
      EXPECT_EQ(r.Pos().packetOffset, 0u);
    }
  }
  if (c.kind <= MSG_EOF) return;
  // Large inputs: a sample of cuts, the last byte included.
  std::vector<size_t> cuts;
  const size_t step = small ? 1 : c.input.size() / 64;
  for (size_t cut = 0; cut < c.input.size(); cut += step) cuts.push_back(cut);
  cuts.push_back(c.input.size() - 1);
  for (size_t cut : cuts) {
    StreamBuilder b;
    b.Add(c.input.substr(0, cut));
    sniffer::TcpReader r(b.Stream());
    RedisPacket p;
    RedisMsgType k = getMsg(r, 0, &p);
    // An inline line cut anywhere, or a bulk string, can only be incomplete.
    if (k != MSG_EOF) ADD_FAILURE() << "cut at " << cut << " gave " << int(k);
    EXPECT_EQ(r.Pos().packetIx, 0u);
    EXPECT_EQ(r.Pos().packetOffset, 0u);
  }
}

TEST(GetMsg, Messages) {
  const std::string big(kMaxBulkLen, 'x');
  const Case cases[] = {
      {"ping array", "*1\r\n$4\r\nPING\r\n", MSG_ARRAY, "{6 [{4 PING}]}"},
      {"inline", "PING\r\n", MSG_STRING, "{4 PING}"},
      {"inline spaces kept", "get  key\r\n", MSG_STRING, "{4 get  key}"},
      {"simple string", "+OK\r\n", MSG_STRING, "{4 OK}"},
      {"error", "-ERR bad\r\n", MSG_ERROR, "{7 ERR bad}"},
      {"integer", ":-42\r\n", MSG_INTEGER, "{5 -42}"},
      {"integer zero", ":0\r\n", MSG_INTEGER, "{5 0}"},
      {"empty line", "\r\n", MSG_EMPTY_LINE, "{3 <nil>}"},
      {"empty bulk", "$0\r\n\r\n", MSG_STRING, "{4 }"},
      {"binary bulk", std::string("$3\r\na\0\n\r\n", 9), MSG_STRING, "{4 a\\x00\\n}"},  // client bytes escaped when shown
      {"null array", "*-1\r\n", MSG_ARRAY, "{6 []}"},
      {"empty array", "*0\r\n", MSG_ARRAY, "{6 []}"},
      {"empty line dropped", "*2\r\n\r\n:1\r\n", MSG_ARRAY, "{6 [{5 1}]}"},
      {"nested", "*2\r\n*1\r\n:1\r\n$1\r\nx\r\n", MSG_ARRAY, "{6 [{6 [{5 1}]} {4 x}]}"},
      {"two levels, empty third", "*1\r\n*1\r\n*0\r\n", MSG_ARRAY, "{6 [{6 [{6 []}]}]}"},
      {"bulk at the limit", "$131072\r\n" + big + "\r\n", MSG_STRING, "{4 " + big + "}"},
      {"null bulk", "$-1\r\n", MSG_CORRUPT, ""},
      {"array below -1", "*-2\r\n", MSG_CORRUPT, ""},
      {"bulk over the limit", "$131073\r\n", MSG_CORRUPT, ""},
      {"bulk without CR LF", "$3\r\nabcXY", MSG_CORRUPT, ""},
      {"empty bulk without CR LF", "$0\r\nXY", MSG_CORRUPT, ""},
      {"empty int", "$\r\n", MSG_CORRUPT, ""},
      {"minus only", ":-\r\n", MSG_CORRUPT, ""},
      {"corrupt int", ":12a\r\n", MSG_CORRUPT, ""},
      {"plus sign", ":+1\r\n", MSG_CORRUPT, ""},
      {"CR without LF", "\rX", MSG_CORRUPT, ""},
      {"unknown type byte", "?x\r\n", MSG_CORRUPT, ""},
      {"digit first", "1\r\n", MSG_CORRUPT, ""},
      {"too deep", "*1\r\n*1\r\n*1\r\n:1\r\n", MSG_CORRUPT, ""},
      {"corrupt element", "*2\r\n$3\r\nGET\r\n?\r\n", MSG_CORRUPT, ""},
      {"int without LF", ":1\rX", MSG_CORRUPT, ""},
  };
  for (const auto& c : cases) CheckCase(c);
}

// FlatCommand reads in place what getMsg reads into storage. At every cut
// of every input: where it takes the bytes, getMsg reads the same strings
// as an array and stops at the same byte; the whole command-shaped inputs
// it takes.
TEST(FlatCommand, AgreesWithGetMsg) {
  const std::string big(kMaxBulkLen, 'x');
  const struct {
    std::string input;
    bool taken;  // whole, it is read in place
  } cases[] = {
      {"*1\r\n$4\r\nPING\r\n", true},
      {"*3\r\n$3\r\nSET\r\n$16\r\nkey:000000012345\r\n$3\r\nxxx\r\n", true},
      {"*2\r\n$3\r\nGET\r\n$0\r\n\r\n", true},
      {std::string("*2\r\n$3\r\nGET\r\n$3\r\na\0\n\r\n", 22), true},
      {"*1\r\n$-0\r\n\r\n", false},
      {"*2\r\n$3\r\nGET\r\n$131072\r\n" + big + "\r\n", true},
      {"*2\r\n$3\r\nGET\r\n$131073\r\n" + big + "x\r\n", false},
      {"*2\r\n$3\r\nGET\r\n$-1\r\n", false},
      {"*2\r\n$3\r\nGET\r\n:1\r\n", false},
      {"*2\r\n$3\r\nGET\r\n\r\n$1\r\nx\r\n", false},
      {"*2\r\n*1\r\n:1\r\n$1\r\nx\r\n", false},
      {"*0\r\n", false},
      {"*-1\r\n", false},
      {"*2\r\n$3\r\nGETX\r\n$1\r\nx\r\n", false},
      {"*1\r\n$3\r\nGETX\n", false},
      {"*1\r\n$3\r\nGET\r", false},
      {"*+1\r\n$3\r\nGET\r\n", false},
      {"*1000000000\r\n$1\r\nx\r\n", false},
      // One and two digits followed by anything but CR LF; leading zeros.
      {"*1\r\n$3\rXGET\r\n", false},
      {"*1\r\n$10\rX0123456789\r\n", false},
      {"*1\r\n$1X\r\nx\r\n", false},
      {"*1\r\n$12X\r\nx\r\n", false},
      {"*1\r\n$003\r\nGET\r\n", true},
      {"*01\r\n$10\r\n0123456789\r\n", true},
      // Counts wrap as the general reader's do: 2^64 + 3 is 3, 2^64 - 1 is -1.
      {"*1\r\n$18446744073709551619\r\nGET\r\n", true},
      {"*18446744073709551615\r\n$3\r\nGET\r\n", false},
      {"PING\r\n", false},
      {"$4\r\nPING\r\n", false},
  };
  std::vector<std::string_view> words;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 64));
    const size_t step = c.input.size() > 1024 ? c.input.size() / 64 : 1;
    for (size_t cut = c.input.size() + 1; cut-- > 0;) {
      if (cut != c.input.size() && cut % step != 0) continue;
      const std::string bytes = c.input.substr(0, cut);
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
      const uint8_t* end = FlatCommand(p, p + bytes.size(), &words);
      if (cut == c.input.size()) {
        EXPECT_EQ(end != nullptr, c.taken);
      }
      if (end == nullptr) continue;
      StreamBuilder b;
      b.Add(bytes);
      sniffer::TcpReader r(b.Stream());
      RedisPacket m;
      ASSERT_EQ(getMsg(r, 0, &m), MSG_ARRAY) << "cut at " << cut;
      EXPECT_EQ(r.Pos().packetOffset, static_cast<uint32_t>(end - p));
      ASSERT_EQ(m.array.size(), words.size());
      for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(m.array[i].msg, MSG_STRING);
        EXPECT_EQ(m.array[i].text, words[i]);
      }
    }
  }
}

TEST(GetMsg, IncompleteArrayRewinds) {
  StreamBuilder b;
  b.Add("*1\r\n$4\r\nPING\r\n").Add("*2\r\n$3\r\nGET\r\n$3\r\nke");
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  ASSERT_EQ(getMsg(r, 0, &p), MSG_ARRAY);
  sniffer::Offset before = r.Pos();
  EXPECT_EQ(getMsg(r, 0, &p), MSG_EOF);
  EXPECT_EQ(r.Pos().packetIx, before.packetIx);
  EXPECT_EQ(r.Pos().packetOffset, before.packetOffset);
  EXPECT_EQ(p.msg, MSG_EOF);
  EXPECT_TRUE(p.array.empty());
}

TEST(GetMsg, NeverReadsAcrossAHole) {
  StreamBuilder b;
  b.Add("*1\r\n$4\r\nPI");
  b.Add("NG\r\n", 1);
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  EXPECT_EQ(getMsg(r, 0, &p), MSG_EOF);
  EXPECT_EQ(r.Pos().packetOffset, 0u);
}

TEST(GetMsg, ReadsOnAcrossTheOtherSidesData) {
  // The server answered earlier commands meanwhile: the rest of this one
  // carries a new acknowledgement and still belongs to it.
  StreamBuilder b;
  b.Add("*1\r\n$4\r\nPI");
  b.Add("NG\r\n", 0, 99);
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  ASSERT_EQ(getMsg(r, 0, &p), MSG_ARRAY);
  EXPECT_EQ(p.array.at(0).text, "PING");
}

TEST(GetMsg, BodyOverLimitIsNotRead) {
  // Only the length line is there: the verdict needs no body bytes.
  StreamBuilder b;
  b.Add("$131073\r\n");
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  EXPECT_EQ(getMsg(r, 0, &p), MSG_CORRUPT);
}

TEST(GetMsg, HugeArrayCountNeedsNoMemory) {
  StreamBuilder b;
  b.Add("*2147483647\r\n:1\r\n");
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  EXPECT_EQ(getMsg(r, 0, &p), MSG_EOF);
  EXPECT_LE(p.array.capacity(), 16u);
}

TEST(GetMsg, ReusedPacketGivesSameResults) {
  StreamBuilder b;
  b.Add("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nvalue\r\n*2\r\n$3\r\nGET\r\n:7\r\nPING\r\n");
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  ASSERT_EQ(getMsg(r, 0, &p), MSG_ARRAY);
  EXPECT_EQ(Show(p), "{6 [{4 SET} {4 k} {4 value}]}");
  ASSERT_EQ(getMsg(r, 0, &p), MSG_ARRAY);
  EXPECT_EQ(Show(p), "{6 [{4 GET} {5 7}]}");
  ASSERT_EQ(getMsg(r, 0, &p), MSG_STRING);
  EXPECT_EQ(Show(p), "{4 PING}");
  EXPECT_EQ(Format("%+v", p), "{msg:4 payload:PING}");
}

TEST(GetMsg, IncompleteBulkTakesNoStorage) {
  StreamBuilder b;
  b.Add("$100000\r\nabc");
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  EXPECT_EQ(getMsg(r, 0, &p), MSG_EOF);
  EXPECT_LT(p.text.capacity(), 100000u);
}

TEST(GetMsg, ShrinkStorageFreesLargeBuffers) {
  StreamBuilder b;
  b.Add("*2\r\n$3\r\nSET\r\n$5000\r\n" + std::string(5000, 'v') + "\r\n");
  sniffer::TcpReader r(b.Stream());
  RedisPacket p;
  ASSERT_EQ(getMsg(r, 0, &p), MSG_ARRAY);
  p.ShrinkStorage(1024, 64);
  ASSERT_EQ(p.array.size(), 2u);
  EXPECT_GE(p.array[0].text.capacity(), 3u);  // small texts keep their storage
  EXPECT_LE(p.array[1].text.capacity(), 1024u);
  p.ShrinkStorage(1024, 1);
  EXPECT_EQ(p.array.capacity(), 0u);
}

TEST(ReadInt, Values) {
  struct {
    std::string in;
    int64_t value;
    std::string err;
  } cases[] = {
      {"0\r\n", 0, "<nil>"},
      {"123\r\n", 123, "<nil>"},
      {"-7\r\n", -7, "<nil>"},
      {"\r\n", 0, "empty int"},
      {"-\r\n", 0, "empty int"},
      {"12a\r\n", 0, "corrupt int"},
      {"12\rx", 0, "corrupt int"},
      {"+1\r\n", 0, "corrupt int"},
      {"12", 0, "EOF"},
      {"12\r", 0, "EOF"},
      {"", 0, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StreamBuilder b;
    if (!c.in.empty()) b.Add(c.in);
    sniffer::TcpReader r(b.Stream());
    ReadIntResult res = readInt(r);
    EXPECT_EQ(res.err.String(), c.err);
    if (!res.err) {
      EXPECT_EQ(res.value, c.value);
    }
  }
}

}  // namespace
}  // namespace twa::redis
