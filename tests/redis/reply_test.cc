#include "redis/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twa::redis {
namespace {

// What a scanner reports for a stream: reply sizes and losses in order, and
// per packet whether it held reply bytes.
struct Log final : ReplySink {
  std::vector<std::string> events;
  void OnReply(uint64_t bytes) override { events.push_back("reply " + std::to_string(bytes)); }
  void OnLoss() override { events.push_back("loss"); }
};

struct Scanned {
  std::vector<std::string> events;
  bool anyReply = false;
  bool subscribed = false;
  bool inSync = false;
};

// Feeds the stream in packets of `step` bytes (0: one packet).
Scanned Scan(const std::string& stream, size_t step) {
  ReplyScanner s;
  Log log;
  s.SetSink(&log);
  Scanned r;
  const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
  const size_t n = step == 0 ? stream.size() : step;
  for (size_t at = 0; at < stream.size(); at += n) {
    const size_t len = std::min(n, stream.size() - at);
    ReplyScanner::Verdict v;
    s.Feed(1000 + static_cast<uint32_t>(at), {b + at, len}, &v);
    r.anyReply |= v.reply;
  }
  r.events = log.events;
  r.subscribed = s.Subscribed();
  r.inSync = s.InSync();
  return r;
}

// Whole replies in one packet take a shortcut; byte by byte they take the
// general walk. Both must see the same replies, losses and modes.
TEST(ReplyScanner, OnePacketAndByteByByteAgree) {
  const std::string streams[] = {
      "+OK\r\n$3\r\nabc\r\n:42\r\n-ERR no\r\n$-1\r\n",
      "$0\r\n\r\n:-7\r\n+\r\n",
      "$5\r\nab\r\n\r\n+OK\r\n",                // a body is skipped by length, CR LF or not
      "+RESET\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n+OK\r\n",
      "*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$2\r\nhi\r\n"
      "+RESET\r\n+OK\r\n",                      // subscribe mode entered and left
      // Malformed last: after a loss the scanner waits for a packet that
      // starts a message, which one byte per packet finds at once.
      "+OK\r\n:12a\r\n",                        // a bad integer
      "+OK\r\n$-2\r\n",                         // a bad length
      "+OK\r\n+OK\n",                           // LF without CR
      "+OK\r\n:1234567890123456789012345\r\n",  // a number too long
      "$3\r\nabc\r\n>2\r\n$7\r\nmessage\r\n$1\r\nx\r\n+OK\r\n",
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s);
    const Scanned one = Scan(s, 0);
    const Scanned bytes = Scan(s, 1);
    EXPECT_EQ(one.events, bytes.events);
    EXPECT_EQ(one.anyReply, bytes.anyReply);
    EXPECT_EQ(one.subscribed, bytes.subscribed);
    EXPECT_EQ(one.inSync, bytes.inSync);
  }
}

TEST(ReplyScanner, PlainRepliesAreCounted) {
  const Scanned r = Scan("+OK\r\n$3\r\nabc\r\n:42\r\n-ERR no\r\n$-1\r\n", 0);
  EXPECT_EQ(r.events, (std::vector<std::string>{"reply 5", "reply 9", "reply 5", "reply 9",
                                                "reply 5"}));
  EXPECT_TRUE(r.inSync);
}

}  // namespace
}  // namespace twa::redis
