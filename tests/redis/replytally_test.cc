#include "redis/replytally.h"

#include <gtest/gtest.h>

#include <string>

#include "redis/conn.h"
#include "redis/errclass.h"

namespace twa::redis {
namespace {

RedisQueryEvent Event(std::string_view verb) {
  RedisQueryEvent e;
  e.verb = verb;
  return e;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ReplyTally, RepliesMatchTheirCommandsInOrder) {
  ReplyTally t;
  RedisQueryEvent get = Event("get"), set = Event("set"), ping = Event("ping");
  t.Expect(&get);
  t.Expect(&set);
  t.OnReply(10);  // get's, while its event waits
  t.Sent(get);
  t.Sent(set);     // set's reply is still to end
  t.OnReply(2000);
  EXPECT_EQ(get.exposed.replyBytes, 10u);
  EXPECT_EQ(set.exposed.replyBytes, 0u);
  // The late bytes ride on the connection's next event, with their verb.
  t.Expect(&ping);
  t.OnReply(7);
  t.Sent(ping);
  EXPECT_EQ(ping.exposed.replyBytes, 7u);
  EXPECT_EQ(ping.exposed.lateVerb, "set");
  EXPECT_EQ(ping.exposed.lateBytes, 2000u);
}

TEST(ReplyTally, ACommandWithoutAnEventStillTakesItsReply) {
  ReplyTally t;
  RedisQueryEvent lpush = Event("lpush");
  t.Expect(nullptr);  // a command the digest table does not know
  t.Expect(&lpush);
  t.OnReply(5);
  const std::string err = "-WRONGTYPE Operation against a key\r\n";
  t.BeginPacket(Bytes(err));
  t.OnReply(err.size());
  EXPECT_EQ(lpush.exposed.replyBytes, err.size());
  EXPECT_EQ(ErrorClassName(lpush.exposed.errorClass), "WRONGTYPE");
}

TEST(ReplyTally, LostBytesForgetWhatWaits) {
  ReplyTally t;
  RedisQueryEvent a = Event("get"), b = Event("get");
  t.Expect(&a);
  t.OnLoss();
  t.OnReply(9);
  EXPECT_EQ(a.exposed.replyBytes, 0u);
  t.Expect(&b);
  t.OnReply(11);
  EXPECT_EQ(b.exposed.replyBytes, 11u);
}

}  // namespace
}  // namespace twa::redis
