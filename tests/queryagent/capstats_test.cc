/*
 * Runs the sampling tasks on threads of their own and checks the telemetry they send. Input
 * reaches a task through a channel or a set of callbacks, a tick makes it report, and the finished
 * sample comes back on a third channel, where Recv waits for it. Where a figure depends on queued
 * input, the test sends it, waits for the queue to empty and only then ticks, or the input could
 * fall into a later report. A thread can be joined only after something has ended its task,
 * usually the closing of one of its input channels.
 */
#include "queryagent/capstats.h"
#include "redis/losses.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <thread>

#include "queryagent/log_capture.h"

namespace twa::queryagent {
namespace {

using std::chrono::seconds;
using Tick = std::chrono::system_clock::time_point;
const Tick kT = Tick(seconds(1'700'000'000));

// Flattens a sample to name -> (value, type character), so a whole report can be compared with one
// map. Points that shared a name would collapse into the last one, so such a comparison can't
// reveal a duplicate name.
std::map<std::string, std::pair<double, char>> Points(const telemetry::Sample& s) {
  std::map<std::string, std::pair<double, char>> m;
  for (const auto& [k, p] : s.Points) m[p.Name] = {p.Value, static_cast<char>(p.Type)};
  return m;
}

// A task on its own thread; the test waits until an input queue is drained
// before ticking, so the task has handled what it took.
template <class T>
void Drained(Chan<T>& c) {
  while (c.Len() > 0) std::this_thread::yield();
}

TEST(SampleSnifferEvents, TotalsSinceStart) {
  Chan<sniffer::ConnectionState> events(64);
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  std::thread th([&] { SampleSnifferEvents(events, ticks, samples, 17, false); });
  // The two 1s count as opens with SYN, the 2 as an open without and the 4 as a close by FIN, so
  // tracked is 3 - 1 = 2. The 0 and the 10 add to no figure.
  for (int v : {1, 1, 2, 4, 0, 10}) events.Send(static_cast<sniffer::ConnectionState>(v));
  Drained(events);
  const std::string p = "agents.tw_redis_query.connections";
  std::map<std::string, std::pair<double, char>> want = {
      {p + ".open.syn.tput", {2, 'd'}},      {p + ".open.nosyn.tput", {1, 'd'}},
      {p + ".open.hint.tput", {0, 'd'}},     {p + ".close.fin.tput", {1, 'd'}},
      {p + ".close.rst.tput", {0, 'd'}},     {p + ".close.lru.tput", {0, 'd'}},
      {p + ".close.hint.tput", {0, 'd'}},    {p + ".close.decoder.tput", {0, 'd'}},
      {p + ".encrypted.tput", {0, 'd'}},     {p + ".tracked.count", {2, 'g'}},
  };
  // Every loss figure beside them, as the process counts it.
  for (const redis::Loss& l : redis::Losses()) {
    // The loss counters belong to the process and may already be above zero, so the expectation
    // takes their present values instead of assuming 0.
    want["agents.tw_redis_query.loss." + std::string(l.metric)] = {static_cast<double>(l.value),
                                                                   'd'};
  }
  for (int i = 0; i < 2; ++i) {  // no further events: the same values again
    ticks.Send(kT + seconds(i));
    auto s = samples.Recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 17u);
    EXPECT_EQ(s->Timestamp, telemetry::TsOf(kT + seconds(i)));
    EXPECT_EQ(Points(*s), want);
  }
  // More closes than opens give a negative level.
  for (int v : {5, 5, 6, 9}) events.Send(static_cast<sniffer::ConnectionState>(v));
  // Three of these four events are closes and one counts as encrypted, so the level goes from 2 to
  // 2 - 3 = -1. It is not clamped at zero.
  Drained(events);
  ticks.Send(kT + seconds(2));
  auto s = Points(*samples.Recv());
  EXPECT_EQ(s[p + ".tracked.count"].first, -1);
  EXPECT_EQ(s[p + ".encrypted.tput"].first, 1);
  // Here the end of the events stops the task while ticks is still open; a later test ends it
  // through ticks instead.
  events.Close();
  th.join();
}

// The losses' summary is one INFO line, every ten minutes of ticks.
TEST(SampleSnifferEvents, LogsTheLossesEveryTenMinutes) {
  Chan<sniffer::ConnectionState> events(64);
  TickChan ticks(1);
  telemetry::SampleChan samples(1);
  testing::LogCapture logs;
  std::thread th([&] { SampleSnifferEvents(events, ticks, samples, 0, true); });
  // With an interval of N ticks, 2N - 1 ticks reach the first multiple of N and stop one short of
  // the second. The single line expected below therefore also shows that nothing is logged on the
  // first tick.
  for (int i = 0; i < 2 * redis::kLossSummaryTicks - 1; ++i) ticks.Send(kT + seconds(i));
  Drained(ticks);
  ticks.Close();
  th.join();
  const std::string line = redis::LossSummary(redis::Losses());
  EXPECT_EQ(line.rfind("Losses since start: kernel drops ", 0), 0u) << line;
  for (const char* w : {", interface drops ", ", holes ", ", hole bytes ", ", bytes given up "}) {
    EXPECT_NE(line.find(w), std::string::npos) << w;
  }
  EXPECT_EQ(logs.Count("[INFO] pid[" + std::to_string(getpid()) + "] Losses since start: "), 1);
}

TEST(SampleSnifferEvents, EndsWhenTicksEndAndSendsNothingInDryRun) {
  Chan<sniffer::ConnectionState> events(64);
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  std::thread th([&] { SampleSnifferEvents(events, ticks, samples, 0, true); });
  events.Send(sniffer::ConnOpenSyn);
  ticks.Send(kT);
  Drained(ticks);
  ticks.Close();
  th.join();
  // The thread has been joined, so the length is final. The channel had room for ten samples, so
  // one sent by mistake would show up here instead of blocking the task.
  EXPECT_EQ(samples.Len(), 0u);
}

TEST(SampleSynResponseEvents, PerPeriod) {
  Chan<Duration> lat(64);
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  std::thread th([&] { SampleSynResponseEvents(lat, ticks, samples, 3, false); });
  lat.Send(std::chrono::milliseconds(2));
  // A latency below zero still counts as a connection and adds 1 us to the time. The report is the
  // sum, 2000 + 1 = 2001, not the mean.
  lat.Send(Duration(-5));
  Drained(lat);
  ticks.Send(kT);
  auto s = Points(*samples.Recv());
  EXPECT_EQ(s["host.connections.tput"], std::make_pair(2.0, 'g'));
  EXPECT_EQ(s["host.connections.time_us"], std::make_pair(2001.0, 'g'));
  lat.Send(Duration(1500));
  Drained(lat);
  // Both figures start again with each period: only the 1500 ns latency is left, giving a count of
  // 1 and 1.5 us.
  ticks.Send(kT + seconds(1));
  s = Points(*samples.Recv());
  EXPECT_EQ(s["host.connections.tput"].first, 1);
  EXPECT_EQ(s["host.connections.time_us"].first, 1.5);
  lat.Close();
  th.join();
}

TEST(SamplePacketStats, PointsAndHostTotals) {
  pcap::Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.IfDropped = 2;
  st.ConnTracked = 4;
  st.DecodeErr = {{"short", 3}};
  // The callback reads this variable by reference, so the test can switch it between two ticks. It
  // must be set before the tick that is meant to see it.
  bool alive = false;
  PacketStatsSources src{[&] { return std::expected<pcap::Stat, Error>(st); },
                         [] { return std::make_pair(uint64_t{1000}, uint64_t{5000}); },
                         [&] { return alive; }};
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  std::thread th([&] {
    SamplePacketStats("\\Device\\NPF_{A-B}", src, ticks, samples, 9, true, false, 4);
  });
  const std::string p = "agents.all.libpcap." +
                        telemetry::ScrubMetricNameComponent("\\Device\\NPF_{A-B}");
  ticks.Send(kT);
  auto s = samples.Recv();
  ASSERT_TRUE(s.has_value());
  std::map<std::string, std::pair<double, char>> want = {
      {p + ".packets_received.tput", {10, 'd'}},   {p + ".packets_captured.tput", {9, 'd'}},
      {p + ".packets_dropped.tput", {1, 'd'}},     {p + ".packets_ifdropped.tput", {2, 'd'}},
      {p + ".packets_decerr_short.tput", {3, 'd'}}, {p + ".connections_tracked.count", {4, 'g'}},
  };
  // The process-wide memory budget and workers come with the host totals.
  auto got = Points(*s);
  for (const char* name :
       {"agents.all.membudget.bytes", "agents.all.membudget.limit",
        "agents.all.membudget.giveups.tput", "agents.all.membudget.given_up_bytes.tput",
        "agents.all.membudget.commands_given_up.tput", "agents.all.workers.count",
        "agents.all.workers.refused.tput"}) {
    // erase returns 1 only if the point was there. This checks that the name is present without
    // fixing its value, and removes it so that the rest can be compared exactly with want.
    EXPECT_EQ(got.erase(name), 1u) << name;
  }
  EXPECT_EQ(got, want);
  // Once query metrics are alive, the scaled byte totals join.
  alive = true;
  ticks.Send(kT + seconds(1));
  auto pts = Points(*samples.Recv());
  // The last argument of the task, 4, is the scale: 1000 * 4 = 4000 received and 5000 * 4 = 20000
  // sent.
  EXPECT_EQ(pts["host.status.bytes_received"], std::make_pair(4000.0, 'd'));
  EXPECT_EQ(pts["host.status.bytes_sent"], std::make_pair(20000.0, 'd'));
  ticks.Close();
  th.join();
}

TEST(SamplePacketStats, ErrorSkipsTickAndEndedSnifferStops) {
  testing::LogCapture logs(log::WARN);
  int calls = 0;
  PacketStatsSources src{[&]() -> std::expected<pcap::Stat, Error> {
                           // Only the first call fails. An ordinary error costs that tick its
                           // sample and logs one warning, but the task goes on to serve the next
                           // tick.
                           if (++calls == 1) return std::unexpected(Error("stats failed"));
                           return pcap::Stat{};
                         },
                         [] { return std::make_pair(uint64_t{0}, uint64_t{0}); },
                         [] { return false; }};
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  std::thread th([&] { SamplePacketStats("lo", src, ticks, samples, 0, false, false, 1); });
  ticks.Send(kT);
  ticks.Send(kT + seconds(1));  // accepted once the first tick was handled
  ASSERT_TRUE(samples.Recv().has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logs.Count("PacketStats: stats failed"), 1);
  ticks.Close();
  th.join();
  EXPECT_EQ(samples.Len(), 0u);
}

TEST(SamplePacketStats, RealSnifferThatEndedStopsTheTask) {
  // A sniffer that is not running answers "EOF", as after its capture ended.
  auto sn = sniffer::TcpConnectionSniffer::New("lo", nullptr, {}, [] { return nullptr; });
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  std::thread th([&] { SamplePacketStats("lo", *sn, ticks, samples, 0, true, false, 1); });
  ticks.Send(kT);
  th.join();  // ends without ticks being closed
  EXPECT_EQ(samples.Len(), 0u);
}

TEST(SampleLoginFailureEvents, CountsPerPeriodAndClosesDone) {
  auto ch = std::make_shared<LoginEventChan>(64);
  // The task isn't handed this channel; it finds it through the process-wide setting, which must
  // therefore be in place before the thread starts.
  SetLoginEvents(ch);
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  Signal done;
  std::thread th([&] { SampleLoginFailureEvents(ticks, samples, 5, false, &done); });
  // The 0 counts as blocked, the two 1s as failures, and 7, which matches neither, as other.
  for (int v : {0, 1, 1, 7}) ch->Send(static_cast<LoginEvent>(v));
  Drained(*ch);
  ticks.Send(kT);
  auto s = Points(*samples.Recv());
  EXPECT_EQ(s["host.auth.blocked.tput"], std::make_pair(1.0, 'g'));
  EXPECT_EQ(s["host.auth.failure.tput"], std::make_pair(2.0, 'g'));
  EXPECT_EQ(s["host.auth.other.tput"], std::make_pair(1.0, 'g'));
  ticks.Send(kT + seconds(1));
  s = Points(*samples.Recv());
  EXPECT_EQ(s["host.auth.failure.tput"].first, 0);
  // Closing the event channel is what makes the task clear the process-wide setting and close
  // done. The next test shows that the end of the ticks does neither.
  ch->Close();
  th.join();
  EXPECT_EQ(LoginEvents(), nullptr);
  EXPECT_TRUE(done.Closed());
}

TEST(SampleLoginFailureEvents, TicksEndingLeavesDoneOpen) {
  auto ch = std::make_shared<LoginEventChan>(64);
  SetLoginEvents(ch);
  TickChan ticks(1);
  telemetry::SampleChan samples(10);
  Signal done;
  std::thread th([&] { SampleLoginFailureEvents(ticks, samples, 5, false, &done); });
  ticks.Close();
  th.join();
  EXPECT_FALSE(done.Closed());
  EXPECT_EQ(LoginEvents(), ch);
  // The task left the channel registered, so the test removes it itself; otherwise later tests in
  // this process would still find it.
  SetLoginEvents(nullptr);
}

}  // namespace
}  // namespace twa::queryagent
