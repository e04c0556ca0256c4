#include "config/flagset.h"

#include <gtest/gtest.h>

#include "base/fault.h"

namespace twa::config {
namespace {

struct Vars {
  std::string s = "def";
  int64_t n = 0;
  bool b = false;
  FlagSet fs{"prog"};
  Vars() {
    fs.Var(std::make_unique<StringValue>(&s), "s", "a text");
    fs.Var(std::make_unique<IntValue>(&n), "n", "a number");
    fs.Var(std::make_unique<BoolValue>(&b), "b", "a switch");
  }
};

TEST(FlagSet, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string s;
    int64_t n;
    bool b;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-s", "x", "-n", "5"}, "", "x", 5, false, {}},
      {{"--s=x", "--n=0x10"}, "", "x", 16, false, {}},
      {{"-s=a=b"}, "", "a=b", 0, false, {}},
      {{"-s="}, "", "", 0, false, {}},
      {{"-s", "-n"}, "", "-n", 0, false, {}},  // a value may start with a dash
      {{"-b"}, "", "def", 0, true, {}},
      {{"--b=false"}, "", "def", 0, false, {}},
      {{"-b=0", "-b=1"}, "", "def", 0, true, {}},
      {{"-b", "false"}, "", "def", 0, true, {"false"}},  // a bare boolean takes no value
      {{"run", "-n", "5"}, "", "def", 0, false, {"run", "-n", "5"}},
      {{"-n", "3", "--", "-b"}, "", "def", 3, false, {"-b"}},
      {{"-", "-b"}, "", "def", 0, false, {"-", "-b"}},
      {{"-n", "1", "", "-b"}, "", "def", 1, false, {"", "-b"}},
      {{"---n=1"}, "bad flag syntax: ---n=1", "def", 0, false, {}},
      {{"-=1"}, "bad flag syntax: -=1", "def", 0, false, {}},
      {{"-nope"}, "flag provided but not defined: -nope", "def", 0, false, {}},
      {{"-n"}, "flag needs an argument: -n", "def", 0, false, {}},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error", "def", 0, false, {}},
      {{"-n", "1e99"}, "invalid value \"1e99\" for flag -n: parse error", "def", 0, false, {}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", "def", 0, false, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Vars v;
    Error e = v.fs.Parse(c.args);
    EXPECT_EQ(e.Message(), c.err);
    if (!c.err.empty()) continue;
    EXPECT_EQ(v.s, c.s);
    EXPECT_EQ(v.n, c.n);
    EXPECT_EQ(v.b, c.b);
    EXPECT_EQ(v.fs.Args(), c.rest);
  }
}

TEST(FlagSet, SetStateAndDefaults) {
  Vars v;
  EXPECT_EQ(v.fs.Lookup("s")->def_value, "def");
  EXPECT_FALSE(v.fs.IsSet("n"));
  ASSERT_FALSE(v.fs.Parse({"-n", "2"}));
  EXPECT_TRUE(v.fs.IsSet("n"));
  EXPECT_FALSE(v.fs.IsSet("s"));
  // A failed Set leaves the option unset; an unknown name is reported.
  EXPECT_EQ(v.fs.Set("b", "x").Message(), "parse error");
  EXPECT_FALSE(v.fs.IsSet("b"));
  EXPECT_EQ(v.fs.Set("zz", "1").Message(), "no such flag -zz");
  EXPECT_FALSE(v.fs.Set("s", "new"));
  EXPECT_TRUE(v.fs.IsSet("s"));
  EXPECT_EQ(v.fs.Lookup("s")->def_value, "def");
}

TEST(FlagSet, RedefinitionIsAFault) {
  Vars v;
  int64_t other = 0;
  try {
    v.fs.Var(std::make_unique<IntValue>(&other), "n", "again");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "prog flag redefined: n");
  }
}

TEST(FlagSet, SharedVariable) {
  // Two names over one variable: setting either changes both current values.
  StringSlice list{"uuid"};
  FlagSet fs("p");
  fs.Var(&list, "tag-denylist", "");
  fs.Var(&list, "tag-blacklist", "");
  ASSERT_FALSE(fs.Parse({"-tag-blacklist=a,b"}));
  EXPECT_EQ(fs.Lookup("tag-denylist")->value->String(), "a,b");
  EXPECT_EQ(fs.Lookup("tag-denylist")->def_value, "uuid");
  EXPECT_TRUE(fs.IsSet("tag-blacklist"));
  EXPECT_FALSE(fs.IsSet("tag-denylist"));
}

}  // namespace
}  // namespace twa::config
