/*
 * Checks how Families turns single query events into named points, and then runs SampleMetrics on
 * its own thread over real queues. The Families tests wait for no clock: each Add gets a made-up
 * steady time and each Emit a wall time, and Points flattens the sample into a map to compare.
 * Emit closes a second and resets its counts, while Cleanup drops the families that counted
 * nothing since, so the order of these calls decides what a test sees. The SampleMetrics tests
 * send the same events through the channels of Task, where Drained or a received sample fixes the
 * order of inputs on different channels.
 */
#include "dbagent/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "dbagent/test_event.h"

namespace twa::dbagent {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::TestEvent;
using Steady = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;

// kQ ends in kID written as 16 lower-case hex digits with leading zeros, so the two must change
// together. In the same way id 5 gives host.queries.q.0000000000000005.
constexpr uint64_t kID = 0x00ab00cd00ef0012;
const std::string kQ = "host.queries.q.00ab00cd00ef0012";
const Wall kT1 = Wall(seconds(1'700'000'001));

// Event times are plain nanosecond counts, which lets a test place two events exactly 333,333 ns
// apart without sleeping.
Steady S(int64_t ns) { return Steady(nanoseconds(ns)); }

// Sets only the id and the duration. The rest are the TestEvent defaults, and the expected names
// rely on them: verb get and caller 10.1.2.3.
TestEvent Get(int64_t durationNs) {
  TestEvent e;
  e.id = kID;
  e.duration = nanoseconds(durationNs);
  return e;
}

// name → (value, type)
std::map<std::string, std::pair<double, char>> Points(const telemetry::Sample& s) {
  // Holds copies of names and values, so the result stays usable after a temporary sample is gone.
  // The type is cast to char so that a pair compares with literals such as 'c' and 'd'.
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [k, p] : s.Points) {
    EXPECT_EQ(k, p.Name);
    m[k] = {p.Value, static_cast<char>(p.Type)};
  }
  return m;
}

// The position is the band index the tests use, so the order matters: each upper bound is the next
// band's lower bound, and the last of the 13 has no upper limit.
const std::vector<std::string> kBandNames = {
    "band_0000000us_0000100us", "band_0000100us_0000500us", "band_0000500us_0001000us",
    "band_0001000us_0005000us", "band_0005000us_0010000us", "band_0010000us_0020000us",
    "band_0020000us_0040000us", "band_0040000us_0080000us", "band_0080000us_0160000us",
    "band_0160000us_0320000us", "band_0320000us_0640000us", "band_0640000us_1000000us",
    "band_1000000us_inf",
};

std::string Band(size_t i) { return "host.totals.queries.latency." + kBandNames[i] + ".count"; }

TEST(Families, SingleGetOfTwoMilliseconds) {
  MetricsOptions opts;
  opts.hostID = 17;
  Families f(opts);
  f.Add(Get(2'000'000), S(0));
  auto s = f.Emit(kT1);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 17u);
  EXPECT_EQ(s->Timestamp, telemetry::Ts(1'700'000'001));

  // The whole maps are compared, so an extra point fails the test just as a missing one does. One
  // event gives 27 points: three for each of the four families, 13 bands and the two of type 'd'.
  std::map<std::string, std::pair<double, char>> want;
  for (const std::string& p :
       {kQ, std::string("host.totals.queries"), std::string("host.verbs.get"),
        std::string("host.callers.10_1_2_3")}) {
    want[p + ".tput"] = {1, 'c'};
    want[p + ".time_us"] = {2000, 'c'};
    want[p + ".p99_latency_us"] = {2000, 'c'};
  }
  // 2 ms is 2000 µs, between 1000 and 5000 µs, hence band 3. Empty bands are expected as well,
  // with value 0.
  for (size_t i = 0; i < 13; ++i) want[Band(i)] = {i == 3 ? 1 : 0, 'c'};
  want["agents.tw_redis_query.queries.tput"] = {1, 'd'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  EXPECT_EQ(Points(*s), want);
}

// A band excludes its lower bound and includes its upper one: 100,000 ns is still in band 0, while
// 100,001 ns is in band 1. The choice has to be made in nanoseconds, since cutting to whole
// microseconds first would put both in the same band.
TEST(Families, HistogramBands) {
  // Each bound belongs to its own band; 1 µs or less is in none.
  struct Case {
    int64_t ns;
    int band;  // -1: none
  } cases[] = {
      {0, -1},           {1000, -1},          {1001, 0},          {100'000, 0},
      {100'001, 1},      {1'000'000, 2},      {2'000'000, 3},     {5'000'000, 3},
      {20'000'000, 5},   {640'000'001, 11},   {1'000'000'000, 11}, {1'000'000'001, 12},
      {3'600'000'000'000, 12},
  };
  for (const auto& c : cases) {
    Families f(MetricsOptions{});
    f.Add(Get(c.ns), S(0));
    auto pts = Points(*f.Emit(kT1));
    for (int i = 0; i < 13; ++i)
      EXPECT_EQ(pts[Band(i)].first, i == c.band ? 1 : 0) << c.ns << " band " << i;
  }
}

TEST(Families, QuantileSpacingAcrossFamilies) {
  Families f(MetricsOptions{});
  f.Add(Get(2'000'000), S(1'000'000'000));
  f.Add(Get(8'000'000), S(1'000'100'000));  // 100 µs later: counted, not in the stream
  TestEvent other = Get(9'000'000);
  other.id = 5;
  // This is 333,332 ns after the first event, one short of the minimum. The id has not been seen
  // before, so its missing p99 point shows that the spacing is kept once for all families and not
  // per family.
  f.Add(other, S(1'000'333'332));  // still within the spacing
  auto pts = Points(*f.Emit(kT1));
  EXPECT_EQ(pts[kQ + ".tput"].first, 2);
  EXPECT_EQ(pts[kQ + ".time_us"].first, 10000);
  EXPECT_EQ(pts[kQ + ".p99_latency_us"].first, 2000);
  // Uses count because pts[...] would insert a zero for a missing name and so could not tell a
  // missing point from a zero one.
  EXPECT_EQ(pts.count("host.queries.q.0000000000000005.p99_latency_us"), 0u);
  EXPECT_EQ(pts["host.queries.q.0000000000000005.tput"].first, 1);
  EXPECT_EQ(pts["host.totals.queries.tput"].first, 3);
  EXPECT_EQ(pts["host.totals.queries.p99_latency_us"].first, 2000);

  // Exactly 333,333 ns after the last feed is enough.
  Families g(MetricsOptions{});
  g.Add(Get(2'000'000), S(0));
  g.Add(Get(8'000'000), S(333'333));
  // Both values are in the stream now. The nearest rank for 0.99 of two values is ceil(1.98) = 2,
  // so the larger one is the answer.
  EXPECT_EQ(Points(*g.Emit(kT1))[kQ + ".p99_latency_us"].first, 8000);
}

TEST(Families, ImplausibleDurationCountsButHasNoBand) {
  Families f(MetricsOptions{});
  // 1000 ns is 1 µs, the longest duration that falls in no band. It still goes into the count, the
  // time and the p99, so the bands need not add up to tput.
  f.Add(Get(1000), S(0));
  auto pts = Points(*f.Emit(kT1));
  EXPECT_EQ(pts[kQ + ".tput"].first, 1);
  EXPECT_EQ(pts[kQ + ".time_us"].first, 1);
  EXPECT_EQ(pts[kQ + ".p99_latency_us"].first, 1);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(pts[Band(i)].first, 0);
}

TEST(Families, IdleFamiliesStopEmittingAndGoAtTheMinute) {
  Families f(MetricsOptions{});
  f.Add(Get(2'000'000), S(0));
  ASSERT_TRUE(f.Emit(kT1).has_value());
  // The first Emit reset the family's counts but kept the family. Samples therefore go on, with
  // just the points that are sent without traffic.
  for (int sec = 2; sec <= 4; ++sec) {
    auto s = f.Emit(kT1 + seconds(sec));
    ASSERT_TRUE(s.has_value()) << "a family still exists";
    auto pts = Points(*s);
    EXPECT_EQ(pts.size(), 15u);  // 13 bands and the two agent counters
    // A 'd' point carries a running total, so it still says 1 in seconds without events.
    EXPECT_EQ(pts["agents.tw_redis_query.queries.tput"], std::make_pair(1.0, 'd'));
  }
  EXPECT_EQ(f.QueryFamilies(), 1u);
  f.Cleanup();
  EXPECT_EQ(f.QueryFamilies(), 0u);
  EXPECT_EQ(f.VerbFamilies(), 0u);
  EXPECT_EQ(f.CallerFamilies(), 0u);
  // With no family left, Emit returns nothing at all, not even the bands and the running totals.
  EXPECT_FALSE(f.Emit(kT1 + seconds(61)).has_value());
}

TEST(Families, CleanupKeepsFamiliesActiveThisSecond) {
  Families f(MetricsOptions{});
  f.Add(Get(2'000'000), S(0));
  // Emit clears the first event's counts, so at the Cleanup below its query, verb and caller are
  // idle, and only the second event's families have something to send.
  f.Emit(kT1);
  TestEvent other = Get(1'000'000);
  other.id = 77;
  other.verb = "set";
  other.origin = "10.9.9.9:1";
  f.Add(other, S(1'000'000'000));
  // Cleanup must leave pending counts alone: the event added before it and the one added after it
  // together make the tput of 2 checked at the end.
  f.Cleanup();
  EXPECT_EQ(f.QueryFamilies(), 1u);
  EXPECT_EQ(f.VerbFamilies(), 1u);
  EXPECT_EQ(f.CallerFamilies(), 1u);
  // After the clean-up the caches are rebuilt and counting goes on.
  f.Add(other, S(2'000'000'000));
  auto pts = Points(*f.Emit(kT1 + seconds(1)));
  EXPECT_EQ(pts["host.verbs.set.tput"].first, 2);
  EXPECT_EQ(pts["host.callers.10_9_9_9.tput"].first, 2);
}

TEST(Families, SubsampleScale) {
  MetricsOptions opts;
  // The scale is 4, so one 3 ms event counts as 4 events and 4 × 3000 = 12000 µs. The p99 is a
  // value and not a sum, so it stays at 3000, and the agent's own counter stays at the one event
  // it handled.
  opts.subsampleScale = SubsampleScale(true, 2);
  Families f(opts);
  f.Add(Get(3'000'000), S(0));
  auto pts = Points(*f.Emit(kT1));
  for (const std::string& p : {kQ, std::string("host.totals.queries"), std::string("host.verbs.get")}) {
    EXPECT_EQ(pts[p + ".tput"].first, 4) << p;
    EXPECT_EQ(pts[p + ".time_us"].first, 12000) << p;
    EXPECT_EQ(pts[p + ".p99_latency_us"].first, 3000) << p;
  }
  EXPECT_EQ(pts["agents.tw_redis_query.queries.tput"].first, 1);
}

TEST(Families, LargeSubsampleScaleDoesNotOverflow) {
  // Two seconds of one query scaled by 2^40 and 2^63: far beyond 64 bits.
  for (int k : {40, 63}) {
    SCOPED_TRACE(k);
    MetricsOptions opts;
    opts.subsampleScale = SubsampleScale(true, k);
    Families f(opts);
    f.Add(Get(1'500'000'000), S(0));
    f.Add(Get(500'000'000), S(100'000));
    auto pts = Points(*f.Emit(kT1));
    // Multiplying 2 or 2e6 by a power of two is exact in a double, so the checks need no
    // tolerance. At k = 40 the time is already 2e9 ns × 2^40, about 2.2e21, while 64 bits end near
    // 1.8e19.
    const double scale = std::ldexp(1.0, k);
    EXPECT_EQ(pts[kQ + ".tput"].first, 2 * scale);
    EXPECT_EQ(pts[kQ + ".time_us"].first, 2e6 * scale);
    EXPECT_EQ(pts["host.totals.queries.time_us"].first, 2e6 * scale);
  }
}

// Switched off, the scale is 1 even with k = 5. Switched on it is 2^k, and 63 is the last shift
// that fits; 64 and 100 must give 0, which a plain shift would not ensure because C++ leaves it
// undefined.
TEST(SubsampleScale, Table) {
  struct Case {
    bool on;
    int k;
    uint64_t want;
  } cases[] = {{false, 5, 1}, {true, 0, 1}, {true, 1, 2}, {true, 2, 4},
               {true, 63, uint64_t{1} << 63}, {true, 64, 0}, {true, 100, 0}};
  for (const auto& c : cases) EXPECT_EQ(SubsampleScale(c.on, c.k), c.want) << c.on << " " << c.k;
}

TEST(Families, CallerMetricsOff) {
  MetricsOptions opts;
  opts.disableCallerMetrics = true;
  Families f(opts);
  f.Add(Get(2'000'000), S(0));
  // With position 0, rfind looks only at the start of the name, so npos means that the prefix is
  // absent.
  for (const auto& [name, p] : Points(*f.Emit(kT1)))
    EXPECT_EQ(name.rfind("host.callers.", 0), std::string::npos) << name;
  EXPECT_EQ(f.CallerFamilies(), 0u);
}

TEST(Families, SkippedUncountedAndTruncated) {
  Families f(MetricsOptions{});
  TestEvent black = Get(5'000'000);
  black.blacklisted = true;
  f.Add(black, S(0));
  TestEvent cursor = Get(5'000'000);
  cursor.cursorOp = true;
  cursor.affectedRows = 3;
  f.Add(cursor, S(1'000'000));
  TestEvent trunc = Get(2'000'000);
  trunc.truncated = true;
  f.Add(trunc, S(2'000'000));
  auto pts = Points(*f.Emit(kT1));
  // Only the truncated event counts here, which gives a tput of 1 and its 2000 µs. The cursor
  // event adds just its 3 rows to this family. Both 5 ms events would also land in band 3, whose
  // upper bound is inclusive, so the 1 there rules them both out.
  EXPECT_EQ(pts[kQ + ".tput"].first, 1);
  EXPECT_EQ(pts[kQ + ".time_us"].first, 2000);
  EXPECT_EQ(pts[kQ + ".affected_rows.tput"].first, 3);
  EXPECT_EQ(pts[Band(3)].first, 1);  // the cursor operation is in no band
  EXPECT_EQ(pts["agents.tw_redis_query.queries.tput"].first, 2);
  EXPECT_EQ(pts["host.totals.queries.digest_truncated.tput"].first, 1);
}

TEST(Families, RowsWarningsAndLockTimeAddUpInEveryFamily) {
  // Each field on an event of its own, between events without any.
  Families f(MetricsOptions{});
  TestEvent warned = Get(2'000'000);
  warned.warnings = 2;
  TestEvent rows = Get(2'000'000);
  rows.affectedRows = 5;
  TestEvent locked = Get(2'000'000);
  locked.lockTime = twa::Duration(3'000);
  int64_t at = 0;
  // Six pairs of a plain and a special event make 12. Each special event comes twice: 2 × 2
  // warnings, 2 × 5 rows and 2 × 3000 ns = 6 µs of lock time. The repeat catches a field that is
  // overwritten instead of added.
  for (const TestEvent* e : {&warned, &rows, &locked, &warned, &rows, &locked}) {
    f.Add(Get(2'000'000), S(at += 1'000'000));
    f.Add(*e, S(at += 1'000'000));
  }
  auto pts = Points(*f.Emit(kT1));
  for (const std::string& p :
       {kQ, std::string("host.totals.queries"), std::string("host.verbs.get"),
        std::string("host.callers.10_1_2_3")}) {
    EXPECT_EQ(pts[p + ".tput"].first, 12) << p;
    EXPECT_EQ(pts[p + ".warnings.tput"].first, 4) << p;
    EXPECT_EQ(pts[p + ".affected_rows.tput"].first, 10) << p;
    EXPECT_EQ(pts[p + ".lock_time_us"].first, 6) << p;
  }
}

TEST(Families, ErrorPoints) {
  Families f(MetricsOptions{});
  TestEvent e = Get(2'000'000);
  e.error = "WRONGTYPE Operation";
  f.Add(e, S(0));
  f.Add(e, S(1'000'000));
  TestEvent explain = e;
  explain.tags = {{"twopts", "sampleexplain"}};
  f.Add(explain, S(2'000'000));  // counted, but its errors are not
  auto pts = Points(*f.Emit(kT1));
  // These two families split errors four ways: all, by redis, by message and by both. The message
  // becomes part of a name, in lower case and with an underscore for the space.
  for (const std::string& p : {kQ, std::string("host.totals.queries")}) {
    EXPECT_EQ(pts[p + ".tput"].first, 3) << p;
    EXPECT_EQ(pts[p + ".errors.tput"].first, 2) << p;
    EXPECT_EQ(pts[p + ".errors.redis.tput"].first, 2) << p;
    EXPECT_EQ(pts[p + ".errors.wrongtype_operation.tput"].first, 2) << p;
    EXPECT_EQ(pts[p + ".errors.redis.wrongtype_operation.tput"].first, 2) << p;
  }
  EXPECT_EQ(pts["host.verbs.get.errors.wrongtype_operation.tput"].first, 2);
  // A verb family has the point by message but none with redis in its name.
  EXPECT_EQ(pts.count("host.verbs.get.errors.redis.tput"), 0u);
  // Reset after emitting.
  f.Add(Get(2'000'000), S(3'000'000));
  auto next = Points(*f.Emit(kT1 + seconds(1)));
  // A second without errors sends no error point at all, rather than a zero.
  EXPECT_EQ(next.count(kQ + ".errors.tput"), 0u);
}

TEST(Families, VerbsAreScrubbed) {
  Families f(MetricsOptions{});
  TestEvent e = Get(2'000'000);
  e.verb = "CLIENT|List";
  f.Add(e, S(0));
  f.Add(e, S(1));
  e.verb = "";
  f.Add(e, S(2));
  auto pts = Points(*f.Emit(kT1));
  EXPECT_EQ(pts["host.verbs.client_list.tput"].first, 2);
  // The empty verb was added too, yet it created no family, so the count stays at 1.
  EXPECT_EQ(f.VerbFamilies(), 1u);
}

// The port is cut and matching outer quotes and spaces are peeled off in layers. What remains is
// lower-cased, and a run of other characters becomes one underscore, so fe80::1 gives fe80_1. None
// is left at either end, which is why a lone bracket gives an empty tag.
TEST(ScrubOriginTag, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3:5000", "10_1_2_3"},
      {"[fe80::1]:6379", "fe80_1"},
      {"'10.0.0.1:5000'", "10_0_0_1"},
      {" \"`10.0.0.2:1`\" ", "10_0_0_2"},
      {"'10.0.0.3:1\"", "10_0_0_3"},  // unmatched quotes stay and are scrubbed
      {"Host.Example:80", "host_example"},
      {"[::1", ""},  // no closing bracket: cut at the first colon, leaving "["
      {"[]:5", ""},
      {"", ""},
      {"''", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

TEST(CheckPoint, AliveForFifteenSeconds) {
  CheckPoint cp;
  Steady t0 = S(5'000'000'000);
  EXPECT_FALSE(cp.IsAlive(t0));
  cp.Set(t0);
  EXPECT_TRUE(cp.IsAlive(t0));
  EXPECT_TRUE(cp.IsAlive(t0 + milliseconds(14'900)));
  // The limit is exclusive: at exactly 15 s the checkpoint no longer counts as alive.
  EXPECT_FALSE(cp.IsAlive(t0 + seconds(15)));
  EXPECT_FALSE(cp.IsAlive(t0 + seconds(60)));
}

// The task itself, over real queues.
struct Task {
  redis::QueryEventChan events{1024};
  telemetry::SampleChan samples{400};
  TickChan secs{1}, mins{1};
  // The thread gets only the raw pointer, so this owner must live until the destructor has joined.
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("SampleMetricsTest", {});
  std::thread th;
  explicit Task(MetricsOptions opts) {
    // Started in the constructor body, when all the queues exist. The lambda captures this, so a
    // Task must stay where it was built.
    th = std::thread([this, opts] { SampleMetrics(events, samples, secs, mins, state.get(), opts); });
  }
  ~Task() {
    // The thread refers to the queues, so it has to be joined before they are destroyed. Both are
    // closed because a dry run goes on after its events have ended. A test may have closed one or
    // joined already, so the join is guarded.
    secs.Close();
    events.Close();
    if (th.joinable()) th.join();
  }
};

// The task handles what it took before it takes anything else, so waiting
// until a queue is drained orders the test's inputs.
template <class T>
void Drained(Chan<T>& c) {
  while (c.Len() > 0) std::this_thread::yield();
}

TEST(SampleMetrics, EmitsOnTicksAndEndsWithTheTicks) {
  Task t(MetricsOptions{});
  // Nothing seen yet: a tick produces no sample.
  t.secs.Send(kT1);
  // Without this wait the task could take the events first, and the tick at kT1 would then send a
  // sample that the Recv below takes for the next one.
  Drained(t.secs);
  for (int i = 0; i < 3; ++i) t.events.Send(testing::Share(Get(2'000'000)));
  // All three events must be taken before the tick, or the sample could hold fewer than three.
  Drained(t.events);
  t.secs.Send(kT1 + seconds(1));
  auto s = t.samples.Recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Timestamp, telemetry::TsOf(kT1 + seconds(1)));
  EXPECT_EQ(Points(*s)[kQ + ".tput"].first, 3);
  // While the idle family exists, every second still sends a sample.
  t.secs.Send(kT1 + seconds(2));
  ASSERT_TRUE(t.samples.Recv().has_value());
  // The minute clean-up removes it: no more samples.
  t.mins.Send(kT1 + seconds(60));
  Drained(t.mins);
  t.secs.Send(kT1 + seconds(61));
  t.secs.Close();
  t.th.join();
  // Read after the join, when the task can no longer send, so zero is final.
  EXPECT_EQ(t.samples.Len(), 0u);
  // Each sent sample set the checkpoint and reported OK.
  EXPECT_TRUE(IsAlive());
  EXPECT_EQ(checkin::Lookup("SampleMetricsTest")->Status, "OK");
}

TEST(SampleMetrics, EndsWhenEventsEnd) {
  Task t(MetricsOptions{});
  t.events.Close();
  t.th.join();
  EXPECT_EQ(t.samples.Len(), 0u);  // nothing was counted
}

TEST(SampleMetrics, EndOfEventsSendsWhatTheLastTickDidNotSee) {
  Task t(MetricsOptions{});
  t.events.Send(testing::Share(Get(2'000'000)));
  Drained(t.events);
  t.secs.Send(kT1);
  // Receiving this sample shows that the first event has been emitted and reset, so the closing
  // sample holds only the two events sent next.
  ASSERT_TRUE(t.samples.Recv().has_value());
  for (int i = 0; i < 2; ++i) t.events.Send(testing::Share(Get(2'000'000)));
  t.events.Close();
  t.th.join();
  auto last = t.samples.Recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Points(*last)[kQ + ".tput"].first, 2);
  // No tick belongs to the closing sample, yet its time must still be later than that of the last
  // tick.
  EXPECT_GT(last->Timestamp, telemetry::TsOf(kT1));
}

TEST(SampleMetrics, DryRunOutlivesEventsUntilZeroTick) {
  MetricsOptions opts;
  opts.dryRun = true;
  Task t(opts);
  t.events.Send(testing::Share(Get(2'000'000)));
  t.events.Close();
  // Dry-run samples even without families.
  t.secs.Send(kT1);
  auto s = t.samples.Recv();
  ASSERT_TRUE(s.has_value());
  // A tick at the clock's epoch is the end mark of a dry run. It still sends one sample, with
  // timestamp 0, and it alone must end the thread, because secs is still open at the join.
  t.secs.Send(Wall{});
  auto last = t.samples.Recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Timestamp, telemetry::Ts(0));
  t.th.join();
}

}  // namespace
}  // namespace twa::dbagent
