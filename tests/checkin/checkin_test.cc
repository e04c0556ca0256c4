#include "checkin/checkin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/fault.h"

namespace twa::checkin {
namespace {

// Each test uses names of its own: the registry is process-wide and keeps
// every entry.
std::string Unique(std::string_view base) {
  static std::atomic<int> n{0};
  return std::string(base) + "." + std::to_string(n++);
}

TEST(Update, EffectiveExitStatus) {
  struct Case {
    std::vector<std::string> before;  // updates made first
    std::string want;
  } cases[] = {
      {{}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"ExitedOK"}, "ExitedOK"},
      {{"Exited"}, "ExitedOK"},  // stored as ExitedOK first
      {{"Warn"}, "ExitedWarn"},
      {{"ExitedWarn"}, "ExitedWarn"},
      {{"Warn", "Exited"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"Error", "Exited"}, "Exited"},
      {{"Unfinished"}, "Exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.before));
    std::string name = Unique("update");
    for (const auto& b : c.before) Update(name, b, "");
    EXPECT_EQ(Update(name, "Exited", ""), c.want);
    EXPECT_EQ(Lookup(name)->Status, c.want);
  }
}

TEST(Update, StoresOtherStatusesUnchangedAndReplaces) {
  std::string name = Unique("replace");
  EXPECT_EQ(Update(name, "Warn", "disk slow"), "Warn");
  auto e = Lookup(name);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, name);
  EXPECT_EQ(e->Event, "disk slow");
  EXPECT_LE(e->Ts, telemetry::Now());
  EXPECT_GE(e->Ts.sec + 2, telemetry::Now().sec);
  Update(name, "OK", "");
  EXPECT_EQ(Lookup(name)->Status, "OK");
  EXPECT_EQ(Lookup(name)->Event, "");
  EXPECT_FALSE(Lookup(Unique("missing")));
  int found = 0;
  for (const auto& t : Snapshot()) found += t.Name == name;
  EXPECT_EQ(found, 1);
}

TEST(State, LifecyclesEndInTheirExitStatus) {
  struct Case {
    const char* what;
    void (*report)(State&);
    std::string want;
  } cases[] = {
      {"ok then exit", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"warn last", [](State& s) { s.Error("x"), s.Warn("w"); }, "ExitedWarn"},
      {"error last", [](State& s) { s.Ok(), s.Error("boom"); }, "Exited"},
      {"never reported", [](State&) {}, "ExitedOK"},
      {"cond ok false", [](State& s) { s.Warn("w"), s.CondOk(false); }, "ExitedWarn"},
      {"cond ok true", [](State& s) { s.Warn("w"), s.CondOk(true); }, "ExitedOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = StartWithTimeout(Unique("task"), Duration::zero());
    EXPECT_EQ(s->Get(), "Started");
    c.report(*s);
    s->Exit();
    EXPECT_TRUE(s->Exited());
    EXPECT_EQ(s->Get(), c.want);
  }
}

TEST(State, ReportAfterExitIsAFault) {
  std::string name = Unique("done");
  auto s = StartWithTimeout(name, Duration::zero());
  s->Exit();
  try {
    s->Ok();
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(std::string(f.what()), "checkin OK for exited " + name);
  }
  EXPECT_THROW(s->Exit(), Fault);
  EXPECT_EQ(s->Get(), "ExitedOK");
}

TEST(State, SubscribedCallbackGetsEffectiveStatuses) {
  auto s = StartWithTimeout(Unique("cb"), Duration::zero());
  std::vector<std::string> seen;
  s->Ok();  // before subscribing: not seen
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  s->Warn("slow");
  s->Unfinished("half");
  s->Ok();
  s->Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{"Warn", "Unfinished", "OK", "ExitedOK"}));
}

TEST(ExitGuard, NormalAndFaultingExits) {
  auto ok = StartWithTimeout(Unique("guard"), Duration::zero());
  {
    ExitGuard g(*ok);
    ok->Warn("w");
  }
  EXPECT_EQ(ok->Get(), "ExitedWarn");

  // A task that fails after reporting OK ends "Exited", and the failure goes on.
  auto bad = StartWithTimeout(Unique("guard"), Duration::zero());
  EXPECT_THROW(
      {
        ExitGuard g(*bad);
        bad->Ok();
        throw std::runtime_error("task fault");
      },
      std::runtime_error);
  EXPECT_EQ(bad->Get(), "Exited");
  EXPECT_TRUE(bad->Exited());

  // Already exited inside the body: the guard leaves it alone.
  auto early = StartWithTimeout(Unique("guard"), Duration::zero());
  {
    ExitGuard g(*early);
    early->Exit();
  }
  EXPECT_EQ(early->Get(), "ExitedOK");
}

TEST(State, ConcurrentReportersOnOneRegistry) {
  std::vector<std::shared_ptr<State>> states;
  for (int i = 0; i < 4; ++i) states.push_back(StartWithTimeout(Unique("par"), Duration::zero()));
  std::vector<std::thread> ts;
  for (auto& s : states) {
    ts.emplace_back([s] {
      for (int i = 0; i < 500; ++i) (i % 2 ? s->Ok() : s->Warn("w"));
      s->Exit();
    });
  }
  std::thread reader([] {
    for (int i = 0; i < 200; ++i) (void)Snapshot();
  });
  for (auto& t : ts) t.join();
  reader.join();
  for (auto& s : states) EXPECT_EQ(s->Get(), "ExitedOK");
}

}  // namespace
}  // namespace twa::checkin
