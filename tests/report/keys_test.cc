/*
 * Checks which arguments of a Redis command are taken as keys. KeyPositions reports indices into
 * the argument list, which does not include the verb, and the Keys helper turns them back into
 * text so that the table can be read at a glance. KnowsKeysOf is checked separately for a verb
 * that takes keys and one that does not.
 */
#include "report/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twa::report {
namespace {

// The output keeps the order of the reported positions, and the vectors are compared element by
// element, so a wrong order or a repeated key fails too.
std::vector<std::string> Keys(std::string_view verb, std::vector<std::string_view> args) {
  std::vector<size_t> at;
  KeyPositions(verb, args, &at);
  std::vector<std::string> out;
  for (size_t i : at) out.emplace_back(args[i]);
  return out;
}

using V = std::vector<std::string>;

// Malformed or unknown commands are expected to give no keys at all, not a partial guess: a key
// count of 5 with one key behind it yields an empty list. The exception in the table is msetnx
// with its last value missing, which still yields both keys.
TEST(KeysTest, Table) {
  struct Case {
    std::string verb;
    std::vector<std::string_view> args;
    V want;
  };
  // In the first eval, argument 1 says 2, so arguments 2 and 3 are keys and "arg" is not. For
  // xread, the four words after STREAMS split in half: s1 and s2 are keys, the two zeros are ids.
  // In the second migrate, the lower-case "keys" is the AUTH value and must not be taken for the
  // KEYS option.
  const Case cases[] = {
      {"get", {"user:1"}, {"user:1"}},
      {"set", {"k", "v", "EX", "60"}, {"k"}},
      {"hset", {"h", "f1", "v1", "f2", "v2"}, {"h"}},
      {"zrangebyscore", {"z", "-inf", "+inf"}, {"z"}},
      {"mget", {"a", "b", "c"}, {"a", "b", "c"}},
      {"del", {"a", "b"}, {"a", "b"}},
      {"exists", {"a"}, {"a"}},
      {"unlink", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {"mset", {"a", "1", "b", "2"}, {"a", "b"}},
      {"msetnx", {"a", "1", "b"}, {"a", "b"}},
      {"rename", {"old", "new"}, {"old", "new"}},
      {"lmove", {"src", "dst", "LEFT", "RIGHT"}, {"src", "dst"}},
      {"blpop", {"l1", "l2", "0"}, {"l1", "l2"}},
      {"bitop", {"AND", "dest", "k1", "k2"}, {"dest", "k1", "k2"}},
      {"eval", {"return 1", "2", "k1", "k2", "arg"}, {"k1", "k2"}},
      {"eval", {"return 1", "0", "arg"}, {}},
      {"eval", {"return 1", "5", "k1"}, {}},  // numkeys past the arguments
      {"eval", {"return 1", "x", "k1"}, {}},
      {"zunionstore", {"dst", "2", "z1", "z2", "WEIGHTS", "1", "2"}, {"dst", "z1", "z2"}},
      {"zunion", {"2", "z1", "z2"}, {"z1", "z2"}},
      {"blmpop", {"0", "2", "l1", "l2", "LEFT"}, {"l1", "l2"}},
      {"xread", {"COUNT", "2", "STREAMS", "s1", "s2", "0", "0"}, {"s1", "s2"}},
      {"xreadgroup", {"GROUP", "g", "c", "streams", "s1", ">"}, {"s1"}},
      {"xread", {"STREAMS", "s1"}, {}},  // odd: malformed
      {"sort", {"list", "BY", "w_*", "STORE", "out"}, {"list", "out"}},
      {"sort", {"list"}, {"list"}},
      {"georadius", {"g", "0", "0", "10", "km", "STOREDIST", "d"}, {"g", "d"}},
      {"migrate", {"h", "6379", "k", "0", "1000"}, {"k"}},
      {"migrate", {"h", "6379", "", "0", "1000", "AUTH", "keys", "KEYS", "a", "b"}, {"a", "b"}},
      {"object", {"ENCODING", "k"}, {"k"}},
      {"object", {"HELP"}, {}},
      {"memory", {"USAGE", "k", "SAMPLES", "5"}, {"k"}},
      {"memory", {"STATS"}, {}},
      {"xgroup", {"CREATE", "s", "g", "$"}, {"s"}},
      {"ping", {}, {}},
      {"keys", {"*"}, {}},
      {"nosuchcommand", {"a"}, {}},
      {"get", {}, {}},
  };
  for (const auto& c : cases) {
    std::string what = c.verb;
    for (auto a : c.args) what += " " + std::string(a);
    SCOPED_TRACE(what);
    EXPECT_EQ(Keys(c.verb, c.args), c.want);
  }
  EXPECT_TRUE(KnowsKeysOf("mget"));
  EXPECT_FALSE(KnowsKeysOf("ping"));
}

}  // namespace
}  // namespace twa::report
