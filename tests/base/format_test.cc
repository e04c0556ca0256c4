#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/fault.h"
#include "base/format.h"

namespace twa {
namespace {

using namespace std::chrono_literals;

struct Rec {
  int A;
  std::string B;
  void FormatTo(std::string& out, const FmtSpec& spec) const {
    if (spec.sharp)
      AppendFormat(out, "rec.Rec{A:%d, B:%q}", A, B);
    else if (spec.plus)
      AppendFormat(out, "{A:%d B:%s}", A, B);
    else
      AppendFormat(out, "{%d %s}", A, B);
  }
};

TEST(Format, Verbs) {
  std::vector<std::string> list{"a", "b"};
  std::optional<int> none;
  Error nil;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s|%d|%v", "x", -12, 7u), "x|-12|7"},
      {Format("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Format("%x %016x %X", 255, 0xabcULL, 255), "ff 0000000000000abc FF"},
      {Format("%x", std::string("\x01\xff")), "01ff"},
      {Format("%t %v", true, false), "true false"},
      {Format("%f %.1f %.2f", 1.5, 2.25, 3.14159), "1.500000 2.2 3.14"},
      {Format("%v %v %v %v", 1.0, 0.5, 1e6, 1.5e-7), "1 0.5 1e+06 1.5e-07"},
      {Format("%v %v", 123456.0, 3.0e20), "123456 3e+20"},
      {Format("%v %s %v", 1500us, 30s, 3600s), "1.5ms 30s 1h0m0s"},
      {Format("%v %v", nil, none), "<nil> <nil>"},
      {Format("%v %q", list, list), "[a b] [\"a\" \"b\"]"},
      {Format("%v %+v %#v", Rec{1, "x"}, Rec{1, "x"}, Rec{1, "x"}),
       "{1 x} {A:1 B:x} rec.Rec{A:1, B:\"x\"}"},
      {Format("%5d|%-5d|%05d|%3s|%-3s|", 42, 42, -42, "a", "a"), "   42|42   |-0042|  a|a  |"},
      {Format("100%% %d"), "100% %!d(MISSING)"},
      {Format("%d", 1, 2), "1%!(EXTRA 2)"},
      {Format("%v", Errorf("bad %d", 3)), "bad 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// As Go's strconv.Quote: text that would show invisibly or reorder what
// follows it is escaped; other printable characters stay.
TEST(Format, QuoteEscapesInvisibleAndReorderingCharacters) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\u00a0b", R"("a\u00a0b")"},           // no-break space
      {"x\u2028y", R"("x\u2028y")"},           // line separator
      {"abc\u202edef", R"("abc\u202edef")"},   // right-to-left override
      {"\u061c\u200b\ufeff\u00ad", R"("\u061c\u200b\ufeff\u00ad")"},
      {"\u3000", R"("\u3000")"},               // ideographic space
      {"\U000e0001\U000f0000", R"("\U000e0001\U000f0000")"},  // tag, private use
      {"\u0378", R"("\u0378")"},               // unassigned
      {"h\u00e9llo \u4e16\u754c e\u0301 \U0001f600", "\"h\u00e9llo \u4e16\u754c e\u0301 \U0001f600\""},
      {"\xe2\x80|\x80", R"("\xe2\x80|\x80")"},  // invalid UTF-8, byte by byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(Format("%q", std::string(c.in)), c.want);
  }
}

TEST(Format, Durations) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},           {1100ns, "1.1µs"},    {2200us, "2.2ms"},
      {3300ms, "3.3s"},    {-4400ms, "-4.4s"},     {61s, "1m1s"},        {3600s, "1h0m0s"},
      {5400s, "1h30m0s"},  {Duration(1500000), "1.5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.want);
    // Every printed form parses back to the same value.
    EXPECT_EQ(ParseDuration(c.want), c.d) << c.want;
  }
  EXPECT_EQ(ParseDuration("1.5h"), Duration(5400s));
  EXPECT_EQ(ParseDuration("2h45m"), Duration(2h + 45min));
  EXPECT_EQ(ParseDuration("300us"), Duration(300us));
  EXPECT_EQ(ParseDuration("0"), Duration(0));
  for (const char* bad : {"", "5", "1x", "h", "-", ".s", "1.2.3s", "99999999999999999999s"})
    EXPECT_EQ(ParseDuration(bad), std::nullopt) << bad;
}

TEST(Fault, CarriesMessageAndThrowSiteStack) {
  try {
    Panicf("invalid list capacity %d", 0);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "invalid list capacity 0");
    EXPECT_FALSE(f.Stack().empty());
  }
}

TEST(Error, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.String(), "<nil>");
  Error a("x"), b("x");
  Error a2 = a;
  EXPECT_TRUE(a2.Is(a));
  EXPECT_FALSE(b.Is(a));
}

}  // namespace
}  // namespace twa

namespace twa {
namespace {

// Text from traffic: escaped as %q escapes it, quoted only by %q, so a key
// holding a line feed or a terminal escape never makes a line of its own.
TEST(Untrusted, EscapesEveryByteThatCouldForgeALine) {
  struct Case {
    std::string text, s, q;
  } cases[] = {
      {"plain key", "plain key", "\"plain key\""},
      {"a\nb", "a\\nb", "\"a\\nb\""},
      {"x\r\n2027/01/01 00:00:00 [ERROR] pid[1] FORGED", "x\\r\\n2027/01/01 00:00:00 [ERROR] pid[1] FORGED",
       "\"x\\r\\n2027/01/01 00:00:00 [ERROR] pid[1] FORGED\""},
      {"\x1b[2J\x07", "\\x1b[2J\\a", "\"\\x1b[2J\\a\""},
      {std::string("n\0ul\x7f", 5), "n\\x00ul\\x7f", "\"n\\x00ul\\x7f\""},
      {"\xff\xfe", "\\xff\\xfe", "\"\\xff\\xfe\""},
      {"\u202e", "\\u202e", "\"\\u202e\""},
      {"caf\u00e9", "caf\u00e9", "\"caf\u00e9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(Format("%s", Untrusted{c.text}), c.s);
    EXPECT_EQ(Format("%v", Untrusted{c.text}), c.s);
    EXPECT_EQ(Format("%q", Untrusted{c.text}), c.q);
  }
}

}  // namespace
}  // namespace twa
