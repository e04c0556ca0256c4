/*
 * Checks the filters that decide which queries are sampled. A filter takes a time, an event and
 * the result bits gathered so far, and returns those bits with some added or taken away; a chain
 * hands the result from one filter to the next until one drops the event. Time is an argument, so
 * the tests step through seconds, minutes and hours without waiting. Several filters remember
 * earlier checks, so the order of calls within a test matters and a step often relies on what the
 * previous ones stored.
 */
#include "queryagent/filters.h"

#include <gtest/gtest.h>

#include <deque>

#include "dbagent/test_event.h"
#include "queryagent/log_capture.h"
#include "redis/digest.h"

namespace twa::queryagent {
namespace {

using testing::LogCapture;
using testing::TestEvent;

// Short names let an expected result be written as a set of bits, such as S | I.
constexpr uint8_t D = Result::DROP, S = Result::SAMPLE, I = Result::IMPORTANT,
                  A = Result::AUDIT, RL = Result::RATELIMITED, U = Result::UNIMPORTANT;

// A whole second after the epoch, far from 0 so sketches see it as "seen".
WallTime At(int64_t sec, int64_t ms = 0) {
  return WallTime(std::chrono::seconds(sec) + std::chrono::milliseconds(ms));
}
// 1,700,000,040 is 60 * 28,333,334, so T0 to T0 + 59 share one clock minute and T0 + 60 opens the
// next. The per-minute limits below depend on this.
constexpr int64_t T0 = 1'700'000'040;  // a whole minute

sketch::lastseen32::Sketch Sk(uint32_t n) { return *sketch::lastseen32::NewSketch(n); }

TEST(Result, String) {
  struct Case {
    uint8_t bits;
    const char* want;
  } cases[] = {
      {0, "[PASSTHROUGH]"},
      {S | I | A, "[SAMPLE|IMPORTANT|AUDIT]"},
      {A, "[]"},
      {U | I, "[IMPORTANT]"},
      {U, "[UNIMPORTANT]"},
      {D, "[DROP]"},
      {S | RL, "[SAMPLE|RATELIMITED]"},
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {D | S | U | RL, "[DROP|SAMPLE|UNIMPORTANT|RATELIMITED]"},
  };
  // Only the value 0 prints as PASSTHROUGH. AUDIT is printed only beside IMPORTANT, so alone it
  // leaves empty brackets, and IMPORTANT hides UNIMPORTANT, so 0x3f sets six bits but prints five
  // names.
  for (const auto& c : cases) {
    EXPECT_EQ(Result(c.bits).String(), c.want) << int(c.bits);
    EXPECT_EQ(Format("%v", Result(c.bits)), c.want);
  }
}

// The predicates follow the same precedence as the text: Audit needs IMPORTANT as well, and
// Unimportant is false once IMPORTANT is set.
TEST(Result, Predicates) {
  EXPECT_TRUE(Result(A | I).Audit());
  EXPECT_FALSE(Result(A).Audit());
  EXPECT_TRUE(Result(U).Unimportant());
  EXPECT_FALSE(Result(U | I).Unimportant());
  EXPECT_TRUE(Result(D).Drop());
  EXPECT_TRUE(Result(S).Sample());
  EXPECT_TRUE(Result(RL).RateLimited());
  EXPECT_TRUE(Result(I).Important());
}

// Records what it saw and returns a fixed addition.
struct Probe : Filter {
  uint8_t add;
  // Points to a counter owned by the test, because the chain takes ownership of the probe and the
  // test can't ask it afterwards.
  int* calls;
  Probe(uint8_t a, int* c) : add(a), calls(c) {}
  Result Check(WallTime, const Event&, Result r) override {
    ++*calls;
    return r.With(add);
  }
};

TEST(FilterChain, PassesResultAlongAndStopsAtDrop) {
  int a = 0, b = 0, c = 0;
  FilterChain chain;
  chain.Add(std::make_unique<Probe>(S, &a));
  chain.Add(nullptr);  // left out
  chain.Add(std::make_unique<Probe>(D, &b));
  chain.Add(std::make_unique<Probe>(I, &c));
  EXPECT_EQ(chain.Len(), 3u);
  TestEvent e;
  EXPECT_EQ(chain.Check(At(T0), e), Result(S | D));
  // The first two probes ran and the third didn't, since the second had set DROP. The S in the
  // result above shows that the second received what the first had added.
  EXPECT_EQ(a + b + c, 2);
  EXPECT_EQ(FilterChain().Check(At(T0), e), Result(0));
}

TEST(EligibleFilter, Decisions) {
  struct Case {
    std::string name;
    std::function<void(TestEvent&)> edit;
    uint8_t want;
  };
  // Each case changes one thing in a default event that passes untouched. The tag counts only
  // under the key twopts, and an empty text makes the event unimportant instead of dropping it.
  std::vector<Case> cases = {
      {"query", [](TestEvent&) {}, 0},
      {"execute", [](TestEvent& e) { e.action = "execute"; }, 0},
      {"prepare", [](TestEvent& e) { e.action = "prepare"; }, D},
      {"cursor", [](TestEvent& e) { e.cursorOp = true; }, D},
      {"explain tag", [](TestEvent& e) { e.tags = {{"twopts", "sampleexplain"}}; }, D},
      {"other tag", [](TestEvent& e) { e.tags = {{"twopts", "x"}, {"a", "sampleexplain"}}; }, 0},
      {"empty text", [](TestEvent& e) { e.text.clear(); }, U},
  };
  EligibleFilter f;
  for (const auto& c : cases) {
    TestEvent e;
    c.edit(e);
    EXPECT_EQ(f.Check(At(T0), e, Result()), Result(c.want)) << c.name;
  }
}

TEST(LongRunningFilter, Decisions) {
  struct Case {
    int64_t ns;
    uint8_t want;
  } cases[] = {
      {0, U},
      {1000, U},
      {999, 0},
      {1001, 0},
      {500'000'000, 0},
      {500'000'001, S | I},
      {3'000'000'000, S | I},
  };
  // The limit of 0.5 s is exclusive: exactly 500,000,000 ns is left alone and one more nanosecond
  // is marked. Durations of exactly 0 and 1000 ns are taken as implausible, while their neighbours
  // 999 and 1001 pass.
  LongRunningFilter f(0.5);
  for (const auto& c : cases) {
    TestEvent e;
    e.duration = Duration(c.ns);
    EXPECT_EQ(f.Check(At(T0), e, Result()), Result(c.want)) << c.ns;
  }
}

// A uniform source fed from a list; 0 when it runs dry.
struct Uniforms {
  // Shared with the function that Fn returns, so the test can add numbers after the filter was
  // built and see from the queue's size whether one was drawn.
  std::shared_ptr<std::deque<double>> q = std::make_shared<std::deque<double>>();
  std::function<double()> Fn() {
    return [q = q] {
      if (q->empty()) return 0.0;
      double v = q->front();
      q->pop_front();
      return v;
    };
  }
};

TEST(ProbabilityFilter, OncePerSecondAndIntervalOverTime) {
  Uniforms u;
  ProbabilityFilter f(10, Sk(100), u.Fn());
  TestEvent e;
  e.id = 42;
  // Never seen: elapsed is huge, always a candidate whatever u is.
  u.q->push_back(0.999);
  EXPECT_EQ(f.Check(At(T0), e, Result()), Result(S));
  // Same second: unchanged, and no random number drawn.
  u.q->push_back(0.0);
  EXPECT_EQ(f.Check(At(T0, 900), e, Result(I)), Result(I));
  EXPECT_EQ(u.q->size(), 1u);
  u.q->clear();
  // 3 s later: 3/10 >= 1 - u needs u >= 0.7.
  u.q->push_back(0.5);
  EXPECT_EQ(f.Check(At(T0 + 3), e, Result()), Result());
  // The sketch now holds T0+3; 10 s later (elapsed 10) is sure.
  u.q->push_back(0.0);
  EXPECT_EQ(f.Check(At(T0 + 13), e, Result()), Result(S));
  // Again 3 s have passed, but now 3/10 >= 1 - 0.75 holds. The same wait failed above with u =
  // 0.5, because 0.3 is less than 0.5.
  u.q->push_back(0.75);
  EXPECT_EQ(f.Check(At(T0 + 16), e, Result()), Result(S));
}

TEST(ProbabilityFilter, QuerySeenAgainAfterACellWasOverwritten) {
  // Query b shares one cell with a. The clock steps back a second while b is
  // stored, so a's smallest cell is no longer the second it was stored in:
  // seen again in that second (after another query was stored in it), a is
  // a candidate again, as the sketch says.
  auto sk = Sk(100);
  // The width of the first row must be read before sk is moved into the filter. Adding it to a
  // leaves the remainder by that width unchanged, which puts b into a's cell in that row.
  const uint64_t a = 42, b = a + sk.Rows()[0].size(), c = 7;
  ProbabilityFilter f(10, std::move(sk), [] { return 0.95; });
  TestEvent ea, eb, ec;
  ea.id = a;
  eb.id = b;
  ec.id = c;
  EXPECT_EQ(f.Check(At(T0), ea, Result()), Result(S));
  EXPECT_EQ(f.Check(At(T0, 500), ea, Result()), Result());
  // The cells b doesn't share with a are still empty, so its smallest cell makes it a query never
  // seen, although the shared one already holds T0.
  EXPECT_EQ(f.Check(At(T0 - 1), eb, Result()), Result(S));
  EXPECT_EQ(f.Check(At(T0), ec, Result()), Result(S));
  // Elapsed 1 s: 1/10 >= 1 - 0.95.
  EXPECT_EQ(f.Check(At(T0), ea, Result()), Result(S));
  EXPECT_EQ(f.Check(At(T0, 500), ea, Result()), Result());
}

TEST(ProbabilityFilter, AtMostFiveSamplesPerSecond) {
  ProbabilityFilter f(1, Sk(100), [] { return 0.5; });
  int sampled = 0;
  // The identifiers differ, so the rule of one candidate per query and second doesn't interfere.
  // All eight are unseen and would pass on probability; only the allowance stops the last three.
  for (uint64_t id = 1; id <= 8; ++id) {
    TestEvent e;
    e.id = id;
    if (f.Check(At(T0), e, Result()).Sample()) ++sampled;
  }
  EXPECT_EQ(sampled, 5);
  // The next second the allowance is back.
  TestEvent e;
  e.id = 100;
  EXPECT_TRUE(f.Check(At(T0 + 1), e, Result()).Sample());
}

TEST(ProbabilityFilter, ImplausibleDurationWaitsForTheInterval) {
  // LongRunning marks 1,000 ns as unimportant; the probability filter then
  // leaves the query alone until sample-interval seconds since it was seen.
  FilterChain chain;
  // This filter has to come first, as the one after it reacts to the UNIMPORTANT bit it sets.
  chain.Add(std::make_unique<LongRunningFilter>(1.0));
  chain.Add(std::make_unique<ProbabilityFilter>(5, Sk(100), [] { return 0.99; }));
  TestEvent e;
  e.duration = Duration(1000);
  // Unseen: elapsed is the whole clock, above the interval.
  EXPECT_EQ(chain.Check(At(T0), e), Result(U | S));
  // Without that bit a query would pass after 1 s, since 1/5 >= 1 - 0.99, so an unchanged result
  // here shows that the wait is enforced whatever number is drawn.
  for (int dt = 1; dt < 5; ++dt)
    EXPECT_EQ(chain.Check(At(T0 + dt), e), Result(U)) << "after " << dt << " s";
  // The skipped checks did not refresh the sketch: 5 s after T0 it may go.
  EXPECT_EQ(chain.Check(At(T0 + 5), e), Result(U | S));
}

TEST(ErrorFilter, Decisions) {
  // Malformed queries are recognised by the identifier of this fixed text. Such an event is
  // sampled if it carries a text of its own and dropped if it doesn't.
  const uint64_t malformed = redis::QueryIdOf("malformed query");
  struct Case {
    std::string name;
    std::function<void(TestEvent&)> edit;
    uint8_t want;
  };
  std::vector<Case> cases = {
      {"plain", [](TestEvent&) {}, 0},
      {"error", [](TestEvent& e) { e.error = "ERR"; }, S | I},
      {"warnings", [](TestEvent& e) { e.warnings = 2; }, S | I},
      {"malformed with text", [&](TestEvent& e) { e.id = malformed; }, S | I},
      {"malformed without text",
       [&](TestEvent& e) {
         e.id = malformed;
         e.text.clear();
       },
       D},
  };
  ErrorFilter f;
  for (const auto& c : cases) {
    TestEvent e;
    c.edit(e);
    EXPECT_EQ(f.Check(At(T0), e, Result()), Result(c.want)) << c.name;
  }
}

TEST(LimitFilter, NonPositiveMaxIsDummy) {
  // A maximum of zero or less switches the limit off: New then returns a filter of another type
  // instead of one that refuses everything.
  for (int64_t max : {0, -3}) {
    auto f = limit::New(max);
    EXPECT_NE(dynamic_cast<DummyFilter*>(f.get()), nullptr);
  }
  EXPECT_NE(dynamic_cast<LimitFilter*>(limit::New(2).get()), nullptr);
}

TEST(LimitFilter, ImportantSamplesPerMinute) {
  LogCapture logs;
  auto f = limit::New(2);
  auto check = [&](uint64_t id, WallTime now, uint8_t in) {
    TestEvent e;
    e.id = id;
    return f->Check(now, e, Result(in));
  };
  // Not both SAMPLE and IMPORTANT: untouched.
  EXPECT_EQ(check(1, At(T0), S), Result(S));
  EXPECT_EQ(check(1, At(T0), I), Result(I));
  EXPECT_EQ(check(1, At(T0), S | I), Result(S | I));
  EXPECT_EQ(check(2, At(T0 + 1), S | I), Result(S | I));
  // Query 3 is the third in this minute with a maximum of 2. It loses SAMPLE and gains RATELIMITED
  // but stays IMPORTANT. The two untouched checks of query 1 at the start used up nothing.
  EXPECT_EQ(check(3, At(T0 + 2), S | I), Result(I | RL));
  EXPECT_EQ(logs.Count("rate limiting sample for 0000000000000003/query"), 1);
  // Audited samples have their own allowance.
  EXPECT_EQ(check(4, At(T0 + 3), S | I | A), Result(S | I | A));
  // Query 4 passes twice in the same minute, so the once-a-minute rule for a query doesn't apply
  // to audited samples; only their total of 2 does.
  EXPECT_EQ(check(4, At(T0 + 3), S | I | A), Result(S | I | A));
  EXPECT_EQ(check(5, At(T0 + 3), S | I | A), Result(I | A | RL));
  // Next minute: passes again, but each query only once a minute.
  EXPECT_EQ(check(3, At(T0 + 60), S | I), Result(S | I));
  EXPECT_EQ(check(3, At(T0 + 61), S | I), Result(I | RL));
  // Query 3 was refused a second ago as a repeat, not for lack of allowance, and that refusal used
  // none: query 6 still gets the second place of this minute.
  EXPECT_EQ(check(6, At(T0 + 62), S | I), Result(S | I));
}

TEST(AuditFilter, MatchOnceThenByIdentifier) {
  auto f = audit::New("(?i)hgetall");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  TestEvent e;
  e.id = 7;
  e.text = "GET x";
  EXPECT_EQ((*f)->Check(At(T0), e, Result()), Result());
  e.text = "HGETALL user:1";  // matches anywhere, any case
  EXPECT_EQ((*f)->Check(At(T0), e, Result()), Result(S | I | A));
  // Within the same second the audited query is not sampled again. It keeps IMPORTANT and AUDIT,
  // with RATELIMITED in place of SAMPLE.
  EXPECT_EQ((*f)->Check(At(T0, 500), e, Result()), Result(I | A | RL));
  e.text = "something else";  // known identifier: audited without matching
  EXPECT_EQ((*f)->Check(At(T0 + 1), e, Result()), Result(S | I | A));
}

TEST(AuditFilter, InvalidPattern) {
  auto f = audit::New("a(b");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message().rfind("Invalid audit pattern: ", 0), 0u) << f.error().Message();
  EXPECT_NE(f.error().Message().find("missing )"), std::string::npos) << f.error().Message();
}

TEST(AuditFirst, PerQueryAndUserAfterAnHour) {
  AuditFirst f(Sk(1000));
  TestEvent e;
  e.id = 9;
  e.user = "alice";
  EXPECT_EQ(f.Check(At(T0), e, Result()), Result(S | I | A));
  EXPECT_EQ(f.Check(At(T0 + 1), e, Result()), Result());
  // Each appearance refreshes the pair: an hour counts from the last one.
  EXPECT_EQ(f.Check(At(T0 + 3000), e, Result()), Result());
  EXPECT_EQ(f.Check(At(T0 + 3000 + 3599), e, Result()), Result());
  // The last appearance was at T0 + 6599 and this one is at T0 + 10199, exactly 3600 s later, so
  // the hour is inclusive; 3599 s was too short just above.
  EXPECT_EQ(f.Check(At(T0 + 3599 + 3600 + 3000), e, Result()), Result(S | I | A));
  TestEvent bob = e;
  bob.user = "bob";
  // The identifier is the same, but the pair with this user is new, so it is audited at once. Its
  // time lies before the last check for the other user, which makes no difference.
  EXPECT_EQ(f.Check(At(T0 + 10000), bob, Result()), Result(S | I | A));
}

TEST(DebugQueries, Parse) {
  struct Case {
    std::string value;
    std::unordered_set<uint64_t> want;
    // Pieces are separated by spaces, and one that can't be used costs a warning without spoiling
    // the others. A piece is a decimal number or exactly 16 hexadecimal digits, and zero is
    // refused in both forms. The two spellings of UINT64_MAX give a single entry.
    int warnings;
  } cases[] = {
      {"15 00000000000000ff", {15, 255}, 0},
      {"1,2", {}, 1},
      {"", {}, 0},
      {"   ", {}, 0},
      {"0 0000000000000000", {}, 2},
      {"ff", {}, 1},
      {"18446744073709551615 ffffffffffffffff", {UINT64_MAX}, 0},
      {"  7  abcdef0123456789 x", {7, 0xabcdef0123456789}, 1},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps warnings of earlier cases out of the count.
    LogCapture logs(log::WARN);
    EXPECT_EQ(ParseDebugQueries(c.value), c.want) << c.value;
    EXPECT_EQ(logs.Count("debugQueries("), c.warnings) << c.value;
  }
  // The hexadecimal parse error, or <nil> for a hexadecimal piece that is 0
  // or not 16 digits long.
  struct Warning {
    std::string value, line;
  } warnings[] = {
      {"1,2",
       "debugQueries(1,2) parsing error for [1,2]: strconv.ParseUint: parsing \"1,2\": "
       "invalid syntax"},
      {"ff", "debugQueries(ff) parsing error for [ff]: <nil>"},
      {"7 0", "debugQueries(7 0) parsing error for [0]: <nil>"},
      {"0000000000000000",
       "debugQueries(0000000000000000) parsing error for "
       "[0000000000000000]: <nil>"},
      {"00000000000000ff0",
       "debugQueries(00000000000000ff0) parsing error for "
       "[00000000000000ff0]: <nil>"},
  };
  for (const auto& w : warnings) {
    LogCapture logs(log::WARN);
    ParseDebugQueries(w.value);
    // This has to be an ASSERT, because the next check reads the first line and there must be one.
    ASSERT_EQ(logs.Lines().size(), 1u) << w.value;
    EXPECT_NE(logs.Lines()[0].find(w.line), std::string::npos) << logs.Lines()[0];
  }
}

TEST(DebugQueriesFilter, SamplesListedIdentifiers) {
  DebugQueriesFilter f(ParseDebugQueries("15"));
  TestEvent e;
  e.id = 15;
  EXPECT_EQ(f.Check(At(T0), e, Result()), Result(S | I));
  e.id = 16;
  EXPECT_EQ(f.Check(At(T0), e, Result()), Result());
}

TEST(DropFilters, Decisions) {
  DropUnsampledFilter unsampled;
  DropTarnwellQueriesFilter tarnwell;
  TestEvent e;
  // An event without SAMPLE is dropped even if it is IMPORTANT, and the bits it had are kept
  // beside DROP.
  EXPECT_EQ(unsampled.Check(At(T0), e, Result(I)), Result(I | D));
  EXPECT_EQ(unsampled.Check(At(T0), e, Result(S)), Result(S));
  EXPECT_EQ(tarnwell.Check(At(T0), e, Result(S)), Result(S));
  // The marker word inside the text is enough to drop the event, although it was already chosen
  // for sampling.
  e.text = "EVAL 'sampleexplain' 0";
  EXPECT_EQ(tarnwell.Check(At(T0), e, Result(S)), Result(S | D));
}

TEST(PatternFilter, Lists) {
  struct Case {
    std::string white, black, text;
    bool dropped;
  } cases[] = {
      {"", "^FLUSH", "FLUSHALL", true},
      {"", "^FLUSH", "GET FLUSH", false},
      {"", "KEYS", "x KEYS *", true},  // anywhere in the text
      {"GET", "", "HGET a b", false},
      {"^GET", "", "HGET a b", true},
      {"GET", "secret", "GET secret", true},  // the blacklist wins
      {"GET", "secret", "GET public", false},
  };
  for (const auto& c : cases) {
    // An empty pattern means that list isn't applied. A text is dropped if a whitelist is given
    // and doesn't match, or if the blacklist matches. Patterns match anywhere unless anchored: GET
    // finds HGET, ^GET does not.
    auto f = pattern::New(c.white, c.black);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    TestEvent e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check(At(T0), e, Result(S)).Drop(), c.dropped)
        << c.white << " / " << c.black << " / " << c.text;
  }
}

TEST(PatternFilter, InvalidPatterns) {
  auto w = pattern::New("[", "");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message().rfind("Invalid whitelist pattern: ", 0), 0u) << w.error().Message();
  // The whitelist is valid here, so the error can only come from the blacklist, and the prefix
  // must name that one.
  auto b = pattern::New("ok", "(?P<");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message().rfind("Invalid blacklist pattern: ", 0), 0u) << b.error().Message();
}

}  // namespace
}  // namespace twa::queryagent
