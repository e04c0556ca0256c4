/*
 * Drives a registered feature through its reporting calls and checks what a snapshot, a log line
 * or a sent request then shows. A test takes a handle from Register, changes the state through it
 * and reads the result back by name with Find. Handle and snapshot meet in one registry that
 * outlives a single test, which is why the fixture resets it first. The schedule tests hand a
 * Sender made-up times, so fifteen-second intervals pass without waiting and each expected time
 * can be worked out exactly.
 */
#include "api/features.h"

#include "api/internal/features_internal.h"
#include "checkin/checkin.h"
#include "fixture.h"

namespace twa::features {
namespace {

using api::ApiTest;
using api::CaptureSink;

// Returns a copy, so a result does not follow later changes and Find must be called again after
// each one. An unknown name gives a default feature: a check for a named state then fails, but a
// check for an empty extra would still pass.
api::AgentFeature Find(std::string_view name) {
  for (auto& f : Snapshot())
    if (f.Name == name) return f;
  return {};
}

class FeaturesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Without this, features registered by an earlier test would stay in the snapshot, and
    // PublicationTiming could not expect exactly two.
    internal::ResetRegistry();
  }
};

TEST_F(FeaturesTest, StateRules) {
  auto f = Register("capture", "Captures traffic");
  EXPECT_TRUE(internal::Changed());
  EXPECT_EQ(Find("capture").State, "Uninitialized");
  EXPECT_EQ(Find("capture").Severity, "info");
  // The steps run in order on one feature, so each row also depends on the state the row before it
  // left. SeverityDefault takes its severity from the state: warn for TemporaryFailure, error for
  // Failed, info for Ok. The third row shows that a new severity alone is enough to store the new
  // extra, and the Ok row that Ok drops its extra.
  struct Step {
    ServiceState state;
    ServiceStateSeverity severity;
    const char* extra;
    const char* wantState;
    const char* wantSeverity;
    const char* wantExtra;
  } steps[] = {
      {TemporaryFailure, SeverityDefault, "first", "TemporaryFailure", "warn", "first"},
      // Same state and severity: the new extra is not stored.
      {TemporaryFailure, SeverityDefault, "second", "TemporaryFailure", "warn", "first"},
      {TemporaryFailure, SeverityError, "third", "TemporaryFailure", "error", "third"},
      {Failed, SeverityDefault, "x", "Failed", "error", "x"},
      {SetupRequired, SeverityDefault, "", "SetupRequired", "warn", ""},
      {Ok, SeverityDefault, "ignored", "Ok", "info", ""},
      {Cancelled, SeverityDefault, "", "Cancelled", "info", ""},
      {Disabled, SeverityWarn, "d", "Disabled", "warn", "d"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.wantState);
    f->SetStateExtra(s.state, s.severity, s.extra);
    auto got = Find("capture");
    EXPECT_EQ(got.State, s.wantState);
    EXPECT_EQ(got.Severity, s.wantSeverity);
    EXPECT_EQ(got.StateExtra, s.wantExtra);
  }
}

TEST_F(FeaturesTest, OkOverride) {
  auto f = Register("digests", "d");
  // Changes what a later Ok report turns into. The default severity follows the substituted state,
  // hence warn and not info.
  f->OverrideOkState(SetupRequired, SeverityDefault, "needs setup");
  f->SetState(Ok);
  EXPECT_EQ(Find("digests").State, "SetupRequired");
  EXPECT_EQ(Find("digests").Severity, "warn");
  EXPECT_EQ(Find("digests").StateExtra, "needs setup");
  // Uninitialized as the substitute removes the override, so the next Ok is stored as Ok again.
  f->OverrideOkState(Uninitialized, SeverityDefault, "");
  f->SetState(Ok);
  EXPECT_EQ(Find("digests").State, "Ok");
}

TEST_F(FeaturesTest, ConditionalSetsAndAttributes) {
  auto f = Register("x", "x");
  // The first argument is the state the feature must be in. It is still Uninitialized, not Ok, so
  // Failed is not stored; the SetStateIfNot call below passes for the same reason.
  f->SetStateIf(Ok, Failed, SeverityDefault, "");
  EXPECT_EQ(Find("x").State, "Uninitialized");
  f->SetStateIfNot(Ok, Initializing, SeverityDefault, "");
  EXPECT_EQ(Find("x").State, "Initializing");
  f->SetAttribute("k", "v");
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the map
  // type.
  EXPECT_EQ(Find("x").Attributes, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(FeaturesDeathTest, InvalidStateIsFatal) {
  // This style runs the binary again for each death check instead of only forking, which matters
  // when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto f = Register("bad", "b");
  EXPECT_EXIT(f->SetState(static_cast<ServiceState>(1)), ::testing::ExitedWithCode(1), "invalid state");
  EXPECT_EXIT(f->SetState(static_cast<ServiceState>(10)), ::testing::ExitedWithCode(1), "invalid state");
  // Ok is a valid state, so here it is the severity that ends the process, with the same message.
  EXPECT_EXIT(f->SetStateExtra(Ok, static_cast<ServiceStateSeverity>(4), ""), ::testing::ExitedWithCode(1),
              "invalid state");
}

TEST_F(FeaturesTest, MirrorCheckin) {
  auto f = Register("mirror", "m");
  // The Ok row between Warn and Error moves the feature away from TemporaryFailure, so the Error
  // row cannot pass on a state left over from Warn.
  struct Case {
    void (*report)(checkin::State&);
    const char* want;
  } cases[] = {
      {[](checkin::State& s) { s.Ok(); }, "Ok"},
      {[](checkin::State& s) { s.Warn("w"); }, "TemporaryFailure"},
      {[](checkin::State& s) { s.Ok(); }, "Ok"},
      {[](checkin::State& s) { s.Error("e"); }, "TemporaryFailure"},
      {[](checkin::State& s) { s.Exit(); }, "Failed"},
  };
  auto st = checkin::StartWithTimeout("mirror-task", Duration(0));
  f->MirrorCheckin(*st);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    c.report(*st);
    EXPECT_EQ(Find("mirror").State, c.want);
  }
  // What Exit becomes depends on the report before it: Cancelled after Ok, Failed after Warn.
  struct ExitCase {
    void (*last)(checkin::State&);
    const char* want;
  } exits[] = {
      {[](checkin::State& s) { s.Ok(); }, "Cancelled"},
      {[](checkin::State& s) { s.Warn("w"); }, "Failed"},
  };
  for (const auto& c : exits) {
    SCOPED_TRACE(c.want);
    auto s2 = checkin::StartWithTimeout("mirror-exit-" + std::string(c.want), Duration(0));
    f->MirrorCheckin(*s2);
    c.last(*s2);
    s2->Exit();
    EXPECT_EQ(Find("mirror").State, c.want);
  }
  CaptureSink sink;
  auto s3 = checkin::StartWithTimeout("mirror-odd", Duration(0));
  f->MirrorCheckin(*s3);
  s3->Unfinished("u");
  EXPECT_NE(sink.Text().find("MirrorCheckin: unknown checkin state Unfinished"), std::string::npos) << sink.Text();
}

TEST_F(FeaturesTest, PublicationTiming) {
  auto capture = Register("capture", "Captures traffic");
  auto digests = Register("digests", "Digests");
  const uint32_t s = 1700000000;
  Sender sender("ag", 5, client_.get(), telemetry::Ts(s));
  auto tick = [&](uint32_t t) { sender.OnTick(telemetry::Ts(t)); };
  CaptureSink sink;

  // Ticks s+1 to s+14 fall before the first due time and must send nothing.
  for (uint32_t t = s + 1; t < s + 15; ++t) tick(t);
  EXPECT_TRUE(Requests().empty());
  tick(s + 15);  // the first publication, 15 s after start
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/5/agents/ag/features");
  EXPECT_EQ(reqs[0]["json"].size(), 2u);
  EXPECT_EQ(sender.Next().sec, s + 30);
  EXPECT_NE(sink.Text().find("features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"capture\""),
            std::string::npos)
      << sink.Text();

  tick(s + 30);  // nothing changed: a quiet period begins
  // The due time stays at s+30 instead of moving to s+45, so a later change need not wait out a
  // full interval.
  EXPECT_EQ(sender.Next().sec, s + 30);
  capture->SetState(Ok);
  tick(s + 31);  // the change is noticed and given 3 s to settle
  EXPECT_EQ(sender.Next().sec, s + 34);
  digests->SetStateExtra(Failed, SeverityDefault, "boom");  // a second change while pending
  // The second change does not restart the settling time: s+33 is still too early, and s+34 sends
  // both changes in one request.
  tick(s + 33);
  EXPECT_EQ(Requests().size(), 1u);
  tick(s + 34);
  reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["json"][0]["state"], "Ok");
  EXPECT_EQ(reqs[1]["json"][1]["state"], "Failed");
  EXPECT_EQ(reqs[1]["json"][1]["extra"], "boom");
  EXPECT_EQ(sender.Next().sec, s + 49);

  // A failed publication is retried 37 s later, then the interval is 15 s again.
  api_->SetRoutes(R"({"*": {"status": 500}})");
  capture->SetState(TemporaryFailure);
  // The last send was at s+34, so s+49 is already due and this change goes out without the 3 s
  // wait.
  tick(s + 49);
  EXPECT_EQ(sender.Next().sec, s + 49 + 37);
  EXPECT_NE(sink.Text().find("features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"capture\""),
            std::string::npos);
  EXPECT_NE(sink.Text().find("SendLoop error: HTTP Status Code: 500"), std::string::npos);
  // The failed send leaves the change marked, so the tick at s+86 has something to send.
  EXPECT_TRUE(internal::Changed());
  api_->SetRoutes("{}");
  tick(s + 86);
  // Two successful sends, the failed one, which the fake API also logs, and the retry.
  EXPECT_EQ(Requests().size(), 4u);
  EXPECT_EQ(sender.Next().sec, s + 101);
}

TEST_F(FeaturesTest, RepeatedReportIsNoChange) {
  auto f = Register("capture", "c");
  f->SetState(Initializing);
  Sender sender("ag", 5, nullptr, telemetry::Ts(100));
  sender.OnTick(telemetry::Ts(115));  // publishes (no client: only the schedule moves)
  EXPECT_FALSE(internal::Changed());
  EXPECT_EQ(sender.Next().sec, 130u);
  // State and severity repeat, so the new extra is dropped and no change is marked. Otherwise the
  // tick at 130 would publish and move the next time to 145.
  f->SetStateExtra(Initializing, SeverityDefault, "other extra");
  EXPECT_FALSE(internal::Changed());
  EXPECT_EQ(Find("capture").StateExtra, "");
  sender.OnTick(telemetry::Ts(130));  // nothing changed: quiet
  EXPECT_EQ(sender.Next().sec, 130u);
}

}  // namespace
}  // namespace twa::features
