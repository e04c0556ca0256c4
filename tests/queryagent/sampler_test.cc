/*
 * Feeds a digest queue and the sampling loop through in-memory channels and checks what comes out:
 * batches, samples, per-event states, log lines and query log rows. The queue tests send ticks by
 * hand, and the queue answers on its own thread by calling a recording API, whose channel hands
 * the batches back to the test. The sampler tests mostly fill and close an event channel first,
 * then run the loop on the test's own thread and drain its output channels afterwards. Options,
 * clock and random source are fixed before a run. Closing the digest queue comes before counting
 * its batches, because closing also sends what still waits. The last tests build filter chains
 * from options and check their order, length and startup errors.
 */
#include "queryagent/sampler.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "checkin/checkin.h"
#include "dbagent/test_event.h"
#include "queryagent/filters.h"
#include "queryagent/querylog.h"
#include "testutil/capture_writer.h"
#include "testutil/log_capture.h"

namespace twa::queryagent {
namespace {

using std::chrono::seconds;
using testing::TestEvent;
using Tick = std::chrono::system_clock::time_point;
// A whole second, so the expected sample time can be worked out by adding whole seconds to it.
const Tick kT = Tick(seconds(1'700'000'000));

// A queries service that records every batch and fails the calls it is told to.
class Recorder : public DigestAPI {
 public:
  // Called from the queue's own thread, while the test thread waits on or drains the channel.
  api::RequestResult BulkCreate(const std::vector<api::Query>& queries,
                                const api::RequestLimits&) override {
    // Recorded before the failure check, so a batch that is answered with an error still reaches
    // the test. Without this order TickBatch would wait for a batch that never comes.
    batches.Send(queries);
    // Each failing call uses up one failure: with failures at 1 the next call gets the 500 and the
    // one after it succeeds.
    if (failures > 0) {
      --failures;
      return {api::ApiResponse{500, "500 Internal Server Error", {}},
              Error("HTTP Status Code: 500 Internal Server Error [sending 99 bytes]")};
    }
    return {api::ApiResponse{200, "200 OK", {}}, Error()};
  }
  // Every batch recorded so far.
  std::vector<std::vector<api::Query>> Taken() {
    // Drains without waiting, so it leaves out batches already taken by TickBatch and a second
    // call starts from empty.
    std::vector<std::vector<api::Query>> out;
    std::optional<std::vector<api::Query>> b;
    while (batches.TryRecv(&b) == Chan<std::vector<api::Query>>::TryResult::kItem) {
      out.push_back(std::move(*b));
      // Moving the vector out leaves the optional engaged, so it is emptied before the next
      // receive.
      b.reset();
    }
    return out;
  }

  Chan<std::vector<api::Query>> batches{1000};
  // Atomic because the test thread sets it while the queue's thread reads and lowers it. It has to
  // be set before the tick whose batch should fail.
  std::atomic<int> failures{0};
};

// Holds the two ends a queue is connected to, the recorder and the tick channel. Nothing ticks by
// itself: offered digests stay buffered until a test sends a tick, closes the ticks or closes the
// queue.
class DigestQueueTest : public ::testing::Test {
 protected:
  // A failed construction is reported by EXPECT and gives a null pointer, since gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  std::shared_ptr<DigestQueue> Make(int64_t queueSize = 500, int64_t slots = 20000,
                                    int64_t obfuscation = 0) {
    auto q = NewDigestQueue(queueSize, slots, obfuscation, api_, ticks_);
    EXPECT_TRUE(q.has_value());
    return q.value_or(nullptr);
  }
  // One tick, and the batch it sent.
  std::vector<api::Query> TickBatch() {
    // The receive waits until the queue's thread has called the API, so call this only when
    // digests are buffered; a tick with nothing to send makes no batch and the wait would not end.
    ticks_.Send(kT);
    return api_->batches.Recv().value_or(std::vector<api::Query>{});
  }
  // Offers the half-open range from..to: 1 to 301 is 300 identifiers. The text is built from the
  // identifier, so it is never empty. A failed ASSERT ends this helper but not the test that
  // called it.
  static void Offer(DigestQueue& q, uint64_t from, uint64_t to, QueueStatus want) {
    for (uint64_t id = from; id < to; ++id) {
      ASSERT_EQ(q.QueueQueryDigest(id, 0, "", "get k" + std::to_string(id), std::nullopt), want)
          << id;
    }
  }

  // Handed to the queue by Make, so a test that wants a fresh recorder replaces it before calling
  // Make.
  std::shared_ptr<Recorder> api_ = std::make_shared<Recorder>();
  TickChan ticks_{1};
};

TEST_F(DigestQueueTest, StatusesAndRecord) {
  // Room for two digests, which 5 and 6 will fill.
  auto q = Make(2);
  // Identifier 0 and an empty text are both answered as known and take up no room. The empty text
  // does not mark 5 as seen either, as the next offer of 5 is queued.
  EXPECT_EQ(q->QueueQueryDigest(0, 0, "", "get ?", std::nullopt), QueueStatusKnown);
  EXPECT_EQ(q->QueueQueryDigest(5, 0, "", "", std::nullopt), QueueStatusKnown);
  EXPECT_EQ(q->QueueQueryDigest(5, 0, "", "get ?", std::nullopt), QueueStatusQueued);
  EXPECT_EQ(q->QueueQueryDigest(5, 0, "", "get ?", std::nullopt), QueueStatusKnown);
  EXPECT_EQ(q->QueueQueryDigest(6, 0, "", "set ?", std::nullopt), QueueStatusQueued);
  // Full: discarded and not remembered, so offered again later.
  EXPECT_EQ(q->QueueQueryDigest(7, 0, "", "del ?", std::nullopt), QueueStatusDiscarded);
  EXPECT_EQ(q->QueueQueryDigest(7, 0, "", "del ?", std::nullopt), QueueStatusDiscarded);
  // The tick takes both digests out of the buffer, in the order they were offered.
  auto b = TickBatch();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].Id, 5u);
  EXPECT_EQ(b[0].Digest, "get ?");
  EXPECT_EQ(b[0].Created, 0u);
  EXPECT_EQ(b[0].Type, "");
  EXPECT_FALSE(b[0].Tags.has_value());
  EXPECT_EQ(b[1].Id, 6u);
  // The buffer has room again, and 7 was not remembered when it was discarded, so it now counts as
  // new.
  EXPECT_EQ(q->QueueQueryDigest(7, 0, "", "del ?", std::nullopt), QueueStatusQueued);
}

TEST_F(DigestQueueTest, InvalidSlots) {
  // The cast comes before the shift because shifting a plain 32-bit int by 32 is undefined. The
  // capacity asked for is 4,294,967,296.
  auto q = NewDigestQueue(500, int64_t{1} << 32, 0, api_, ticks_);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "invalid list capacity");
}

// 300 buffered: 64 on each of three ticks, then the batch doubles and the
// fourth tick sends the remaining 108.
TEST_F(DigestQueueTest, BatchGrowsAfterThreeFullBatches) {
  testutil::LogCapture logs(log::DEBUG);
  auto q = Make();
  // All 300 fit in the default buffer of 500, so none is discarded before the first tick.
  Offer(*q, 1, 301, QueueStatusQueued);
  std::vector<size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(TickBatch().size());
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 108}));
  // A fifth tick with an empty buffer makes no API call: the recorder stays empty and the count of
  // request log lines stays at four.
  ticks_.Send(kT);
  q->Close();
  EXPECT_TRUE(api_->Taken().empty());
  EXPECT_EQ(logs.Count("Sent 64 Digests to the API without error"), 3);
  EXPECT_EQ(logs.Count("Sent 108 Digests to the API without error"), 1);
  EXPECT_EQ(logs.Count("-> QueryAPI:"), 4);
  // Read after Close, because the status tells how the sending thread ended.
  auto st = checkin::Lookup("SendDigestsToAPI");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Status, "ExitedOK");
}

// More than half the buffer waiting: a failure forgets every buffered
// identifier; less: they stay for the next tick, which sends half a batch.
TEST_F(DigestQueueTest, FailureForgetsOnlyAFullBuffer) {
  // Half of the default buffer of 500 is 250, so 400 lies above the limit and 100 below it.
  struct Case {
    uint64_t buffered;
    bool forgotten;
  };
  for (Case c : {Case{400, true}, Case{100, false}}) {
    SCOPED_TRACE(c.buffered);
    // Replaced before Make, so each case has its own batches and failure count.
    api_ = std::make_shared<Recorder>();
    testutil::LogCapture logs(log::WARN);
    auto q = Make();
    Offer(*q, 1, c.buffered + 1, QueueStatusQueued);
    api_->failures = 1;
    EXPECT_EQ(TickBatch().size(), 64u);
    // The failed 64 are still buffered, so this batch repeats the first 32 of them.
    if (!c.forgotten) {
      // Half the batch size next time.
      EXPECT_EQ(TickBatch().size(), 32u);
    }
    q->Close();
    // Counted once because the recorder fails one call; the later sends succeed.
    EXPECT_EQ(logs.Count("error sending 64 digests to the API: HTTP Status Code: 500"), 1);
    // The end sends what waits, all at once.
    auto rest = api_->Taken();
    if (c.forgotten) {
      EXPECT_TRUE(rest.empty());
      // Forgotten: new again (and the closed queue discards it).
      Offer(*q, 1, c.buffered + 1, QueueStatusDiscarded);
    } else {
      ASSERT_EQ(rest.size(), 1u);
      // With 100 buffered, the failed batch removed nothing and the second tick removed 32, so
      // Close sends 68 in one batch, more than a tick would have sent.
      EXPECT_EQ(rest[0].size(), c.buffered - 32);
      // Known and not discarded, although the queue is closed: remembered identifiers are
      // recognised before the closed state matters.
      Offer(*q, 1, c.buffered + 1, QueueStatusKnown);
    }
  }
}

TEST_F(DigestQueueTest, ObfuscationEmptiesDigests) {
  auto q = Make(500, 20000, 2);
  Offer(*q, 1, 3, QueueStatusQueued);
  auto b = TickBatch();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].Id, 1u);
  // The text offered was get k1. It is emptied inside the queue after being accepted, while the
  // identifier still goes out.
  EXPECT_EQ(b[0].Digest, "");
  EXPECT_EQ(b[1].Digest, "");
}

TEST_F(DigestQueueTest, DebugListOfIdentifiers) {
  testutil::LogCapture logs(log::DEBUG);
  auto q = Make();
  // Ten identifiers, of which the log line spells out six as 16 hex digits and counts the other
  // four.
  Offer(*q, 0xa1, 0xa1 + 10, QueueStatusQueued);
  TickBatch();
  EXPECT_TRUE(
      logs.Has("-> QueryAPI: [00000000000000a1 00000000000000a2 00000000000000a3 00000000000000a4 "
               "00000000000000a5 00000000000000a6 ...(4 more)]"))
      << logs.Text();
  // Two identifiers fit in the list, so there is no count of further ones.
  Offer(*q, 0xb1, 0xb1 + 2, QueueStatusQueued);
  TickBatch();
  EXPECT_TRUE(logs.Has("-> QueryAPI: [00000000000000b1 00000000000000b2]"));
}

// The end of the ticks (the run withdraws the subscription before closing
// the queue) still sends what is buffered and queued.
TEST_F(DigestQueueTest, EndOfTicksSendsTheRest) {
  auto q = Make();
  Offer(*q, 1, 201, QueueStatusQueued);
  EXPECT_EQ(TickBatch().size(), 64u);
  Offer(*q, 201, 211, QueueStatusQueued);
  ticks_.Close();
  // A waiting receive, because the queue's thread notices the closed ticks in its own time and
  // Taken could look too early.
  auto rest = api_->batches.Recv();
  ASSERT_TRUE(rest.has_value());
  // 200 less the 64 already sent leaves 136, and the ten offered later make 146. They go out as
  // one batch, without the limit of 64.
  EXPECT_EQ(rest->size(), 146u);
  q->Close();
  EXPECT_TRUE(api_->Taken().empty());
}

// --- the sampler -----------------------------------------------------------

std::map<SampleDigestState, int> Count(SampleDigestStateChan& states) {
  // Drains the channel, so a second call counts only later states. Indexing the result with a
  // state that did not occur gives 0 but also adds an entry.
  std::map<SampleDigestState, int> m;
  std::optional<SampleDigestState> s;
  while (states.TryRecv(&s) == SampleDigestStateChan::TryResult::kItem) {
    ++m[*s];
    s.reset();
  }
  return m;
}

// Runs the sampling loop with a fixed clock, random number and host. Tests change opts_ or
// samples_ before Run, which builds the startup filters from the options as they then are.
class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(kT); };
    // A constant draw makes the probability filter decide the same way on every run.
    opts_.uniform = [] { return 0.5; };
    opts_.hostID = 42;
  }
  // The digest follows from the identifier and not from the text, and every event carries the same
  // timestamp unless a test changes it.
  TestEvent Ev(uint64_t id, std::string text = "GET k") {
    TestEvent e;
    e.id = id;
    e.text = std::move(text);
    e.digest = "get k" + std::to_string(id);
    e.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(kT);
    return e;
  }
  // Runs the sampler over the events on this thread.
  void Run(const std::vector<TestEvent>& evs, DigestQueue* dq, bool sampling = true) {
    // The events are all sent before the loop starts on this same thread, so the channel must hold
    // the whole list; the extra place keeps the capacity above zero for an empty list.
    redis::QueryEventChan events(evs.size() + 1);
    for (const auto& e : evs) events.Send(testing::Share(e));
    // Closing is what lets the loop return after the last event.
    events.Close();
    auto startup = NewStartupFilters(opts_);
    ASSERT_TRUE(startup.has_value()) << startup.error().Message();
    // A null sample channel turns sampling off, while digests are still offered to the queue.
    SampleStats(events, dq, sampling ? samples_.get() : nullptr, &states_, false, opts_, *startup);
  }
  std::vector<api::QuerySample> Samples() {
    std::vector<api::QuerySample> out;
    std::optional<api::QuerySample> s;
    while (samples_->TryRecv(&s) == api::QuerySampleChan::TryResult::kItem) {
      out.push_back(std::move(*s));
      s.reset();
    }
    return out;
  }

  SamplerOptions opts_;
  // A pointer, so that a test can swap in a smaller channel before Run.
  std::unique_ptr<api::QuerySampleChan> samples_ = std::make_unique<api::QuerySampleChan>(102);
  // Run reads no states while the loop is working, so the channel has to hold all the states of a
  // run.
  SampleDigestStateChan states_{100000};
  std::shared_ptr<Recorder> api_ = std::make_shared<Recorder>();
  TickChan ticks_{1};
};

TEST_F(SamplerTest, OneQuerySeenOftenIsAnnouncedAndLoggedOnce) {
  std::string dir = testutil::MakeTempDir("twa-sampler");
  ASSERT_FALSE(OpenQueryLog(dir + "/queries.csv", 0));
  auto dq = NewDigestQueue(500, 20000, 0, api_, ticks_).value();
  std::vector<TestEvent> evs(1000, Ev(7));
  Run(evs, dq.get());
  // No tick was sent, so it is Close that sends the single waiting digest.
  dq->Close();
  // The log is closed before the file is read, so that the row is on disk.
  ASSERT_FALSE(CloseQueryLog());
  auto counts = Count(states_);
  EXPECT_EQ(counts[DigestSent], 1);
  // The first event is sampled; the rest fall in the same second.
  EXPECT_EQ(counts[SampleSent], 1);
  auto batches = api_->Taken();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].Id, 7u);
  std::ifstream f(dir + "/queries.csv");
  std::string line;
  int rows = 0;
  while (std::getline(f, line)) ++rows;
  EXPECT_EQ(rows, 1);
  testutil::RemoveTree(dir);
}

TEST_F(SamplerTest, WithoutAnApiEachFirstSeenQueryIsLoggedAndNothingAnnounced) {
  struct Case {
    int64_t slots;
    std::vector<uint64_t> ids;
    int rows;  // first-seen queries, again once evicted
  } cases[] = {
      {20000, {7, 7, 7, 8, 7, 8}, 2},
      {2, {0xA, 0xB, 0xC, 0xA}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots);
    std::string dir = testutil::MakeTempDir("twa-sampler");
    ASSERT_FALSE(OpenQueryLog(dir + "/queries.csv", 0));
    // This queue takes only a number of slots: it has no API and no ticks, but still remembers
    // what it has seen.
    auto dq = NewLocalDigestQueue(c.slots).value();
    std::vector<TestEvent> evs;
    for (uint64_t id : c.ids) evs.push_back(Ev(id));
    Run(evs, dq.get());
    dq->Close();
    ASSERT_FALSE(CloseQueryLog());
    // A first-seen query counts as DigestSent even without an API. Count drains states_, so the
    // second case starts from zero.
    EXPECT_EQ(Count(states_)[DigestSent], c.rows);
    std::ifstream f(dir + "/queries.csv");
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) ++rows;
    EXPECT_EQ(rows, c.rows);
    testutil::RemoveTree(dir);
  }
  EXPECT_TRUE(api_->Taken().empty());
  auto bad = NewLocalDigestQueue(int64_t{1} << 32);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid list capacity");
}

TEST_F(SamplerTest, EveryStateReachesASlowTrackerBeforeTheSamplerIdles) {
  // A states queue far smaller than a batch, a tracker that takes its time,
  // and events that stop coming without the queue closing: every event's
  // state still arrives, none is held back while the sampler waits.
  SampleDigestStateChan states(8);
  // Holds all 3000 events, so sending them does not depend on how fast the sampler gets through
  // its small states queue.
  redis::QueryEventChan events(5000);
  auto startup = NewStartupFilters(opts_);
  ASSERT_TRUE(startup.has_value());
  std::thread sampler([&] { SampleStats(events, nullptr, samples_.get(), &states, false, opts_, *startup); });
  for (int i = 0; i < 3000; i++) events.Send(testing::Share(Ev(7)));
  int got = 0;
  while (got < 3000) {
    std::optional<SampleDigestState> s;
    bool timedOut = false;
    // The limit of ten seconds applies to each state, so a state held back fails the test instead
    // of hanging it.
    s = states.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &timedOut);
    ASSERT_FALSE(timedOut) << "states held back: " << got << " of 3000";
    ++got;
    if (got % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Closed only after all 3000 states have arrived; an earlier close could push out held-back
  // states and hide the delay.
  events.Close();
  sampler.join();
  // Checked after the join, when no more states can be added: each event gave exactly one, as
  // there is no digest queue to add others.
  std::optional<SampleDigestState> extra;
  EXPECT_NE(states.TryRecv(&extra), SampleDigestStateChan::TryResult::kItem);
}

TEST_F(SamplerTest, EvictedQueryIsAnnouncedAgain) {
  // Two slots: C pushes out A, so the last event finds A unknown and announces it again.
  auto dq = NewDigestQueue(500, 2, 0, api_, ticks_).value();
  Run({Ev(0xA), Ev(0xB), Ev(0xC), Ev(0xA)}, dq.get());
  dq->Close();
  EXPECT_EQ(Count(states_)[DigestSent], 4);
  // A multiset, because the point is that 0xA is sent twice.
  std::multiset<uint64_t> ids;
  for (const auto& b : api_->Taken())
    for (const auto& q : b) ids.insert(q.Id);
  EXPECT_EQ(ids, (std::multiset<uint64_t>{0xA, 0xA, 0xB, 0xC}));
}

TEST_F(SamplerTest, FullDigestQueueDiscards) {
  // One place and no ticks: 1 fills the queue for the whole run. 2 is discarded and not
  // remembered, so its second event is discarded as well instead of being known.
  auto dq = NewDigestQueue(1, 20000, 0, api_, ticks_).value();
  Run({Ev(1), Ev(2), Ev(2)}, dq.get(), false);
  auto c = Count(states_);
  EXPECT_EQ(c[DigestSent], 1);
  EXPECT_EQ(c[DigestDiscarded], 2);
}

TEST_F(SamplerTest, TruncationByImportance) {
  testutil::LogCapture logs(log::DEBUG);
  // The three texts straddle two limits. A plain text of 5000 is cut to 4096, an important one of
  // 5000 stays whole, and an important one of 20000 is cut to 16384. The duration of two seconds
  // makes a query important.
  TestEvent plain = Ev(0x11, std::string(5000, 'a'));
  TestEvent important = Ev(0x12, std::string(5000, 'b'));
  important.duration = std::chrono::seconds(2);
  TestEvent huge = Ev(0x13, std::string(20000, 'c'));
  huge.duration = std::chrono::seconds(2);
  Run({plain, important, huge}, nullptr);
  auto s = Samples();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Text, std::string(4096, 'a'));
  EXPECT_TRUE(s[0].Truncated);
  EXPECT_EQ(s[1].Text, important.text);
  EXPECT_FALSE(s[1].Truncated);
  EXPECT_EQ(s[2].Text.size(), 16384u);
  EXPECT_TRUE(s[2].Truncated);
  EXPECT_TRUE(
      logs.Has("Sample text for query 0000000000000011/query is too long, truncating sample."));
  EXPECT_TRUE(logs.Has(
      "Sample text for important query 0000000000000013/query is too long, truncating sample."));
  EXPECT_TRUE(
      logs.Has("capturing sample for 0000000000000012/query db=\"\" len=5000 warn=false "
               "error=false tags=0"));
  auto c = Count(states_);
  EXPECT_EQ(c[SampleSent], 3);
  // Counted on top of SampleSent, so the two slow queries appear in both counts.
  EXPECT_EQ(c[SampleImportant], 2);
}

TEST_F(SamplerTest, SampleRecord) {
  TestEvent e = Ev(0x21, "GET user:1");
  e.user = "alice";
  e.error = "ERR wrong";
  e.warnings = 3;
  e.duration = std::chrono::microseconds(1500);
  // The seven nanoseconds check that the sample keeps whole seconds: its time is 1,700,000,005.
  e.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(kT + seconds(5)) +
                std::chrono::nanoseconds(7);
  Run({e}, nullptr);
  auto s = Samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Query, 0x21u);
  EXPECT_EQ(s[0].User, "alice");
  EXPECT_EQ(s[0].Origin, "10.1.2.3:5000");
  EXPECT_EQ(s[0].Host, 42u);
  EXPECT_EQ(s[0].Ts, 1'700'000'005u);
  // 1500 microseconds, given in seconds.
  EXPECT_DOUBLE_EQ(s[0].Latency, 0.0015);
  EXPECT_EQ(s[0].SampleError, "ERR wrong");
  EXPECT_EQ(s[0].SampleWarnings, 3u);
  EXPECT_EQ(s[0].Text, "GET user:1");
  EXPECT_FALSE(s[0].Truncated);
  EXPECT_FALSE(s[0].Plan.has_value());
  EXPECT_TRUE(s[0].Internal.empty());
  // An error makes it important.
  auto c = Count(states_);
  EXPECT_EQ(c[SampleImportant], 1);
  EXPECT_EQ(c[SampleSent], 1);
}

TEST_F(SamplerTest, FullSampleQueueAndOtherOutcomes) {
  testutil::LogCapture logs(log::DEBUG);
  // One place, and nobody reads during the run: 0x32 takes it and 0x33 fails to send.
  samples_ = std::make_unique<api::QuerySampleChan>(1);
  TestEvent blacklisted = Ev(0x30);
  blacklisted.blacklisted = true;
  TestEvent prepare = Ev(0x31);
  prepare.action = "prepare";
  // An event with identifier 0 and no digest adds to none of the three counts below.
  TestEvent zero = Ev(0);
  zero.digest = "";
  Run({Ev(0x32), Ev(0x33), blacklisted, prepare, zero}, nullptr);
  EXPECT_EQ(Samples().size(), 1u);
  auto c = Count(states_);
  EXPECT_EQ(c[SampleSent], 1);
  EXPECT_EQ(c[SampleFailedSend], 1);
  // The prepare is dropped by the chain; the blacklisted event is skipped.
  EXPECT_EQ(c[SampleDropped], 1);
  EXPECT_TRUE(logs.Has("unable to send sample for 0000000000000033/query"));
}

TEST_F(SamplerTest, DisabledSamplingStillAnnounces) {
  auto dq = NewDigestQueue(500, 20000, 0, api_, ticks_).value();
  Run({Ev(1), Ev(2, std::string(5000, 'x'))}, dq.get(), false);
  dq->Close();
  auto c = Count(states_);
  // Checked before indexing the map, which would add entries. One kind of state shows that
  // switching sampling off also silences the sample states.
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c[DigestSent], 2);
  size_t n = 0;
  // Summed over the batches, since how the two digests are split between them does not matter.
  for (const auto& b : api_->Taken()) n += b.size();
  EXPECT_EQ(n, 2u);
}

TEST_F(SamplerTest, DryRunQueuesNoDigestAndLogsNoRow) {
  std::string dir = testutil::MakeTempDir("twa-sampler");
  ASSERT_FALSE(OpenQueryLog(dir + "/queries.csv", 0));
  // Set before Run, which passes the options to the loop. Samples are still queued in a dry run;
  // digests and log rows are not.
  opts_.dryRun = true;
  auto dq = NewDigestQueue(500, 20000, 0, api_, ticks_).value();
  Run({Ev(1), Ev(2)}, dq.get());
  dq->Close();
  ASSERT_FALSE(CloseQueryLog());
  EXPECT_TRUE(api_->Taken().empty());
  auto c = Count(states_);
  EXPECT_EQ(c[DigestSent], 0);
  EXPECT_EQ(c[SampleSent], 2);
  std::ifstream f(dir + "/queries.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "");
  testutil::RemoveTree(dir);
}

// The chain in order, with the options that leave filters out.
TEST(FilterChain, OrderAndOmissions) {
  SamplerOptions o;
  auto none = NewStartupFilters(o);
  ASSERT_TRUE(none.has_value());
  auto chain = NewFilterChain(o, *none);
  ASSERT_TRUE(chain.has_value());
  // eligible, long-running, probability, error, limit, drop-unsampled, drop-own.
  ASSERT_EQ(chain->Len(), 7u);
  // The cast gives null when the filter at that place has another type, so these lines pin the
  // order as well as the set.
  EXPECT_NE(dynamic_cast<const EligibleFilter*>(chain->At(0)), nullptr);
  EXPECT_NE(dynamic_cast<const LongRunningFilter*>(chain->At(1)), nullptr);
  EXPECT_NE(dynamic_cast<const ProbabilityFilter*>(chain->At(2)), nullptr);
  EXPECT_NE(dynamic_cast<const ErrorFilter*>(chain->At(3)), nullptr);
  EXPECT_NE(dynamic_cast<const LimitFilter*>(chain->At(4)), nullptr);
  EXPECT_NE(dynamic_cast<const DropUnsampledFilter*>(chain->At(5)), nullptr);
  EXPECT_NE(dynamic_cast<const DropTarnwellQueriesFilter*>(chain->At(6)), nullptr);

  // Each case starts from default options, whose chain has seven filters. The first five each
  // leave one out; the last one's settings together add four.
  struct Case {
    std::function<void(SamplerOptions&)> set;
    size_t len;
  } cases[] = {
      {[](SamplerOptions& x) { x.sampleRateLimit = 0; }, 6},
      {[](SamplerOptions& x) { x.sampleRateLimit = -3; }, 6},
      {[](SamplerOptions& x) { x.sampleMinFamilyTime = 0; }, 6},
      {[](SamplerOptions& x) { x.sampleInterval = 0.5; }, 6},
      {[](SamplerOptions& x) { x.maxSampleSlots = 0; }, 6},
      {[](SamplerOptions& x) {
         x.queryAuditPattern = "^SET";
         x.enableAuditFirstFilter = true;
         x.debugQueries = "15";
         x.queryBlacklistPattern = "secret";
       },
       11},
  };
  for (auto& c : cases) {
    SamplerOptions x;
    c.set(x);
    auto f = NewStartupFilters(x);
    ASSERT_TRUE(f.has_value());
    auto ch = NewFilterChain(x, *f);
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->Len(), c.len);
  }
}

TEST(FilterChain, StartupErrors) {
  struct Case {
    std::function<void(SamplerOptions&)> set;
    std::string prefix;
  } cases[] = {
      {[](SamplerOptions& x) { x.queryAuditPattern = "("; }, "Invalid audit pattern: "},
      {[](SamplerOptions& x) { x.queryWhitelistPattern = "["; }, "Invalid whitelist pattern: "},
      {[](SamplerOptions& x) { x.queryBlacklistPattern = "a)"; }, "Invalid blacklist pattern: "},
      {[](SamplerOptions& x) { x.maxSampleSlots = 1'048'589; },
       "max-sample-slots 1048589: NewSketch unsupported size"},
      {[](SamplerOptions& x) {
         x.sampleInterval = 0;
         x.enableAuditFirstFilter = true;
         // A negative number of slots is an error, whereas the 0 used in the chain test is
         // accepted and just leaves a filter out.
         x.maxSampleSlots = -1;
       },
       "max-sample-slots -1: NewSketch unsupported size"},
  };
  for (auto& c : cases) {
    SamplerOptions x;
    c.set(x);
    auto f = NewStartupFilters(x);
    ASSERT_FALSE(f.has_value()) << c.prefix;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // What follows it is left open, as the pattern errors go on with their own detail.
    EXPECT_EQ(f.error().Message().rfind(c.prefix, 0), 0u) << f.error().Message();
  }
  // The largest sketch is fine.
  SamplerOptions big;
  big.maxSampleSlots = 1'048'588;
  EXPECT_TRUE(NewStartupFilters(big).has_value());
}

}  // namespace
}  // namespace twa::queryagent
