#include "queryagent/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "queryagent/ratedetector.h"
#include "redis/digest.h"
#include "redis/digestlevel.h"
#include "testutil/log_capture.h"

namespace twa::queryagent {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;
// A whole number of 90-second buckets since the epoch.
const Clock::time_point kT0 = Clock::time_point(seconds(90LL * 18'888'889));

TEST(RateDetector, PrimedAfterTwoBuckets) {
  auto d = ratedetector::New(10, kT0);
  EXPECT_FALSE(d.Primed(kT0));
  EXPECT_FALSE(d.Primed(kT0 + seconds(179)));
  EXPECT_TRUE(d.Primed(kT0 + seconds(180)));
}

// 12 a second: high at the first increment of the fifth bucket.
TEST(RateDetector, SteadyRateBecomesHighInTheFifthBucket) {
  auto d = ratedetector::New(10, kT0);
  for (int s = 0; s < 5 * 90; ++s) {
    for (int i = 0; i < 12; ++i) d.Inc(kT0 + seconds(s), 1);
    const int bucket = s / 90;
    SCOPED_TRACE(s);
    EXPECT_EQ(d.HighRate(), bucket >= 4);
    // Above the threshold but not (yet) high: reported just below it.
    const double want = bucket == 0 ? 0 : bucket < 4 ? 9 : 12;
    EXPECT_EQ(d.Rate(), want);
  }
  // Primed once two buckets have passed, though over the threshold: four.
  EXPECT_FALSE(d.Primed(kT0 + seconds(200)));
  EXPECT_TRUE(d.Primed(kT0 + seconds(360)));
}

TEST(RateDetector, AverageIsPerActiveSecondAndDecayBlocksHigh) {
  auto d = ratedetector::New(10, kT0);
  // Bucket 0: 30 in three distinct seconds, quiet otherwise: 10 a second.
  for (int s : {0, 40, 80})
    for (int i = 0; i < 10; ++i) d.Inc(kT0 + seconds(s), 1);
  d.Inc(kT0 + seconds(90), 0);
  EXPECT_EQ(d.Rate(), 9);  // 10 >= threshold, not high
  // Increments of 0 still make a second active.
  auto e = ratedetector::New(10, kT0);
  for (int s = 0; s < 90; ++s) e.Inc(kT0 + seconds(s), s % 2 == 0 ? 20 : 0);
  e.Inc(kT0 + seconds(90), 0);
  EXPECT_EQ(e.Rate(), 9);  // 900 / 90 = 10
  // Three buckets high, then a drop of more than half a digest: not high.
  auto f = ratedetector::New(10, kT0);
  for (int s = 0; s <= 4 * 90; ++s) f.Inc(kT0 + seconds(s), 20);
  EXPECT_TRUE(f.HighRate());
  for (int s = 4 * 90 + 1; s <= 5 * 90; ++s) f.Inc(kT0 + seconds(s), 19);
  EXPECT_FALSE(f.HighRate());
}

std::map<std::string, std::pair<double, char>> Points(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [k, p] : s.Points) m[p.Name] = {p.Value, static_cast<char>(p.Type)};
  return m;
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.now = [this] { return Clock::time_point(seconds(now_.load())); };
    opts_.createEvent = [this](const api::Event& ev) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(ev);
      return api::RequestResult{api::ApiResponse{200, "200 OK", {}}, eventErr_};
    };
    now_ = std::chrono::duration_cast<seconds>(kT0.time_since_epoch()).count();
  }
  void TearDown() override {
    states_.Close();
    if (th_.joinable()) th_.join();
    redis::RedisDigestLevel().Reset();
  }
  void Start(bool dryRun = false) {
    th_ = std::thread([this, dryRun] {
      TrackSamplesDigests(nullptr, states_, ticks_, samples_, 17, dryRun, opts_);
    });
  }
  // One simulated second: the states, then a tick and its sample.
  std::map<std::string, std::pair<double, char>> Second(int64_t unix,
                                                        const std::vector<SampleDigestState>& st) {
    now_ = unix;
    for (auto s : st) states_.Send(s);
    ticks_.Send(Clock::time_point(seconds(unix)));
    auto s = samples_.Recv();
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    EXPECT_EQ(s->Host, 17u);
    EXPECT_EQ(s->Timestamp.sec, static_cast<uint32_t>(unix));
    return Points(*s);
  }

  // 12 new digests in each second from kT0 to kT0 + last: the seconds whose
  // sample reports a high rate.
  int HighSeconds(int64_t last) {
    const int64_t t0 = std::chrono::duration_cast<seconds>(kT0.time_since_epoch()).count();
    const std::vector<SampleDigestState> twelve(12, DigestSent);
    int highs = 0;
    for (int64_t s = 0; s <= last; ++s)
      highs += Second(t0 + s, twelve).contains("agents.tw_redis_query.digests.high_rate");
    return highs;
  }

  TrackOptions opts_;
  std::atomic<int64_t> now_{0};
  std::mutex mu_;
  std::vector<api::Event> events_;
  Error eventErr_;
  SampleDigestStateChan states_{500};
  TickChan ticks_{1};
  telemetry::SampleChan samples_{10};
  std::thread th_;
};

TEST_F(TrackerTest, CountersAreRunningTotals) {
  testutil::LogCapture logs(log::WARN);
  Start();
  const std::string p = "agents.tw_redis_query.";
  auto m = Second(1'700'000'000, {SampleSent, SampleSent, SampleFailedSend, SampleAudit,
                                  SampleImportant, SampleRateLimited, SampleDropped, DigestSent,
                                  DigestDiscarded, static_cast<SampleDigestState>(9)});
  std::map<std::string, std::pair<double, char>> want = {
      {p + "samples_sent.tput", {2, 'd'}},        {p + "samples_failedsend.tput", {1, 'd'}},
      {p + "samples_audit.tput", {1, 'd'}},       {p + "samples_important.tput", {1, 'd'}},
      {p + "samples_ratelimited.tput", {1, 'd'}}, {p + "samples_dropped.tput", {1, 'd'}},
      {p + "digests_sent.tput", {1, 'd'}},        {p + "digests_discarded.tput", {1, 'd'}},
      {p + "digests.avg_tput", {0, 'g'}},
  };
  EXPECT_EQ(m, want);
  EXPECT_EQ(logs.Count("Unknown Sample status sent to TrackSamplesDigests 9"), 1) << logs.Text();
  m = Second(1'700'000'001, {DigestSent});
  EXPECT_EQ(m[p + "digests_sent.tput"].first, 2);
  EXPECT_EQ(m[p + "samples_sent.tput"].first, 2);
}

// The end of the states sends what came after the last tick at once, stamped
// with the time of the end.
TEST_F(TrackerTest, TheEndOfTheStatesSendsTheLastPartialSecond) {
  Start();
  Second(1'700'000'004, {DigestSent});
  now_ = 1'700'000'005;
  states_.Send(DigestSent);
  states_.Send(SampleSent);
  states_.Close();
  th_.join();
  samples_.Close();
  auto s = samples_.Recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Timestamp.sec, 1'700'000'005u);
  auto m = Points(*s);
  EXPECT_EQ(m["agents.tw_redis_query.digests_sent.tput"].first, 2);
  EXPECT_EQ(m["agents.tw_redis_query.samples_sent.tput"].first, 1);
  EXPECT_FALSE(samples_.Recv().has_value());
}

// 12 new digests each second: high at the fifth bucket, one event and a
// coarser digest level; when high again the level cannot rise, so only
// digests.high_rate is reported from then on.
TEST_F(TrackerTest, HighRateRaisesTheLevelOnce) {
  redis::SetDigestMode(redis::kDigestModeAggressive);
  Start();
  const int64_t t0 = std::chrono::duration_cast<seconds>(kT0.time_since_epoch()).count();
  const std::string high = "agents.tw_redis_query.digests.high_rate";
  const std::vector<SampleDigestState> twelve(12, DigestSent);
  std::vector<int64_t> highAt;
  for (int64_t s = 0; s <= 8 * 90 + 5; ++s) {
    auto m = Second(t0 + s, twelve);
    if (m.contains(high)) {
      EXPECT_EQ(m[high], (std::pair<double, char>{1, 'g'}));
      highAt.push_back(s);
    }
    if (s == 4 * 90) {
      EXPECT_EQ(m["agents.tw_redis_query.digests.avg_tput"].first, 12);
      EXPECT_EQ(redis::GetDigestMode(), redis::kDigestModeCmdonly);
    }
  }
  // Once at the start of the fifth bucket; again from the fourth finished
  // bucket of the new detector (started at that tick) on, every second.
  std::vector<int64_t> want = {4 * 90};
  for (int64_t s = 8 * 90; s <= 8 * 90 + 5; ++s) want.push_back(s);
  EXPECT_EQ(highAt, want);
  std::lock_guard<std::mutex> l(mu_);
  ASSERT_EQ(events_.size(), 1u);
  const api::Event& ev = events_[0];
  EXPECT_EQ(ev.Type, "High Distinct Query Rate");
  EXPECT_EQ(ev.Metric, "agents.tw_redis_query.digests.avg_tput");
  EXPECT_EQ(ev.Level, "warn");
  EXPECT_EQ(ev.Host, 17u);
  EXPECT_EQ(ev.Start, static_cast<uint32_t>(t0 + 4 * 90));
  EXPECT_EQ(ev.UUID.size(), 32u);
  EXPECT_EQ(ev.Message,
            "High distinct query rate detected at ~12.0 new queries / sec. The digest level has "
            "been increased in the agent to limit the number of distinct queries. Please "
            "contact Tarnwell for support.");
}

TEST_F(TrackerTest, FailedEventIsLoggedAndTheDetectorResetAnyway) {
  testutil::LogCapture logs(log::WARN);
  eventErr_ = Error("HTTP Status Code: 503 Service Unavailable [sending 10 bytes]");
  Start();
  const int highs = HighSeconds(4 * 90 + 3);
  EXPECT_EQ(highs, 1);
  EXPECT_EQ(logs.Count("Failed to send high distinct query rate event: HTTP Status Code: 503"), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("High distinct query rate detected at ~12.0 new queries / sec."), 1);
}

TEST_F(TrackerTest, WithoutAnApiTheLogAloneTellsTheRaise) {
  testutil::LogCapture logs(log::WARN);
  opts_.createEvent = nullptr;  // and no API client
  Start();
  EXPECT_EQ(HighSeconds(4 * 90 + 3), 1);
  EXPECT_EQ(redis::GetDigestMode(), redis::kDigestModeCmdonly);
  EXPECT_EQ(logs.Count("High distinct query rate detected at ~12.0 new queries / sec."), 1);
  EXPECT_EQ(logs.Count("Failed to send"), 0) << logs.Text();
}

TEST_F(TrackerTest, NoAutolimitReportsHighWithoutEvent) {
  opts_.autolimitDigestRate = false;
  Start();
  const int highs = HighSeconds(4 * 90 + 3);
  EXPECT_EQ(highs, 4);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(redis::GetDigestMode(), redis::kDigestModeAggressive);
}

TEST_F(TrackerTest, DryRunSendsNoSamples) {
  Start(true);
  states_.Send(DigestSent);
  for (int i = 0; i < 3; ++i) ticks_.Send(kT0 + seconds(i));
  states_.Close();
  th_.join();
  EXPECT_EQ(samples_.Len(), 0u);
}

TEST_F(TrackerTest, EndsWhenTicksClose) {
  Start();
  ticks_.Close();
  th_.join();
}

}  // namespace
}  // namespace twa::queryagent
