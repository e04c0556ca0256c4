#include <gtest/gtest.h>

#include <cmath>

#include "base/fault.h"
#include "config/redact.h"
#include "config/value.h"

namespace twa::config {
namespace {

using namespace std::chrono_literals;

// One row: input, the error text ("" for success) and the value's text after.
struct Case {
  std::string in;
  std::string err;
  std::string want;
};

void RunTable(Value& v, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input " + c.in);
    Error e = v.Set(c.in);
    EXPECT_EQ(e.Message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(v.String(), c.want);
    }
  }
}

TEST(Values, SignedInteger) {
  int64_t n = 0;
  IntValue v(&n);
  RunTable(v, {
                  {"42", "", "42"},
                  {"+5", "", "5"},
                  {"-0x10", "", "-16"},
                  {"0X1f", "", "31"},
                  {"0o17", "", "15"},
                  {"017", "", "15"},
                  {"0b101", "", "5"},
                  {"0", "", "0"},
                  {"1_000", "", "1000"},
                  {"0x_1f", "", "31"},
                  {"9223372036854775807", "", "9223372036854775807"},
                  {"-9223372036854775808", "", "-9223372036854775808"},
                  {"9223372036854775808", "value out of range", ""},
                  {"-9223372036854775809", "value out of range", ""},
                  {"99999999999999999999999", "value out of range", ""},
                  {"abc", "parse error", ""},
                  {"", "parse error", ""},
                  {"-", "parse error", ""},
                  {"_1", "parse error", ""},
                  {"1__0", "parse error", ""},
                  {"1_", "parse error", ""},
                  {"08", "parse error", ""},
                  {"0x", "parse error", ""},
                  {" 1", "parse error", ""},
                  {"1.0", "parse error", ""},
              });
  // A rejected value leaves the variable alone.
  n = 7;
  EXPECT_TRUE(v.Set("x"));
  EXPECT_EQ(n, 7);
}

TEST(Values, UnsignedInteger) {
  uint64_t n = 0;
  UintValue v(&n);
  RunTable(v, {
                  {"18446744073709551615", "", "18446744073709551615"},
                  {"0xffffffffffffffff", "", "18446744073709551615"},
                  {"18446744073709551616", "value out of range", ""},
                  {"-1", "parse error", ""},
                  {"+1", "parse error", ""},
                  {"17", "", "17"},
              });
}

TEST(Values, Float) {
  double d = 0;
  FloatValue v(&d);
  RunTable(v, {
                  {"1", "", "1"},
                  {"1.5", "", "1.5"},
                  {".5", "", "0.5"},
                  {"-2.5e3", "", "-2500"},
                  {"1e6", "", "1e+06"},
                  {"360", "", "360"},
                  {"0x1p-2", "", "0.25"},
                  {"inf", "", "+Inf"},
                  {"-Infinity", "", "-Inf"},
                  {"1e400", "value out of range", ""},
                  {"abc", "parse error", ""},
                  {" 1", "parse error", ""},
                  {"1e", "parse error", ""},
                  {"0x1", "parse error", ""},
                  {"1_0", "parse error", ""},
                  {"nan(1)", "parse error", ""},
                  {"", "parse error", ""},
              });
  EXPECT_FALSE(v.Set("NaN"));
  EXPECT_TRUE(std::isnan(d));
}

TEST(Values, Bool) {
  bool b = false;
  BoolValue v(&b);
  EXPECT_TRUE(v.IsBoolFlag());
  RunTable(v, {
                  {"true", "", "true"},
                  {"F", "", "false"},
                  {"1", "", "true"},
                  {"FALSE", "", "false"},
                  {"True", "", "true"},
                  {"yes", "parse error", ""},
                  {"", "parse error", ""},
                  {"tRUE", "parse error", ""},
              });
}

TEST(Values, Duration) {
  Duration d{};
  DurationValue v(&d);
  RunTable(v, {
                  {"1h0m0s", "", "1h0m0s"},
                  {"90s", "", "1m30s"},
                  {"1.5ms", "", "1.5ms"},
                  {"0", "", "0s"},
                  {"5", "parse error", ""},
                  {"abc", "parse error", ""},
              });
}

TEST(Values, StringSlice) {
  StringSlice s{"uuid"};
  EXPECT_EQ(s.String(), "uuid");
  RunTable(s, {
                  {"a,,b,", "", "a,b"},
                  {" a , b", "", " a , b"},
                  {"x", "", "x"},
                  {",", "empty list", ""},
                  {"", "empty list", ""},
              });
  // Each parse replaces the whole list; a rejected one keeps it.
  EXPECT_FALSE(s.Set("p,q"));
  EXPECT_TRUE(s.Set(",,"));
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(s.Set(" a , b"));
  EXPECT_EQ(s.Items(), (std::vector<std::string>{" a ", " b"}));
}

TEST(Values, StringSliceAllowingEmpty) {
  StringSlice s{"x", "y"};
  s.AllowEmpty();
  RunTable(s, {
                  {"", "", ""},
                  {",", "empty list", ""},
                  {"a,b", "", "a,b"},
              });
  EXPECT_FALSE(s.Set(""));
  EXPECT_TRUE(s.Items().empty());
}

TEST(Values, StringChoose) {
  StringChoose c({{"default", 1}, {"aggressive", 1}, {"hexterminator", 2}, {"cmdonly", 4}},
                 "default");
  EXPECT_EQ(c.String(), "default");
  EXPECT_EQ(c.Int(), 1);
  RunTable(c, {
                  {"cmdonly", "", "cmdonly"},
                  {"Aggressive", "value not allowed", ""},
                  {"", "value not allowed", ""},
                  {"hexterminator", "", "hexterminator"},
              });
  EXPECT_EQ(c.Int(), 2);
}

TEST(Values, StringChooseDefaultMustBeAChoice) {
  try {
    StringChoose c({{"a", 1}}, "b");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "Invalid StringChoose map default option [b]");
  }
}

TEST(Redact, URL) {
  struct {
    std::string in, want;
  } cases[] = {
      {"socks5://user:pw@host:1080", "socks5://user:xxxxx@host:1080"},
      {"http://u:p%40ss@proxy:3128/path?q=1", "http://u:xxxxx@proxy:3128/path?q=1"},
      {"http://u:a@b@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"user:secret@host:1080", "user:xxxxx@host:1080"},
      {"socks5://user@host:1080", "socks5://user@host:1080"},
      // Passwords as users type them: the user information ends at the last "@".
      {"http://u:se/cret@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"http://u:se?cret@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"http://u:se#cret@proxy:3128", "http://u:xxxxx@proxy:3128"},
      {"socks5://u:a/b?c#d@e@proxy:1080/x", "socks5://u:xxxxx@proxy:1080/x"},
      {"u:se/cret@proxy:3128", "u:xxxxx@proxy:3128"},
      // An "@" in a path looks the same; hiding too much is the safe side.
      {"http://proxy:3128/a@b:c", "http://proxy:xxxxx@b:c"},
      {"socks5://host:1080", "socks5://host:1080"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace twa::config
