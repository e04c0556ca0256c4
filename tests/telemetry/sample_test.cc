/*
 * Pins the helpers that clean metric names, the Ts time stamp and the Sample container. The name
 * helpers are checked as plain input and output tables. Ts is checked for repeatable spreading
 * over a window, for wrap-around at 32 bits and for conversion to clock time. Sample is checked
 * for replacing a point when its name is put again.
 */
#include "telemetry/sample.h"

#include <gtest/gtest.h>

namespace twa::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Table) {
  // Letters become lower case, and a run of other bytes apart from digits and '?' becomes one
  // underscore. A run at the start is dropped but one at the end is kept, so "---" gives "" and
  // "abc-" gives "abc_". Work is by byte: the two bytes of a UTF-8 letter form one run.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"de-ravaz-uziva", "de_ravaz_uziva"},
      {"tw-redis-query", "tw_redis_query"},
      {"My.Host:6379", "my_host_6379"},
      {"__abc", "abc"},
      {"abc-", "abc_"},
      {"a.-b", "a_b"},
      {"what?", "what?"},
      {"", ""},
      {"---", ""},
      {"A-B-", "a_b_"},
      {"a\xc3\xa9z", "a_z"},         // two-byte UTF-8 letter
      {"x\xe2\x82\xacy", "x_y"},     // three-byte character
      {"ZZ top 9", "zz_top_9"},
      {std::string("a\0b", 3), "a_b"},
      {"\xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
}

// Each run of digits becomes a single '?', whatever its length, so "007" and "1" give the same
// result.
TEST(DigestNumbers, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"user:123:name", "user:?:name"},
      {"12a34", "?a?"},
      {"x9", "x?"},
      {"no digits here", "no digits here"},
      {"007", "?"},
      {"", ""},
      {"1", "?"},
      {"a1b2c3", "a?b?c?"},
      {"v1.2.10", "v?.?.?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DigestNumbers(c.in), c.want);
  }
}

// The result lies in [t, t + n) and depends only on t, n and the seed. Leaving out the seed equals
// seed 0, as the first two rows show. In the wrap-around row the offset is 64: 4294967295 + 64
// wraps to 63.
TEST(Ts, RandomlyWithinNext) {
  struct Case {
    uint32_t t, n;
    std::optional<uint32_t> seed;
    uint32_t want;
  } cases[] = {
      // Expected values from an independent MD5 of the big-endian t+seed.
      {1700000000, 60, std::nullopt, 1700000027},
      {1700000000, 60, 0, 1700000027},
      {1700000000, 60, 12345, 1700000057},
      {0, 3600, std::nullopt, 2564},
      {4294967295u, 100, 1, 63},  // t+seed and the result wrap around
      {1700000000, 1000000, std::nullopt, 1700501287},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " " << c.n);
    Ts t(c.t);
    Ts got = c.seed ? t.RandomlyWithinNext(c.n, *c.seed) : t.RandomlyWithinNext(c.n);
    EXPECT_EQ(got.sec, c.want);
  }
  for (uint32_t t = 1000; t < 1100; ++t) {
    // A window of one second leaves 0 as the only offset, whatever the seed.
    EXPECT_EQ(Ts(t).RandomlyWithinNext(1).sec, t);
    EXPECT_EQ(Ts(t).RandomlyWithinNext(1, 99).sec, t);
    auto r = Ts(t).RandomlyWithinNext(60, 7);
    EXPECT_GE(r.sec, t);
    EXPECT_LT(r.sec, t + 60);
    EXPECT_EQ(r, Ts(t).RandomlyWithinNext(60, 7));
  }
}

TEST(Ts, NowTimeAndFormat) {
  auto before = std::chrono::system_clock::now();
  Ts now = Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(now.Time(), after);
  // Ts holds whole seconds, so Now() can lie up to a second before the clock reading taken ahead
  // of it.
  EXPECT_GT(now.Time() + std::chrono::seconds(1), before);
  EXPECT_EQ(Ts(90).Time().time_since_epoch(), std::chrono::seconds(90));
  EXPECT_EQ(Format("%v %d", Ts(1700000000), 1), "1700000000 1");
  EXPECT_LT(Ts(1), Ts(2));
}

TEST(Sample, PutHasAndCount) {
  Sample s;
  EXPECT_EQ(s.GetNumMetrics(), 0);
  s.Put("a.b", 1, kTypeCount);
  s.Put("a.c", 2, kTypeGauge);
  // Same name as the first Put: value and type are replaced and the count stays at 2.
  s.Put("a.b", 3, kTypeTotal);
  EXPECT_EQ(s.GetNumMetrics(), 2);
  EXPECT_TRUE(s.Has("a.b"));
  // Names match whole; "a" is only a prefix of the stored ones.
  EXPECT_FALSE(s.Has("a"));
  EXPECT_EQ(s.Points.at("a.b").Name, "a.b");
  EXPECT_EQ(s.Points.at("a.b").Value, 3);
  EXPECT_EQ(s.Points.at("a.b").Type, kTypeTotal);
}

}  // namespace
}  // namespace twa::telemetry
