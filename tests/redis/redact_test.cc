/*
 * Checks that passwords and user names are replaced by "(redacted)" before a command is shown, and
 * that query identifiers stay right whichever way they are obtained. Redaction is tried on a
 * command given as text with arguments and on the same commands as parsed packets, where the walk
 * must reach nested arrays. Digests are checked next to it because they hide values in their own
 * form. The identifier tests compare one call's answers with another's and with a fixed number, on
 * one thread and then across two.
 */
#include "redis/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redis/digest.h"

namespace twa::redis {
namespace {

TEST(Redact, CommandTexts) {
  struct Case {
    std::string command;
    std::vector<std::string_view> args;
    // std::nullopt means there is nothing to hide and so no rewritten text, as for a bare AUTH or
    // for CONFIG GET requirepass, which names a password setting but carries no value.
    std::optional<std::string> want;
  };
  // Position decides, not the word alone: "auth" is a host in first place after MIGRATE, a key
  // after KEYS and a client name after SETNAME, and stays in each case. Names match in either
  // letter case but are echoed as typed. An inline line is split at runs of spaces, so "  auth
  // pw  " gives "auth (redacted)", while an empty argument leaves two spaces in a row.
  const Case cases[] = {
      {"AUTH", {"pw"}, "AUTH (redacted)"},
      {"auth", {"user", "pw"}, "auth (redacted) (redacted)"},
      {"AUTH pw", {}, "AUTH (redacted)"},
      {"  auth   pw  ", {}, "auth (redacted)"},
      {"AUTH", {}, std::nullopt},
      {"HELLO",
       {"3", "AUTH", "u", "pw", "SETNAME", "c"},
       "HELLO 3 AUTH (redacted) (redacted) SETNAME c"},
      {"HELLO", {"3", "SETNAME", "auth"}, std::nullopt},
      {"HELLO", {"3"}, std::nullopt},
      {"HELLO 3 auth u pw", {}, "HELLO 3 auth (redacted) (redacted)"},
      {"MIGRATE",
       {"h", "1", "", "0", "10", "COPY", "AUTH", "pw", "KEYS", "a", "auth"},
       "MIGRATE h 1  0 10 COPY AUTH (redacted) KEYS a auth"},
      {"migrate",
       {"h", "1", "k", "0", "10", "auth2", "u", "pw"},
       "migrate h 1 k 0 10 auth2 (redacted) (redacted)"},
      {"MIGRATE", {"auth", "1", "k", "0", "10"}, std::nullopt},
      {"ACL",
       {"SETUSER", "bob", "on", ">pw", "~*"},
       "ACL SETUSER bob (redacted) (redacted) (redacted)"},
      {"ACL", {"SETUSER", "bob"}, std::nullopt},
      {"ACL", {"LIST"}, std::nullopt},
      {"CONFIG", {"SET", "requirepass", "pw"}, "CONFIG SET requirepass (redacted)"},
      {"CONFIG", {"SET", "MasterAuth", "pw"}, "CONFIG SET MasterAuth (redacted)"},
      {"CONFIG",
       {"SET", "tls-key-file-pass", "pw", "maxmemory", "1"},
       "CONFIG SET tls-key-file-pass (redacted) maxmemory 1"},
      {"CONFIG",
       {"SET", "maxmemory", "1", "masterauth", "pw"},
       "CONFIG SET maxmemory 1 masterauth (redacted)"},
      {"CONFIG", {"SET", "maxmemory", "1"}, std::nullopt},
      {"CONFIG", {"GET", "requirepass"}, std::nullopt},
      {"CONFIG SET requirepass pw", {}, "CONFIG SET requirepass (redacted)"},
      {"GET", {"auth"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(RedactedCommandText(c.command, c.args), c.want);
  }
}

TEST(Redact, Packets) {
  auto str = [](std::string t) {
    RedisPacket p;
    p.msg = MSG_STRING;
    p.text = std::move(t);
    return p;
  };
  RedisPacket arr;
  arr.msg = MSG_ARRAY;
  arr.array = {str("CONFIG"), str("SET"), str("requirepass"), str("pw")};
  // In the printed form 6 marks an array and 4 a string.
  EXPECT_EQ(Format("%v", RedactedPacket(arr)),
            "{6 [{4 CONFIG} {4 SET} {4 requirepass} {4 (redacted)}]}");
  // The name element holding a whole line, and an integer password.
  RedisPacket line;
  line.msg = MSG_ARRAY;
  RedisPacket num;
  num.msg = MSG_INTEGER;
  num.integer = 1234;
  // The integer must come back as a string packet, {4 (redacted)}, since no number may remain. The
  // user name in the first element is hidden too.
  line.array = {str("AUTH user"), num};
  EXPECT_EQ(Format("%v", RedactedPacket(line)), "{6 [{4 AUTH (redacted)} {4 (redacted)}]}");
  EXPECT_EQ(Format("%v", RedactedPacket(str("AUTH pw"))), "{4 AUTH (redacted)}");
  RedisPacket nested;
  nested.msg = MSG_ARRAY;
  RedisPacket inner;
  inner.msg = MSG_ARRAY;
  inner.array = {str("AUTH"), str("pw")};
  // The outer array's first element is itself a command, so the password inside it goes while "x"
  // stays.
  nested.array = {inner, str("x")};
  EXPECT_EQ(Format("%v", RedactedPacket(nested)), "{6 [{6 [{4 AUTH} {4 (redacted)}]} {4 x}]}");
  RedisPacket plain;
  plain.msg = MSG_ARRAY;
  // The same "pw" as above survives here: the command decides, not the value.
  plain.array = {str("GET"), str("pw")};
  EXPECT_EQ(Format("%v", RedactedPacket(plain)), "{6 [{4 GET} {4 pw}]}");
}

TEST(Redact, DigestsUnchanged) {
  // A digest puts ? for the value and lowers the name; "(redacted)" must not leak into it, or the
  // query's identifier would change.
  std::vector<std::string> args = {"SET", "requirepass", "pw"};
  EXPECT_EQ(Digest("CONFIG", args).digest, "config set requirepass ?");
  std::vector<std::string> auth = {"pw"};
  EXPECT_EQ(Digest("AUTH", auth).digest, "auth ?");
}

TEST(QueryIdCache, CollisionsGiveTheRightIdentifiers) {
  // Far more digests than cache slots, twice: every answer must be the MD5
  // one, whether it came from the cache or not.
  std::vector<uint64_t> first;
  for (int i = 0; i < 5000; ++i) first.push_back(QueryIdOf("get key:" + std::to_string(i)));
  // Going backwards asks first for the digests just computed, and last for those with the most
  // later ones to displace them.
  for (int i = 4999; i >= 0; --i) {
    ASSERT_EQ(QueryIdOf("get key:" + std::to_string(i)), first[i]) << i;
  }
  // A fixed number catches identifiers that agree with each other but are wrong.
  EXPECT_EQ(QueryIdOf("get user:?"), 0x0afb06133cc99d5cULL);
}

TEST(QueryIdCache, NewThreadsGiveTheSameIdentifiers) {
  // A new thread computes its first identifiers without a cache and builds
  // one later: the answers before, across and after that point are the ones
  // this thread gives.
  std::vector<std::string> digests;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 200; ++i) digests.push_back("get key:" + std::to_string(i));
  std::vector<uint64_t> want;
  for (const auto& d : digests) want.push_back(QueryIdOf(d));
  std::vector<uint64_t> got;
  // The thread writes got through a reference; join() ends it before this thread reads got, so no
  // lock is needed.
  std::thread([&] {
    // This extra first call shifts the rest by one, which is why want[i] is compared with got[i +
    // 1].
    got.push_back(QueryIdOf("get user:?"));
    for (const auto& d : digests) got.push_back(QueryIdOf(d));
  }).join();
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(got[0], 0x0afb06133cc99d5cULL);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i + 1], want[i]) << digests[i];
}

}  // namespace
}  // namespace twa::redis
