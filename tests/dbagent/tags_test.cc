/*
 * Turns tag lists into stored sets and metric switches, and runs ProcessTags on its own thread to
 * see how it ends. One test passes a denylist through ApplyTagDenylist into MetricsOptions and
 * then Families, so the list's effect shows in the emitted points. The stored lists are reached
 * through free functions and outlive a single test, so a test that reads them must set both first.
 */
#include "dbagent/tags.h"

#include <gtest/gtest.h>

#include <thread>

#include "dbagent/metrics.h"
#include "dbagent/test_event.h"
#include "testutil/log_capture.h"

namespace twa::dbagent {
namespace {

TEST(Tags, SetsKeepNonEmptyNames) {
  // A repeated name collapses into one set entry, and an empty name is dropped.
  SetDenylistedTags({"uuid", "", "db", "uuid"});
  SetAllowlistedTags({});
  EXPECT_EQ(DenylistedTags(), (std::set<std::string>{"db", "uuid"}));
  EXPECT_TRUE(AllowlistedTags().empty());
  SetAllowlistedTags({"app", ""});
  SetDenylistedTags({"uuid"});
  EXPECT_EQ(AllowlistedTags(), (std::set<std::string>{"app"}));
  EXPECT_EQ(DenylistedTags(), (std::set<std::string>{"uuid"}));
}

TEST(Tags, DenylistSwitches) {
  struct Case {
    std::vector<std::string> list;
    bool db, user, caller;
  } cases[] = {
      {{"uuid"}, false, false, false},
      {{"db"}, true, false, false},
      {{"uuid", "user"}, false, true, false},
      {{"origin"}, false, false, true},
      {{"db", "user", "origin"}, true, true, true},
      {{"Origin", " origin"}, false, false, false},
  };
  for (const auto& c : cases) {
    // A fresh struct per case is needed because a switch set by an earlier list would stay on.
    TagSwitches s;
    ApplyTagDenylist(c.list, &s);
    EXPECT_EQ(s.disableDbMetrics, c.db);
    EXPECT_EQ(s.disableUserMetrics, c.user);
    EXPECT_EQ(s.disableCallerMetrics, c.caller);
  }
  // Switches are only ever turned on.
  TagSwitches on{true, true, true};
  ApplyTagDenylist({}, &on);
  EXPECT_TRUE(on.disableDbMetrics && on.disableUserMetrics && on.disableCallerMetrics);
}

// "origin" in the deny list removes every host.callers. point.
TEST(Tags, DeniedOriginRemovesCallerFamilies) {
  TagSwitches s;
  ApplyTagDenylist({"uuid", "origin"}, &s);
  MetricsOptions opts;
  opts.disableCallerMetrics = s.disableCallerMetrics;
  Families f(opts);
  testing::TestEvent e;
  f.Add(e, std::chrono::steady_clock::now());
  auto sample = f.Emit(std::chrono::system_clock::now());
  ASSERT_TRUE(sample.has_value());
  // Without this check, a sample with no points would pass the loop below.
  ASSERT_TRUE(sample->Has("host.totals.queries.tput"));
  for (const auto& [name, p] : sample->Points)
    EXPECT_EQ(name.find("host.callers."), std::string::npos);
}

TEST(ProcessTags, IdleUntilTicksOrQueueEnd) {
  for (bool closeTicks : {true, false}) {
    QueryTagChan tags(4096);
    TickChan ticks(1);
    telemetry::SampleChan samples(10);
    std::thread th([&] { ProcessTags(tags, ticks, samples, 1'000'000); });
    ticks.Send(std::chrono::system_clock::now());
    tags.Send(QueryTag{7, {{"app", "x"}}});
    ticks.Send(std::chrono::system_clock::now());
    if (closeTicks) {
      ticks.Close();
    } else {
      tags.Close();
    }
    // Closing either channel must end the loop, or this join hangs. It also has to come before the
    // count is read.
    th.join();
    EXPECT_EQ(samples.Len(), 0u);
  }
}

TEST(ProcessTags, SizeNoSketchCanHave) {
  // The capture must exist before the thread starts, or the warning could be logged unseen.
  testutil::LogCapture logs(log::WARN);
  QueryTagChan tags(4096);
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  std::thread th([&] { ProcessTags(tags, ticks, samples, 2'000'000); });
  ticks.Send(std::chrono::system_clock::now());
  ticks.Close();
  th.join();
  EXPECT_TRUE(logs.Has("max-tag-slots 2000000: NewSketch unsupported size")) << logs.Text();
}

}  // namespace
}  // namespace twa::dbagent
