/*
 * Checks that credentials come out as (redacted) in command texts and formatted packets, and do
 * not show up in digests, while other arguments stay readable. A command reaches this code either
 * as a name with separate arguments or as one inline line with no arguments, and the tables pair
 * both forms to hold them to the same result. The digest mode is shared state, so the test that
 * changes it puts it back. The last two tests compare query identifiers over repeated calls and
 * between threads, with one fixed value to anchor them.
 */
#include "redis/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redis/digest.h"

namespace twa::redis {
namespace {

using namespace std::string_literals;

TEST(Redact, CommandTexts) {
  struct Case {
    std::string command;
    std::vector<std::string_view> args;
    // No value means that nothing had to be hidden, as for AUTH without arguments. It differs from
    // a text that merely equals the input.
    std::optional<std::string> want;
  };
  // The place of a word decides whether it is a keyword. In HELLO 3 SETNAME auth the last word is
  // the value of SETNAME, in MIGRATE a host named auth comes before the options, and after KEYS
  // the word auth is a key, so none of them is redacted. CONFIG SET is read in pairs: of maxmemory
  // 1 masterauth pw only the second value goes. Arguments are joined by one space, so an empty key
  // leaves two spaces in a row.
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
      // Inline lines, read as the server splits them.
      {"AUTH\tpw", {}, "AUTH (redacted)"},
      {"\"AUTH\" pw", {}, "AUTH (redacted)"},
      {"auth \"p w\"", {}, "auth (redacted)"},
      {"AUTH \"\\x70w\"", {}, "AUTH (redacted)"},
      {"\"\\x41UTH\" pw", {}, "AUTH (redacted)"},
      {"AU'TH' u pw", {}, "AUTH (redacted) (redacted)"},
      {"GET \"AUTH pw\"", {}, std::nullopt},
      // Lines the server refuses keep no argument of a credential verb.
      {"AUTH \"pw", {}, "AUTH (redacted)"},
      {"\"AUTH pw", {}, "\"AUTH (redacted)"},
      {"CONFIG SET maxmemory 1\"x\"y requirepass pw",
       {},
       "CONFIG (redacted) (redacted) (redacted) (redacted) (redacted)"},
      {"AUTH x\0 pw"s, {}, "AUTH (redacted) (redacted)"},
      {"GET \"k", {}, std::nullopt},
      // HELLO with or without a protocol version.
      {"HELLO AUTH u pw", {}, "HELLO AUTH (redacted) (redacted)"},
      {"HELLO", {"AUTH", "u", "pw"}, "HELLO AUTH (redacted) (redacted)"},
      {"HELLO 3 \"AUTH\" u pw", {}, "HELLO 3 AUTH (redacted) (redacted)"},
      {"HELLO\t3\tauth\tu\tpw\tSETNAME\tc", {}, "HELLO 3 auth (redacted) (redacted) SETNAME c"},
      {"HELLO",
       {"3", "SETNAME", "c", "AUTH", "u", "pw"},
       "HELLO 3 SETNAME c AUTH (redacted) (redacted)"},
      // ACL SETUSER: every rule, however spelt.
      {"ACL \"SETUSER\" u on >pw", {}, "ACL SETUSER u (redacted) (redacted)"},
      {"acl",
       {"setuser", "u", "#5e88", "<pw", "!5e88"},
       "acl setuser u (redacted) (redacted) (redacted)"},
      // SENTINEL's secret settings.
      {"SENTINEL SET m auth-pass pw", {}, "SENTINEL SET m auth-pass (redacted)"},
      {"SENTINEL",
       {"SET", "m", "down-after-milliseconds", "1000", "AUTH-PASS", "pw"},
       "SENTINEL SET m down-after-milliseconds 1000 AUTH-PASS (redacted)"},
      {"SENTINEL", {"SET", "m", "auth-user", "u"}, std::nullopt},
      {"sentinel",
       {"config", "set", "sentinel-pass", "pw"},
       "sentinel config set sentinel-pass (redacted)"},
      // CONFIG SET with quoted or several names.
      {"CONFIG SET \"masterauth\" pw", {}, "CONFIG SET masterauth (redacted)"},
      {"CONFIG\tSET\trequirepass\tpw", {}, "CONFIG SET requirepass (redacted)"},
      {"CONFIG",
       {"SET", "masteruser", "u", "tls-client-key-file-pass", "pw", "requirepass", "pw2"},
       "CONFIG SET masteruser u tls-client-key-file-pass (redacted) requirepass (redacted)"},
      {"CONFIG", {"SET", "masteruser", "u"}, std::nullopt},
      // MIGRATE's AUTH and AUTH2 in every spelling.
      {"MIGRATE h 1 \"\" 0 10 \"AUTH\" pw KEYS a", {}, "MIGRATE h 1  0 10 AUTH (redacted) KEYS a"},
      {"MIGRATE h 1 \"\" 0 10\tAUTH\tpw", {}, "MIGRATE h 1  0 10 AUTH (redacted)"},
      {"migrate h 1 k 0 10 copy replace 'AuTh2' u pw",
       {},
       "migrate h 1 k 0 10 copy replace AuTh2 (redacted) (redacted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(RedactedCommandText(c.command, c.args), c.want);
  }
}

// Works on parsed packets, where the words of one command may be spread over array elements,
// packed into one element, or nested a level down.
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
  // The format prints the message type before the content: here 6 for the array and 4 for each
  // string.
  EXPECT_EQ(Format("%v", RedactedPacket(arr)),
            "{6 [{4 CONFIG} {4 SET} {4 requirepass} {4 (redacted)}]}");
  // The name element holding a whole line, and an integer password.
  RedisPacket line;
  // The integer comes back as a string element, type 4 instead of its own, because a number field
  // could not hold the replacement text.
  line.msg = MSG_ARRAY;
  RedisPacket num;
  num.msg = MSG_INTEGER;
  num.integer = 1234;
  line.array = {str("AUTH user"), num};
  EXPECT_EQ(Format("%v", RedactedPacket(line)), "{6 [{4 AUTH (redacted)} {4 (redacted)}]}");
  EXPECT_EQ(Format("%v", RedactedPacket(str("AUTH pw"))), "{4 AUTH (redacted)}");
  EXPECT_EQ(Format("%v", RedactedPacket(str("\"AUTH\"\t'pw'"))), "{4 AUTH (redacted)}");
  // A name element that reads as several words, the password after it.
  RedisPacket split;
  // The first element reads as HELLO, AUTH and u, with a space in place of the tab. AUTH after
  // HELLO covers two values, so u is hidden inside this element and the count carries over to pw
  // in the next one. SETNAME and c lie beyond it and stay.
  split.msg = MSG_ARRAY;
  split.array = {str("HELLO\tAUTH u"), str("pw"), str("SETNAME"), str("c")};
  EXPECT_EQ(Format("%v", RedactedPacket(split)),
            "{6 [{4 HELLO AUTH (redacted)} {4 (redacted)} {4 SETNAME} {4 c}]}");
  // An inner array is read as a command of its own: its password goes, and x after it in the outer
  // array stays.
  RedisPacket nested;
  nested.msg = MSG_ARRAY;
  RedisPacket inner;
  inner.msg = MSG_ARRAY;
  inner.array = {str("AUTH"), str("pw")};
  nested.array = {inner, str("x")};
  EXPECT_EQ(Format("%v", RedactedPacket(nested)), "{6 [{6 [{4 AUTH} {4 (redacted)}]} {4 x}]}");
  // The verb decides, not the look of the value: the same pw after GET is kept.
  RedisPacket plain;
  plain.msg = MSG_ARRAY;
  plain.array = {str("GET"), str("pw")};
  EXPECT_EQ(Format("%v", RedactedPacket(plain)), "{6 [{4 GET} {4 pw}]}");
}

TEST(Redact, DigestsKeepNoCredential) {
  // An inline line is digested as the server's words once it carries a
  // credential: like the array form, whatever its quotes or tabs.
  struct Case {
    std::string line;
    std::vector<std::string_view> argv;  // the same command as an array; empty: refused
  };
  const Case cases[] = {
      {"MIGRATE h 1 \"\" 0 10 \"AUTH\" zqpw", {"MIGRATE", "h", "1", "", "0", "10", "AUTH", "zqpw"}},
      {"MIGRATE h 1 \"\" 0 10\tAUTH\tzqpw", {"MIGRATE", "h", "1", "", "0", "10", "AUTH", "zqpw"}},
      {"migrate h 1 k 0 \"10\" AUTH2 u zqpw",
       {"migrate", "h", "1", "k", "0", "10", "AUTH2", "u", "zqpw"}},
      {"CONFIG SET \"requirepass\" zqpw", {"CONFIG", "SET", "requirepass", "zqpw"}},
      {"CONFIG SET requirepass\tzqpw", {"CONFIG", "SET", "requirepass", "zqpw"}},
      {"AUTH \"zqpw\"", {"AUTH", "zqpw"}},
      {"MIGRATE h 1 \"\" 0 10 AUTH \"zqpw", {}},
      {"MIGRATE h 1 \"\" 0 \"10 AUTH zqpw", {}},
  };
  // The mode outlives this test, so it is saved here and restored after the loops. The checks
  // inside are EXPECT ones, which do not leave the function, so a mismatch still reaches the
  // restore.
  const int32_t was = GetDigestMode();
  for (int32_t mode : {kDigestModeAggressive, kDigestModeHexterminator}) {
    SetDigestMode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line + " mode " + std::to_string(mode));
      // The empty span selects the inline reading, in which the command string holds the whole
      // line.
      const std::string d = Digest(c.line, std::span<const std::string_view>()).digest;
      EXPECT_EQ(d.find("zqpw"), std::string::npos) << d;
      // Refused lines have no array form to compare with, and argv[0] would not exist for them.
      // For these only the search for the password applies.
      if (!c.argv.empty()) {
        EXPECT_EQ(d, Digest(c.argv[0], std::span(c.argv).subspan(1)).digest);
      }
    }
  }
  SetDigestMode(was);
  // Whole digests under the restored mode. The host and the empty key stay, while 1, 0, 10 and the
  // password each become a question mark. The refused line below keeps just its verb and a single
  // mark.
  std::vector<std::string_view> argv = {"h", "1", "", "0", "10", "AUTH", "zqpw"};
  EXPECT_EQ(Digest("MIGRATE", argv).digest, "migrate h ? \"\" ? ? auth ?");
  EXPECT_EQ(Digest("MIGRATE h 1 \"\" 0 10 AUTH \"zqpw", std::span<const std::string_view>()).digest,
            "migrate ?");
}

// The setting's name stays in the digest and only its value is replaced, so requirepass remains
// visible.
TEST(Redact, DigestsUnchanged) {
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
  // The second pass goes backwards, so it starts with the digests asked for last and ends with the
  // oldest.
  for (int i = 4999; i >= 0; --i) {
    ASSERT_EQ(QueryIdOf("get key:" + std::to_string(i)), first[i]) << i;
  }
  // The loops compare the function only with itself and would pass if all identifiers changed
  // alike. This constant pins one of them.
  EXPECT_EQ(QueryIdOf("get user:?"), 0x0afb06133cc99d5cULL);
}

TEST(QueryIdCache, NewThreadsGiveTheSameIdentifiers) {
  // A new thread computes its first identifiers without a cache and builds
  // one later: the answers before, across and after that point are the ones
  // this thread gives.
  std::vector<std::string> digests;
  // The same 200 digests three times over make 600 calls, so later rounds ask for digests the
  // thread has already seen.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 200; ++i) digests.push_back("get key:" + std::to_string(i));
  std::vector<uint64_t> want;
  for (const auto& d : digests) want.push_back(QueryIdOf(d));
  std::vector<uint64_t> got;
  // The new thread alone appends to got, and this thread reads it only after the join, so no lock
  // is needed.
  std::thread([&] {
    got.push_back(QueryIdOf("get user:?"));
    for (const auto& d : digests) got.push_back(QueryIdOf(d));
  }).join();
  // Must stop the test on a mismatch, because the loop below indexes got by the size of want. The
  // extra entry is the fixed digest asked first, which shifts the others by one: got[1] belongs to
  // want[0].
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(got[0], 0x0afb06133cc99d5cULL);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i + 1], want[i]) << digests[i];
}

}  // namespace
}  // namespace twa::redis
