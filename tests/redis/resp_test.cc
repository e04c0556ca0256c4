/*
 * Checks the incremental request parser and the integer reader against hand-written bytes. Feed
 * runs one parser over a list of segments and turns what it found into short strings. CheckSplits
 * calls Feed on the same bytes whole, cut in two and byte by byte, so a table row states its
 * result once and holds it for different packet borders. Other tests drive the parser themselves,
 * for what those strings can't show: where a word's bytes lie, how far pos moved, and whether
 * parsing can go on after lost bytes. A parser must see the segments of a stream in order, with
 * pos back at 0 for each new one.
 */
#include "redis/resp.h"

#include <gtest/gtest.h>

#include "stream_util.h"

namespace twa::redis {
namespace {

using testing::Cmd;
using testing::StreamBuilder;

// The span borrows the string's bytes, so the string must outlive both the call and any word that
// still points into it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What the parser found in a stream fed in the given segments: one entry per
// request ("[w1|w2]", "~n" when n values were streamed past), then
// "corrupt" if it stopped at refused bytes, or "more" if the stream ended
// inside a request.
std::vector<std::string> Feed(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  // The parser lives across the segments because it carries a half-read request from one to the
  // next; pos counts within one segment and starts again at 0.
  RequestParser p;
  for (const auto& seg : segments) {
    size_t pos = 0;
    for (;;) {
      const ParseStatus st = p.Parse(Bytes(seg), &pos);
      if (st == ParseStatus::kNeedMore) break;
      if (st == ParseStatus::kCorrupt) {
        out.push_back("corrupt");
        // Nothing behind refused bytes is parsed, so "corrupt" can only be the last entry.
        return out;
      }
      std::string e = "[";
      for (size_t i = 0; i < p.Words().size(); ++i) {
        if (i > 0) e += '|';
        e += p.Words()[i];
      }
      e += ']';
      if (p.Streamed() > 0) e += "~" + std::to_string(p.Streamed());
      out.push_back(e);
    }
    // As the connection does after every delivery.
    p.ShrinkStorage();
  }
  if (p.InRequest()) out.push_back("more");
  return out;
}

// The stream in one segment, cut in two at every byte (a sample of cuts
// for large inputs), and one byte per segment: always the same result.
void CheckSplits(const std::string& in, const std::vector<std::string>& want) {
  EXPECT_EQ(Feed({in}), want);
  // From 4096 bytes on, about 97 cuts are tried: 200000 bytes give a step of 2061. Cutting at each
  // byte would parse the whole input once per byte.
  const size_t step = in.size() < 4096 ? 1 : in.size() / 97;
  for (size_t cut = 1; cut < in.size(); cut += step) {
    SCOPED_TRACE(cut);
    // A failed ASSERT leaves this function at the first bad cut, so one fault does not print
    // thousands of failures.
    ASSERT_EQ(Feed({in.substr(0, cut), in.substr(cut)}), want);
  }
  // The shift binds tighter than the comparison: inputs below 1048576 bytes are also fed byte by
  // byte.
  if (in.size() < 1 << 20) {
    std::vector<std::string> bytes;
    for (char c : in) bytes.emplace_back(1, c);
    EXPECT_EQ(Feed(bytes), want);
  }
}

struct Case {
  std::string name;
  std::string input;
  std::vector<std::string> want;
};

TEST(RequestParser, Cases) {
  const std::string big(200000, 'x');
  const std::string limit(kMaxBulkLen, 'y');
  const std::string respText = Cmd({"DEL", "a"}) + Cmd({"EXPIRE", "b", "1"}) + "GET c\r\n";
  // Eleven words: the verb and five pairs. Four values make 480000 held bytes; the fifth would
  // make 600000, so it is streamed past though it is no longer than the others.
  std::string mset = "*11\r\n$4\r\nMSET\r\n";
  for (int i = 0; i < 5; ++i) {
    mset += "$2\r\nk" + std::to_string(i) + "\r\n$120000\r\n" + std::string(120000, 'v') + "\r\n";
  }
  const Case cases[] = {
      {"array", Cmd({"PING"}), {"[PING]"}},
      {"array of three", Cmd({"SET", "k", "v"}), {"[SET|k|v]"}},
      {"inline CR LF", "PING\r\n", {"[PING]"}},
      {"inline LF alone", "PING\nGET a\n", {"[PING]", "[GET|a]"}},
      {"leading and inner blanks", "  GET\t b \r\n", {"[GET|b]"}},
      {"quoted verb", "\"GET\" b\r\n", {"[GET|b]"}},
      {"escapes", "set k \"a\\nb\\x41\"\r\n", {"[set|k|a\nbA]"}},
      {"single quotes", "set k 'a b'\r\n", {"[set|k|a b]"}},
      {"blank line", "   \r\n", {"[]"}},
      {"empty line", "\r\n", {"[]"}},
      {"unbalanced quotes", "GET \"a\r\n", {"corrupt"}},
      {"simple string is an inline name", "+PING\r\n", {"[+PING]"}},
      {"empty arrays", "*0\r\n*-1\r\n", {"[]", "[]"}},
      {"integer element", "*1\r\n:1\r\n", {"corrupt"}},
      {"bad count", "*x\r\n", {"corrupt"}},
      {"leading zero", "*2\r\n$3\r\nGET\r\n$01\r\nk\r\n", {"corrupt"}},
      {"negative bulk", "*1\r\n$-1\r\n", {"corrupt"}},
      // The server skips the two bytes after a body without looking.
      {"bytes after body unread", "*2\r\n$3\r\nGET\r\n$1\r\nkXY", {"[GET|k]"}},
      {"byte after CR unread", "*1\rX$4\r\nPING\r\n", {"[PING]"}},
      {"incomplete", "*2\r\n$3\r\nGET\r\n$3\r\nke", {"more"}},
      {"pipelined forms", "PING\r\n" + Cmd({"PING"}) + "GET a\n", {"[PING]", "[PING]", "[GET|a]"}},
      {"value holding RESP text", Cmd({"SET", "k", respText}), {"[SET|k|" + respText + "]"}},
      {"bulk at the limit held", Cmd({"SET", "k", limit}), {"[SET|k|" + limit + "]"}},
      {"bulk over the limit streamed",
       Cmd({"SET", "k", big}) + Cmd({"GET", "k"}),
       {"[SET|k|?]~1", "[GET|k]"}},
      {"held bytes bounded per command",
       mset,
       {"[MSET|k0|" + std::string(120000, 'v') + "|k1|" + std::string(120000, 'v') + "|k2|" +
        std::string(120000, 'v') + "|k3|" + std::string(120000, 'v') + "|k4|?]~1"}},
      {"header too long", "*1\r\n$" + std::string(40, '1') + "\r\n", {"corrupt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckSplits(c.input, c.want);
  }
}

TEST(RequestParser, InlineLineTooLongIsRefused) {
  // No LF is needed for the refusal: once the line is too long, the parser doesn't wait for its
  // end.
  EXPECT_EQ(Feed({std::string(kMaxInlineLen + 1, 'a')}), std::vector<std::string>{"corrupt"});
  EXPECT_EQ(Feed({"GET " + std::string(kMaxInlineLen, 'a') + "\n"}),
            std::vector<std::string>{"corrupt"});
  EXPECT_EQ(Feed({std::string(kMaxInlineLen - 1, 'a') + "\n"}).size(), 1u);
}

TEST(RequestParser, ViewsIntoTheSegmentOnlyWhenWhole) {
  const std::string in = Cmd({"GET", "key"});
  RequestParser p;
  size_t pos = 0;
  ASSERT_EQ(p.Parse(Bytes(in), &pos), ParseStatus::kComplete);
  EXPECT_EQ(pos, in.size());
  // No copy: the words lie in the segment.
  EXPECT_EQ(p.Words()[1].data(), in.data() + in.find("key"));

  // Cut: what was taken is copied, so the first segment may go away.
  std::string first = in.substr(0, 12);
  const std::string second = in.substr(12);
  pos = 0;
  ASSERT_EQ(p.Parse(Bytes(first), &pos), ParseStatus::kNeedMore);
  // Same length, so the text is overwritten in place: a word still pointing here would read as
  // "###".
  first.assign(first.size(), '#');
  pos = 0;
  ASSERT_EQ(p.Parse(Bytes(second), &pos), ParseStatus::kComplete);
  ASSERT_EQ(p.Words().size(), 2u);
  EXPECT_EQ(p.Words()[0], "GET");
  EXPECT_EQ(p.Words()[1], "key");
}

TEST(RequestParser, LostBytesInsideAnnouncedBulk) {
  const std::string value(1000, 'v');
  const std::string in = Cmd({"SET", "k", value}) + Cmd({"GET", "k"});
  // The headers and first two words take 27 bytes, so body is 27. After 10 body bytes, 990 and the
  // CR LF are due: losing 992 bytes still fits, losing 993 also takes the next command's '*'. A
  // loss from body - 3 cuts "$1000" to "$100", so the length isn't known yet.
  const size_t body = in.find(value);
  struct {
    std::string name;
    size_t lostFrom, lostTo;
    bool inStep;
  } cases[] = {
      {"inside the body", body + 10, body + 500, true},
      {"to the body's end and its CR LF", body + 10, body + value.size() + 2, true},
      {"past the body", body + 10, body + value.size() + 3, false},
      {"in a header", body - 3, body + 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser p;
    const std::string a = in.substr(0, c.lostFrom);
    const std::string b = in.substr(c.lostTo);
    size_t pos = 0;
    ASSERT_EQ(p.Parse(Bytes(a), &pos), ParseStatus::kNeedMore);
    ASSERT_EQ(p.SkipLost(c.lostTo - c.lostFrom), c.inStep);
    // Out of step, the parser can't tell where the next request starts, so there is nothing more
    // to expect from it.
    if (!c.inStep) continue;
    pos = 0;
    ASSERT_EQ(p.Parse(Bytes(b), &pos), ParseStatus::kComplete);
    EXPECT_EQ(p.Words()[2], kStreamedArg);
    EXPECT_EQ(p.Streamed(), 1u);
    // pos is kept here: GET follows the SET in the same segment.
    ASSERT_EQ(p.Parse(Bytes(b), &pos), ParseStatus::kComplete);
    EXPECT_EQ(p.Words()[0], "GET");
  }
}

TEST(RequestParser, HugeCountNeedsNoMemory) {
  RequestParser p;
  // 2147483647 is 2^31 - 1, the largest count taken; the parser then waits for more words. One
  // more is refused at the header.
  const std::string in = "*2147483647\r\n$3\r\nGET\r\n";
  size_t pos = 0;
  EXPECT_EQ(p.Parse(Bytes(in), &pos), ParseStatus::kNeedMore);
  EXPECT_TRUE(p.InRequest());
  EXPECT_EQ(Feed({"*2147483648\r\n"}), std::vector<std::string>{"corrupt"});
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
    // Empty input means a stream without packets, not one with an empty packet.
    if (!c.in.empty()) b.Add(c.in);
    sniffer::TcpReader r(b.Stream());
    ReadIntResult res = readInt(r);
    EXPECT_EQ(res.err.String(), c.err);
    // On an error the table's value is a filler 0 and is not compared.
    if (!res.err) {
      EXPECT_EQ(res.value, c.value);
    }
  }
}

}  // namespace
}  // namespace twa::redis
