/*
 * Runs SplitInlineArgs over a table of inline command lines and compares both the status and the
 * argument list, from blank lines through quotes and escapes to lines that are refused.
 */
#include "redis/inline_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twa::redis {
namespace {

using namespace std::string_literals;

TEST(InlineArgs, SplitsAsTheServer) {
  struct Case {
    std::string line;
    InlineSplit want;
    std::vector<std::string> args;
  };
  // A hex escape needs two hex digits: \x41 becomes A, while \x4g only loses its backslash and
  // stays x4g. Inside single quotes only \' is an escape, so '\n\"' keeps its four characters.
  // Literals holding a NUL need the s suffix, or the string would end there.
  const Case cases[] = {
      {"", InlineSplit::kOk, {}},
      {" \t\r\n\v\f", InlineSplit::kOk, {}},
      {"GET k", InlineSplit::kOk, {"GET", "k"}},
      {"  SET\tk \t v  ", InlineSplit::kOk, {"SET", "k", "v"}},
      {"a\r\nb", InlineSplit::kOk, {"a", "b"}},
      // VT and FF separate arguments only where the server skips blanks.
      {"a \v\f b", InlineSplit::kOk, {"a", "b"}},
      {"a\vb\fc", InlineSplit::kOk, {"a\vb\fc"}},
      {R"("")", InlineSplit::kOk, {""}},
      {R"(a "" b)", InlineSplit::kOk, {"a", "", "b"}},
      {R"("a b" c)", InlineSplit::kOk, {"a b", "c"}},
      {R"("\n\r\t\b\a\\\"\q")", InlineSplit::kOk, {"\n\r\t\b\a\\\"q"}},
      {R"("\x41\x7a\x00\xfF")", InlineSplit::kOk, {"Az\0\xff"s}},
      {R"("\x4g" "\x4")", InlineSplit::kOk, {"x4g", "x4"}},
      {R"('a b' 'it\'s' '\n\"')", InlineSplit::kOk, {"a b", "it's", R"(\n\")"}},
      {R"('a"b' "a'b")", InlineSplit::kOk, {"a\"b", "a'b"}},
      // A quote may open inside an argument; it must close at its end.
      {R"(ab"c d" e)", InlineSplit::kOk, {"abc d", "e"}},
      {R"(a'b c'"d")", InlineSplit::kUnbalanced, {}},
      {"\"a\"\vb", InlineSplit::kOk, {"a", "b"}},
      {R"("a"b)", InlineSplit::kUnbalanced, {}},
      {R"('a'b)", InlineSplit::kUnbalanced, {}},
      {R"(ok "a)", InlineSplit::kUnbalanced, {}},
      {R"(ok 'a)", InlineSplit::kUnbalanced, {}},
      {R"("a\")", InlineSplit::kUnbalanced, {}},
      {R"("a\)", InlineSplit::kUnbalanced, {}},
      {R"('a\')", InlineSplit::kUnbalanced, {}},
      // The line ends at a NUL byte.
      {"a b\0c"s, InlineSplit::kOk, {"a", "b"}},
      {"\"a\0\" b"s, InlineSplit::kUnbalanced, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The leftover entry shows that the output is replaced, not appended to. A refused line must
    // leave it empty too: ok "a gives no arguments, not even ok.
    std::vector<std::string> args = {"stale"};
    EXPECT_EQ(SplitInlineArgs(c.line, &args), c.want);
    EXPECT_EQ(args, c.args);
  }
}

}  // namespace
}  // namespace twa::redis
