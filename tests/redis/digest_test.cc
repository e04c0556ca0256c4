/*
 * Pins down the verb and digest that Redis commands get in every digest mode, and the identifiers
 * made from those digests. Most tests are tables of rows: Check puts a row's mode in force, runs
 * Digest and compares both results with the row. The mode and the collapsible prefixes live
 * outside the fixture and outlast a call, so they must be set before digesting and put back after
 * each test. The remaining tests hold the command table, the remembering DigestTo and the digest
 * levels to the same results.
 */
#include "redis/digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "redis/digestlevel.h"
#include "redis/internal/cmdtable.h"

namespace twa::redis {
namespace {

constexpr int32_t AGG = kDigestModeAggressive;
constexpr int32_t HEX = kDigestModeHexterminator;
constexpr int32_t CMD = kDigestModeCmdonly;

struct Case {
  // Modes can be combined as bits or be 0. CMD | AGG masks like CMD alone, and 0 still masks:
  // user:1234 gives user:?.
  int32_t mode;
  // May hold arguments as well: "GET user:1" with no args digests like GET with the argument
  // user:1.
  std::string command;
  std::vector<std::string> args;
  // The command name in lower case, or empty, together with the digest, when the command is not in
  // the table.
  std::string verb;
  std::string digest;
};

class DigestTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a mode or prefix list left behind by one test
  // cannot change the digests another expects.
  void TearDown() override {
    SetDigestMode(AGG);
    ProcessCollapsibleSubpartPrefixes({});
  }
  // Uses EXPECT, so one wrong row does not hide the rows after it. The mode of the last row stays
  // in force when it returns, and code after a Check call may depend on that.
  static void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string trace = c.command;
      // Brackets keep empty arguments and spaces visible in a failure: client with " List " is
      // traced as client [ List ].
      for (const auto& a : c.args) trace += " [" + a + "]";
      SCOPED_TRACE("mode " + std::to_string(c.mode) + ": " + trace);
      SetDigestMode(c.mode);
      DigestResult r = Digest(c.command, c.args);
      EXPECT_EQ(r.verb, c.verb);
      EXPECT_EQ(r.digest, c.digest);
    }
  }
};

TEST_F(DigestTest, CommandTableHasEveryCommand) {
  const auto& t = internal::Commands();
  // An exact count, so adding or dropping a command must be matched here.
  EXPECT_EQ(t.size(), 154u);
  for (auto name : {"bgrewriteaof", "zrevrangebyscore", "scan", "client", "script", "substr"}) {
    EXPECT_TRUE(t.contains(name)) << name;
  }
}

TEST_F(DigestTest, FindCommandAgreesWithTheTable) {
  const auto& t = internal::Commands();
  for (const auto& e : t) {
    // Compares addresses: the lookup must return the table's own entry, not an equal copy.
    EXPECT_EQ(internal::FindCommand(e.first), &e) << e.first;
    // Near misses of every name: one byte changed, one more, one fewer.
    const std::string name(e.first);
    std::string other = name;
    // Picks a byte that surely differs, so get becomes gez and a name ending in z gets a y. back()
    // needs a name that is not empty.
    other.back() = other.back() == 'z' ? 'y' : 'z';
    // A near miss can itself be a command: hget without its first byte is get. The table therefore
    // decides whether null is expected.
    for (const std::string& miss : {other, name + "s", name.substr(1)})
      EXPECT_EQ(internal::FindCommand(miss) != nullptr, t.contains(miss)) << miss;
  }
  // The lookup is exact. "SET" is not found although Digest accepts it, so names must be in lower
  // case before they get here. Bytes above 0x7f, which are negative where char is signed, must
  // miss too.
  for (std::string_view miss : {"", "SET", "se t", "\xff\xfe", "g"})
    EXPECT_EQ(internal::FindCommand(miss), nullptr) << miss;
  // A name far longer than any command must simply miss.
  EXPECT_EQ(internal::FindCommand(std::string(100000, 'a')), nullptr);
}

// One or more rows of every group of the command table, aggressive mode.
TEST_F(DigestTest, CommandTableGroups) {
  // A run of ? at the end shrinks to one, while a run with something after it stays. So bitpos k 1
  // 0 9 gives "k ?", but with -1 last it gives "k ? ? -?". Keys and hash fields keep their
  // readable part and values are masked whole: HMSET h f1 alice f2 30 gives "h f? ? f? ?". A wrong
  // number of arguments replaces them all with invalidargcount.
  Check({
      {AGG, "PING", {}, "ping", "ping"},
      {AGG, "ping", {"hello"}, "ping", "ping invalidargcount"},
      {AGG, "SYNC", {}, "sync", "sync"},
      {AGG, "punsubscribe", {"a", "b"}, "punsubscribe", "punsubscribe ?"},
      {AGG, "AUTH", {"secret"}, "auth", "auth ?"},
      {AGG, "echo", {}, "echo", "echo invalidargcount"},
      {AGG, "psubscribe", {"news.*", "x"}, "psubscribe", "psubscribe ?"},
      {AGG, "EVAL", {"return 1", "0"}, "eval", "eval ?"},
      {AGG, "info", {}, "info", "info"},
      {AGG, "INFO", {"Memory"}, "info", "info memory"},
      {AGG, "shutdown", {"nosave", "now"}, "shutdown", "shutdown invalidargcount"},
      {AGG, "GET", {"user:42"}, "get", "get user:?"},
      {AGG, "hget", {"h1", "Field"}, "hget", "hget h? field"},
      {AGG, "bitpos", {"k", "1", "0", "-1"}, "bitpos", "bitpos k ? ? -?"},
      {AGG, "bitpos", {"k", "1", "0", "9"}, "bitpos", "bitpos k ?"},
      {AGG, "brpoplpush", {"src", "dst", "0"}, "brpoplpush", "brpoplpush src dst ?"},
      {AGG, "migrate", {"host", "6379", "key", "0", "5000"}, "migrate", "migrate host ? key ?"},
      {AGG, "sort", {"mylist", "LIMIT", "0", "10"}, "sort", "sort mylist ?"},
      {AGG, "srandmember", {"s", "3"}, "srandmember", "srandmember s ?"},
      {AGG, "slowlog", {"get"}, "slowlog", "slowlog get"},
      {AGG, "bitcount", {"k", "0", "-1"}, "bitcount", "bitcount k ?"},
      {AGG, "expire", {"session:abc", "60"}, "expire", "expire session:? ?"},
      {AGG, "lpush", {"queue", "a", "b", "c"}, "lpush", "lpush queue ?"},
      {AGG, "setex", {"k", "10", "v"}, "setex", "setex k ?"},
      {AGG, "zadd", {"z", "1", "m"}, "zadd", "zadd z ?"},
      {AGG, "hset", {"h", "f", "v"}, "hset", "hset h f ?"},
      {AGG, "hset", {"h", "f1", "v1", "f2", "v2"}, "hset", "hset invalidargcount"},
      {AGG, "unsubscribe", {}, "unsubscribe", "unsubscribe"},
      {AGG, "DEL", {"1", "2", "3", "4"}, "del", "del ?"},
      {AGG, "mget", {"a", "b", "c", "d", "e"}, "mget", "mget a b c ?"},
      {AGG, "blpop", {"q1", "q2", "0"}, "blpop", "blpop q? q? ?"},
      {AGG, "linsert", {"l", "BEFORE", "p", "v"}, "linsert", "linsert l before p ?"},
      {AGG, "sunionstore", {"dst", "a", "b"}, "sunionstore", "sunionstore dst a b"},
      {AGG, "bitop", {"AND", "dest", "k1", "k2"}, "bitop", "bitop and dest k? k?"},
      {AGG, "HMSET", {"h", "name", "alice", "age", "30"}, "hmset", "hmset h name ? age ?"},
      {AGG, "HMSET", {"h", "f1", "alice", "f2", "30"}, "hmset", "hmset h f? ? f? ?"},
      {AGG,
       "zunionstore",
       {"out", "2", "z1", "z2", "WEIGHTS", "1", "2"},
       "zunionstore",
       "zunionstore out ? z? z? ?"},
      {AGG, "mset", {"a", "1", "b", "2"}, "mset", "mset a ? b ?"},
      {AGG, "SET", {"k", "v", "EX", "60"}, "set", "set k ? ex ?"},
      {AGG, "SET", {"k", "v"}, "set", "set k ?"},
      {AGG, "set", {"k"}, "set", "set invalidargcount"},
      {AGG, "hscan", {"h", "0", "MATCH", "f*"}, "hscan", "hscan h ? match ?"},
      {AGG, "zrange", {"z", "0", "-1", "WITHSCORES"}, "zrange", "zrange z ? ? withscores"},
      {AGG, "zrangebylex", {"z", "-", "+"}, "zrangebylex", "zrangebylex z ?"},
      {AGG, "ZRANGEBYSCORE", {"z", "-inf", "+inf"}, "zrangebyscore", "zrangebyscore z ?"},
      {AGG, "scan", {"0", "MATCH", "user:*", "COUNT", "100"}, "scan", "scan ? match ? count ?"},
  });
}

// MIGRATE's AUTH password and AUTH2 user and password never reach the digest,
// whatever their case or the mode; other arguments keep their usual form.
TEST_F(DigestTest, MigrateCredentials) {
  // A password like secret has no digit or separator, so the usual key form would leave it
  // readable, as it does mykey; it needs a mask of its own. An AUTH with nothing after it stays a
  // plain word. Seven arguments are accepted and eight are not, so the row with both a user and a
  // password shows neither.
  Check({
      {AGG, "MIGRATE", {"h", "6379", "k", "0", "5000", "AUTH", "secret"}, "migrate",
       "migrate h ? k ? ? auth ?"},
      {AGG, "migrate", {"h", "6379", "k", "0", "5000", "auth", "s3cret"}, "migrate",
       "migrate h ? k ? ? auth ?"},
      {HEX, "migrate", {"h", "6379", "k", "0", "5000", "AuTh", "secret"}, "migrate",
       "migrate h ? k ? ? auth ?"},
      // The keyword itself digests like any argument: auth2 becomes auth?.
      {AGG, "migrate", {"h", "6379", "k", "0", "5000", "AUTH2", "admin"}, "migrate",
       "migrate h ? k ? ? auth? ?"},
      {HEX, "migrate", {"h", "6379", "k", "0", "5000", "auth2", "admin"}, "migrate",
       "migrate h ? k ? ? auth? ?"},
      {AGG, "migrate", {"h", "6379", "k", "0", "5000", "COPY", "AUTH"}, "migrate",
       "migrate h ? k ? ? copy auth"},
      {AGG, "migrate", {"h", "6379", "k", "0", "5000", "COPY", "REPLACE"}, "migrate",
       "migrate h ? k ? ? copy replace"},
      // Only options after the five fixed arguments are credentials.
      {AGG, "migrate", {"auth", "6379", "auth", "0", "5000"}, "migrate",
       "migrate auth ? auth ?"},
      {AGG, "migrate", {"h", "6379", "", "0", "5000", "KEYS", "auth"}, "migrate",
       "migrate h ? \"\" ? ? keys auth"},
      {AGG, "migrate h 6379 k 0 5000 auth secret", {}, "migrate", "migrate h ? k ? ? auth ?"},
      {CMD, "migrate", {"h", "6379", "k", "0", "5000", "AUTH", "secret"}, "migrate", "migrate ?"},
      {AGG, "migrate", {"h", "1", "k", "0", "5", "AUTH2", "u", "p"}, "migrate",
       "migrate invalidargcount"},
  });
  // The identifier is that of the masked digest.
  auto r = Digest("MIGRATE", std::vector<std::string>{"h", "1", "k", "0", "5", "AUTH", "pw"});
  // Digest ran in AGG, the mode of the last row above. Since the password is masked before the
  // identifier is made, commands that differ in the password alone share one identifier.
  EXPECT_EQ(QueryIdOf(r.digest), QueryIdOf("migrate h ? k ? ? auth ?"));
}

TEST_F(DigestTest, Subcommands) {
  // The subcommand is trimmed and lower-cased before it is matched, and its argument count is
  // checked separately from the command's. An unmatched one gives "unknown" for client, cluster
  // and object, but ? for command. A value for config set is masked whole, while script load's
  // text gets the key form: "return 1" becomes return?.
  Check({
      {AGG, "CLIENT", {"LIST"}, "client", "client list"},
      {AGG, "CLIENT", {"FOO"}, "client", "client unknown"},
      {AGG, "CLIENT", {}, "client", "client"},
      {AGG, "client", {" List "}, "client", "client list"},
      {AGG, "client", {"setname", "conn1"}, "client", "client setname conn?"},
      {AGG, "cluster", {"slots"}, "cluster", "cluster slots"},
      {AGG, "cluster", {"slots", "x"}, "cluster", "cluster slots invalidargcount"},
      {AGG, "cluster", {"info"}, "cluster", "cluster unknown"},
      {AGG, "COMMAND", {"DOCS", "get"}, "command", "command ?"},
      {AGG, "command", {"count"}, "command", "command count"},
      {AGG, "command", {}, "command", "command"},
      // The empty entry is no subcommand an empty argument could name.
      {AGG, "command", {""}, "command", "command ?"},
      {AGG, "config", {"set", "requirepass", "secret"}, "config", "config set requirepass ?"},
      {AGG, "CONFIG", {"GET", "maxmemory"}, "config", "config get maxmemory"},
      {AGG, "debug", {"object", "key"}, "debug", "debug object key"},
      {AGG, "debug", {"segfault"}, "debug", "debug segfault"},
      {AGG, "debug", {"object", "a", "b"}, "debug", "debug object invalidargcount"},
      {AGG, "object", {"encoding", "k"}, "object", "object encoding k"},
      {AGG, "object", {"encoding"}, "object", "object encoding invalidargcount"},
      {AGG, "object", {"freq", "k"}, "object", "object unknown"},
      {AGG, "pubsub", {"channels", "news.*"}, "pubsub", "pubsub channels ?"},
      {AGG, "script", {"load", "return 1"}, "script", "script load return?"},
      {AGG, "script", {"flush"}, "script", "script flush"},
  });
}

TEST_F(DigestTest, Modes) {
  // CMD keeps a known subcommand and turns the other arguments into one ?, yet still checks their
  // number. In HEX, letters that are all hex digits are masked after a separator (user:abc gives
  // user:?) but kept at the start of a key (deadbeef). Bob has an o, which is no hex digit, so
  // user:bob stays.
  Check({
      {CMD, "GET", {"user:42"}, "get", "get ?"},
      {CMD, "ping", {}, "ping", "ping"},
      {CMD, "hmset", {"h", "a", "1", "b", "2"}, "hmset", "hmset ?"},
      {CMD, "client", {"list"}, "client", "client list"},
      {CMD, "client", {"kill", "1.2.3.4:5"}, "client", "client kill ?"},
      {CMD, "get", {}, "get", "get invalidargcount"},
      {CMD | AGG, "get", {"a1"}, "get", "get ?"},
      {AGG | HEX, "get", {"a1"}, "get", "get a?"},
      {HEX, "get", {"user:1234"}, "get", "get user:?"},
      {HEX, "get", {"user:abc"}, "get", "get user:?"},
      {HEX, "get", {"User:Bob"}, "get", "get user:bob"},
      {HEX, "get", {"cachec0ffee12"}, "get", "get cach?"},
      {HEX, "get", {"item5x"}, "get", "get item?"},
      {HEX, "get", {"deadbeef"}, "get", "get deadbeef"},
      {HEX, "get", {"0x1f"}, "get", "get ?"},
      {HEX, "get", {"ab12"}, "get", "get ab?"},
      {HEX, "get", {"  key:9  "}, "get", "get key:?"},
      {HEX, "get", {"a.b-c"}, "get", "get a.?-?"},
      {HEX, "get", {"user.name"}, "get", "get user.name"},
      {HEX, "get", {""}, "get", "get \"\""},
      {0, "get", {"user:1234"}, "get", "get user:?"},
  });
}

TEST_F(DigestTest, AggressiveTransformation) {
  // The key is cut at its first byte that is not a letter. A separator such as : or _ is kept
  // before the ?, a digit or space is not: a1 gives a? and "Hello World" gives hello?. With
  // nothing after the separator no ? is added. The cut counts bytes, so it can split a UTF-8
  // character, as in caf\xc3?. An empty key shows as a pair of quotes, an empty value as ?.
  Check({
      {AGG, "get", {"user:1234"}, "get", "get user:?"},
      {AGG, "get", {"cart_ab"}, "get", "get cart_?"},
      {AGG, "get", {"mykey"}, "get", "get mykey"},
      {AGG, "get", {"12345"}, "get", "get ?"},
      {AGG, "get", {"a1"}, "get", "get a?"},
      {AGG, "get", {"Hello World"}, "get", "get hello?"},
      {AGG, "get", {"KEY:"}, "get", "get key:"},
      {AGG, "get", {"caf\xc3\xa9"}, "get", "get caf\xc3?"},
      {AGG, "get", {""}, "get", "get \"\""},
      {AGG, "SET", {"k", ""}, "set", "set k ?"},
  });
}

// DigestTo remembers digests by their commands' shapes. Commands drawn
// from the whole table with arguments of few shapes (so that shapes repeat
// and share slots), in every mode: each gives Digest's digest and verb and
// the identifier of that digest, whatever was remembered before.
TEST_F(DigestTest, RememberedShapesGiveTheDigestsOfTheirCommands) {
  std::vector<std::string> names;
  for (const auto& e : internal::Commands()) names.emplace_back(e.first);
  // Mixed case, an unknown name, a command with its key in the same string, leading spaces and an
  // empty command.
  names.insert(names.end(), {"GET", "Set", "hMSet", "nosuch", "get key", "  get", ""});
  std::vector<std::string> pieces = {"user:", "User:",  "KEY:",  "key",  "Hello World",
                                     " lead", "trail ", "",      "12",   "a1",
                                     "x-y",   "abc",    "abc1",  "ABC",  "caf\xc3\xa9",
                                     "\x80x", "a\tb",   "k\r\n", "AUTH", "password"};
  // Cut past the longest part remembered, and at it.
  pieces.push_back(std::string(70, 'q'));
  // 64 bytes with the separator last, so an appended number begins just past it.
  pieces.push_back(std::string(63, 'q') + ":");
  // A fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int32_t mode : {AGG, HEX, AGG | HEX, CMD, 0}) {
    // Nothing is cleared between modes, so a digest remembered in one must not answer in the next:
    // AGG masks what follows the colon in User:Bob, HEX keeps it.
    SetDigestMode(mode);
    for (int i = 0; i < 20000; ++i) {
      const std::string& command = names[pick(names.size())];
      std::vector<std::string> args(pick(8));
      for (auto& a : args) {
        a = pieces[pick(pieces.size())];
        // Half of the arguments get a number from 0 to 999, so one shape returns with different
        // text: user:7, then user:512.
        if (pick(2) == 0) a += std::to_string(pick(1000));
      }
      // Digest serves as the reference that DigestTo is compared with.
      const DigestResult want = Digest(command, args);
      // The views point into args, which must stay unchanged until DigestTo returns.
      std::vector<std::string_view> views(args.begin(), args.end());
      std::string got;
      uint64_t id = 0;
      const std::string_view verb = DigestTo(command, views, &got, &id);
      // ASSERT stops at the first mismatch instead of reporting up to 100000 of them.
      ASSERT_EQ(verb, want.verb) << mode << " " << command;
      // An empty verb means the command is unknown; the digest and identifier are then not
      // compared.
      if (verb.empty()) continue;
      ASSERT_EQ(got, want.digest) << mode << " " << command;
      ASSERT_EQ(id, QueryIdOf(want.digest)) << mode << " " << command;
    }
  }
}

TEST_F(DigestTest, WordsAndUnknownCommands) {
  // Words are split at runs of spaces, with those at both ends dropped. An empty command takes its
  // name from the first argument, so "" with get and k is get k.
  Check({
      {AGG, "get  user:1", {}, "get", "get user:?"},
      {AGG, "GET user:1", {}, "get", "get user:?"},
      {AGG, "  set k v  ", {}, "set", "set k ?"},
      {AGG, "FOO", {"bar"}, "", ""},
      {AGG, "   ", {}, "", ""},
      {AGG, "", {}, "", ""},
      {AGG, "", {"get", "k"}, "get", "get k"},
      {AGG, "hello", {"3"}, "", ""},
  });
}

TEST_F(DigestTest, CollapsiblePrefixes) {
  // Prefixes match without regard to case and anywhere in the key: CART applies to x:cart1. The
  // empty entry has no effect on the rows below.
  ProcessCollapsibleSubpartPrefixes({":tmp", "CART", "", "/"});
  // Everything after a matched prefix becomes one ?, so user:tmp12345:x gives user:tmp?. A key
  // that ends with the prefix gets no ?.
  Check({
      {HEX, "get", {"user:tmp12345:x"}, "get", "get user:tmp?"},
      {HEX, "get", {"user:tmp"}, "get", "get user:tmp"},
      {HEX, "get", {"user:tmp:x"}, "get", "get user:tmp?"},
      {HEX, "get", {"cart12345"}, "get", "get cart?"},
      {HEX, "get", {"cart"}, "get", "get cart"},
      {HEX, "get", {"x:cart1"}, "get", "get x:cart?"},
      {HEX, "get", {"a/b12/c"}, "get", "get a/?"},
      // Aggressive mode ignores the prefixes.
      {AGG, "get", {"user:tmp12345:x"}, "get", "get user:?"},
  });
  // Each call replaces the whole list, so an empty one removes the prefixes. Without :tmp just the
  // digits are masked and the :x after them returns.
  ProcessCollapsibleSubpartPrefixes({});
  Check({{HEX, "get", {"user:tmp12345:x"}, "get", "get user:tmp?:x"}});
}

// Literal values catch a change in how identifiers are computed, which comparing two QueryIdOf
// results, as the tests above do, would not show.
TEST_F(DigestTest, QueryIdentifier) {
  struct {
    std::string digest;
    uint64_t id;
  } cases[] = {
      {"get user:?", 0x0afb06133cc99d5cULL},  {"get ?", 0x06c92d602b395243ULL},
      {"set k ?", 0x13a1c62bffcc37ffULL},     {"ping", 0xdf911f0151f9ef02ULL},
      {"client list", 0xbfd1d1b23026db54ULL}, {"", 0xd41d8cd98f00b204ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(QueryIdOf(c.digest), c.id);
  }
}

TEST_F(DigestTest, ParseDigestMode) {
  EXPECT_EQ(ParseDigestMode("default"), AGG);
  EXPECT_EQ(ParseDigestMode("aggressive"), AGG);
  EXPECT_EQ(ParseDigestMode("hexterminator"), HEX);
  EXPECT_EQ(ParseDigestMode("cmdonly"), CMD);
  // Names are case-sensitive, and an unknown one gives no value instead of falling back to the
  // default.
  EXPECT_EQ(ParseDigestMode("Cmdonly"), std::nullopt);
}

TEST_F(DigestTest, RedisLevel) {
  Level lv;
  SetDigestMode(HEX);
  EXPECT_TRUE(lv.Increase());
  EXPECT_EQ(lv.Get(), 1);
  EXPECT_EQ(GetDigestMode(), CMD);
  // False means the level is already at its top; the mode stays as it was.
  EXPECT_FALSE(lv.Increase());
  EXPECT_EQ(GetDigestMode(), CMD);
  lv.Reset();
  EXPECT_EQ(lv.Get(), 0);
  // Reset goes to AGG, not back to the HEX that was in force before the first Increase.
  EXPECT_EQ(GetDigestMode(), AGG);
}

TEST_F(DigestTest, LevelsByAgentName) {
  // The same object, not an equal one, so raising the level found by name is what
  // RedisDigestLevel() shows.
  EXPECT_EQ(DigestLevelByAgent("tw_redis_query"), &RedisDigestLevel());
  EXPECT_EQ(DigestLevelByAgent("other"), nullptr);
  auto* mongo = dynamic_cast<SettingsLevel*>(DigestLevelByAgent("tw_mongo_query"));
  ASSERT_NE(mongo, nullptr);
  EXPECT_EQ(mongo->Values(), (std::vector<int>{2, 2}));
  // Each step raises one setting, the first before the second: {2, 2}, {3, 2}, {3, 3}. After that
  // Increase returns false.
  EXPECT_TRUE(mongo->Increase());
  EXPECT_EQ(mongo->Values(), (std::vector<int>{3, 2}));
  EXPECT_TRUE(mongo->Increase());
  EXPECT_EQ(mongo->Values(), (std::vector<int>{3, 3}));
  EXPECT_FALSE(mongo->Increase());
  mongo->Reset();
  EXPECT_EQ(mongo->Values(), (std::vector<int>{2, 2}));
  for (auto name : {"tw_pgsql_query", "tw_mysql_query"}) {
    // The cast gives null for another kind of level as well as for no level, so the check below
    // must come before any use.
    auto* sql = dynamic_cast<SettingsLevel*>(DigestLevelByAgent(name));
    ASSERT_NE(sql, nullptr);
    EXPECT_EQ(sql->Values(), (std::vector<int>{0}));
    // These levels have a single step: 0 goes to 672 and the next Increase fails.
    EXPECT_TRUE(sql->Increase());
    EXPECT_EQ(sql->Values(), (std::vector<int>{672}));
    EXPECT_FALSE(sql->Increase());
    // Puts the setting back, so the raised value does not outlive this pass of the loop.
    sql->Reset();
  }
}

}  // namespace
}  // namespace twa::redis
