/*
 * Runs the aggregator send loops on a thread of their own and checks both what reaches a local UDP
 * or Unix listener and what the loops log. Most tests follow one path: open the listener, start a
 * loop through LoopThread, feed it samples, then decode the received bytes and match the counters
 * in the log lines. Report ticks, pacing ticks and the wall clock can be injected, so a test
 * decides when the loop acts. The ChooseAddress tests go one level higher, through
 * agent::SendToAggregator, which first picks a usable URI and then runs the matching loop. Helpers
 * that a loop uses are declared before its LoopThread, so that the thread is joined before they
 * are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aggregator/agent.h"
#include "aggregator/client.h"
#include "aggregator/send.h"
#include "base/fault.h"
#include "checkin/checkin.h"
#include "log_capture.h"
#include "wire.h"

namespace twa::aggregator {
namespace {

using telemetry::Sample;
using telemetry::SampleChan;
using telemetry::Ts;
using testing::ByName;
using testing::DecodeBinary;
using testing::DecodeBinaryStream;
using testing::DecodeText;
using testing::LogCapture;
using testing::TempDir;
using testing::UdpListener;
using testing::UnixListener;

const log::Logger kLogger;

// Builds n points named prefix.0, prefix.1 and so on, each with its index as value. A nameLen pads
// shorter names with "x" and never cuts longer ones: prefix "big" with length 100 gives "big.5"
// followed by 95 "x". Padded names stay distinct, since "big.5x..." and "big.50x..." differ right
// after the 5.
Sample MakeSample(int n, uint64_t host, uint32_t ts, const std::string& prefix,
                  size_t nameLen = 0) {
  Sample s;
  s.Host = host;
  s.Timestamp = Ts(ts);
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + "." + std::to_string(i);
    if (name.size() < nameLen) name.resize(nameLen, 'x');
    s.Put(name, i, telemetry::kTypeTotal);
  }
  return s;
}

// Gives the part before the first dot, which tells the sample a point came from; a name without a
// dot comes back whole.
std::string Prefix(const std::string& name) { return name.substr(0, name.find('.')); }

// Runs a loop on its own thread; joins at the end of the test.
struct LoopThread {
  // The capacity lets a test queue its samples without waiting for the loop to take them.
  SampleChan samples{400};
  Signal done;
  std::thread th;
  template <class F>
  void Start(F f) {
    // The callable is copied into the thread, but whatever it captured by reference still lives in
    // the test body and must outlast the join.
    th = std::thread([this, f] { f(samples, &done); });
  }
  void CloseAndWait() {
    // Closing the channel is what ends the loop. The wait on done checks that the loop signals its
    // exit within 10 seconds; the join after it has no time limit.
    samples.Close();
    bool timedOut = false;
    done.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &timedOut);
    EXPECT_FALSE(timedOut);
    th.join();
  }
  // Covers tests that return early on a failed ASSERT, since destroying a joinable std::thread
  // terminates the process. After an explicit CloseAndWait the thread is no longer joinable and
  // nothing happens here.
  ~LoopThread() {
    if (th.joinable()) CloseAndWait();
  }
};

TEST(TextLoop, SendsEverySampleAndLogsItsExit) {
  LogCapture logs;
  UdpListener l;
  LoopThread t;
  t.Start([&](SampleChan& s, Signal* d) {
    SendToAggregator(s, d, l.Addr(), "tw-redis-query", &kLogger);
  });
  t.samples.Send(MakeSample(3, 5, 1700000000, "a"));
  t.samples.Send(Sample{});  // empty: nothing sent
  t.samples.Send(MakeSample(2, 0, 1700000001, "b"));
  t.CloseAndWait();

  // Draining only after the loop has ended means that every datagram has been written by now.
  auto grams = l.Drain();
  ASSERT_EQ(grams.size(), 2u);
  int64_t bytes = 0;
  std::vector<testing::Point> all;
  for (const auto& g : grams) {
    bytes += static_cast<int64_t>(g.size());
    ASSERT_EQ(g.back(), '\n');
    // The final newline is checked and then cut off before decoding.
    auto pts = DecodeText(g.substr(0, g.size() - 1));
    ASSERT_TRUE(pts);
    all.insert(all.end(), pts->begin(), pts->end());
  }
  auto m = ByName(*DecodeText(grams[0].substr(0, grams[0].size() - 1)));
  EXPECT_EQ(m["a.2"].host, 5u);
  // The loop adds one point of its own to each datagram, with the agent's dashes turned into
  // underscores. Its value counts the sample's points without itself: 3 here.
  EXPECT_EQ(m["agents.tw_redis_query.metrics_sent.count"].value, 3);
  // 3 + 2 sample points plus one own point for each of the two datagrams make 7, the same number
  // the exit line gives as cntMetrics.
  EXPECT_EQ(all.size(), 7u);
  std::string want = Format(
      "SendToAggregator(%s) (exiting): cntMetrics=7  cntBytes=%d  cntWrites=2  cntWriteErrors=0 "
      "(last error: <nil>)",
      l.Addr(), bytes);
  EXPECT_GE(logs.WaitFor(want), 0);
  EXPECT_TRUE(t.done.Closed());
}

TEST(TextLoop, ReportTicksLogAndResetTheCounters) {
  LogCapture logs;
  UdpListener l;
  Chan<Unit> report(1);
  LoopThread t;
  t.Start([&](SampleChan& s, Signal* d) {
    LoopOptions o;
    o.reportTicks = &report;
    // With an empty agent name the loop adds no point of its own, so the counts below are those of
    // the sample alone.
    SendToAggregator(s, d, l.Addr(), "", &kLogger, o);
  });
  t.samples.Send(MakeSample(2, 0, 1, "a"));
  report.Send(Unit{});
  // The datagram is received first because its size is the cntBytes expected in the report.
  auto g = l.Recv();
  ASSERT_TRUE(g);
  std::string prefix = "SendToAggregator(" + l.Addr() + "): ";
  int i = logs.WaitFor(prefix + Format("cntMetrics=2  cntBytes=%d  cntWrites=1  cntWriteErrors=0 "
                                       "(last error: <nil>)",
                                       g->size()));
  ASSERT_GE(i, 0);
  // The second report must show zeros, as nothing was sent since the first. The search starts
  // after line i so that only a later report can match.
  report.Send(Unit{});
  EXPECT_GE(logs.WaitFor(prefix + "cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
                                  "(last error: <nil>)",
                         static_cast<size_t>(i) + 1),
            0);
}

TEST(TextLoop, NeedsAPacketClient) {
  TempDir dir;
  SampleChan samples(1);
  try {
    // Called on the test's own thread, so that the Fault can be caught here. Nothing listens on
    // the path: the kind of address alone is enough for the refusal.
    SendToAggregator(samples, nullptr, dir.Path() + "/s.sock", "x", nullptr);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "plain over unix socket not yet supported");
  }
}

TEST(TextLoop, RecordingClient) {
  SampleChan samples(4);
  Signal done;
  samples.Send(MakeSample(1, 3, 1, "r"));
  // Closed before the call, so the loop takes the one buffered sample, sees the end and returns
  // without a second thread.
  samples.Close();
  SendToAggregator(samples, &done, "STA_test_dummy", "", nullptr);
  // A line reads host, name, value, type. The host is left out when it is 0, as the "t.0 0 d"
  // lines further down show.
  EXPECT_EQ(DummyRecord(), "3 r.0 0 d\n");
  EXPECT_TRUE(done.Closed());
}

// The packet variant with a set wall clock and hand-fed pacing ticks.
class PacketLoopTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSec = 1700000000;
  // Sets the loop's clock to ms milliseconds into second kSec; 40 gives 1700000000.040 s. Time
  // moves only through this call and may go backwards.
  void SetTime(int ms) {
    nowNs = (int64_t{kSec} * 1000 + ms) * 1000000;
  }
  void Start(const std::string& agent = "") {
    t.Start([this, agent](SampleChan& s, Signal* d) {
      LoopOptions o;
      o.clock = [this] {
        return std::chrono::system_clock::time_point(std::chrono::nanoseconds(nowNs.load()));
      };
      o.pacingTicks = &pacing;
      o.reportTicks = &report;
      SendGobsToAggregator(s, d, l.Addr(), agent, &kLogger, o);
    });
  }
  // Everything written before a marker sample of an earlier second, by
  // sample prefix in order of arrival. Checks each datagram on the way.
  std::vector<std::string> Settle() {
    // Second 1000 lies before kSec, so the loop does not hold the marker, and its arrival ends the
    // reading below without a time-out.
    t.samples.Send(MakeSample(1, 1, 1000, "marker"));
    std::vector<std::string> out;
    for (;;) {
      auto d = l.Recv();
      if (!d) {
        ADD_FAILURE() << "marker never came";
        return out;
      }
      EXPECT_LE(d->size(), 508u);
      auto pts = DecodeBinary(*d);
      EXPECT_TRUE(pts);
      if (!pts) return out;
      // A marker sample goes out at once, alone in its datagram.
      bool marker = false;
      for (const auto& p : *pts) marker |= Prefix(p.name) == "marker";
      if (marker) return out;
      for (const auto& p : *pts) {
        std::string pre = Prefix(p.name);
        ++points;
        // Repeated prefixes are merged, since a large sample spans several datagrams. The loop's
        // own "agents" points count towards points but are left out of the order.
        if (pre != "agents" && (out.empty() || out.back() != pre)) out.push_back(pre);
      }
    }
  }

  LogCapture logs;
  UdpListener l;
  // Atomic because the test thread writes it while the loop thread reads it through the clock.
  std::atomic<int64_t> nowNs{0};
  Chan<Unit> pacing{1};
  Chan<Unit> report{1};
  // Declared after the listener, clock and tick channels, so it is destroyed first and joins the
  // loop while they still exist.
  LoopThread t;
  int points = 0;
};

TEST_F(PacketLoopTest, HoldsTheCurrentSecondAndReleasesInSteps) {
  Start();
  SetTime(100);
  for (int i = 0; i < 5; ++i) t.samples.Send(MakeSample(5, 9, kSec, "s" + std::to_string(i)));
  t.samples.Send(MakeSample(2, 9, kSec - 1, "old"));  // an earlier second goes at once
  EXPECT_EQ(Settle(), std::vector<std::string>{"old"});

  SetTime(40);  // budget of the first tick: 6 points
  // Samples are released whole until the budget is reached: s0 brings 5 of 6 points, so s1 goes
  // too and the tick sends 10.
  pacing.Send(Unit{});
  EXPECT_EQ(Settle(), (std::vector<std::string>{"s0", "s1"}));
  SetTime(70);
  pacing.Send(Unit{});
  EXPECT_EQ(Settle(), std::vector<std::string>{"s2"});

  SetTime(800);  // past 725 ms: a new sample goes out after everything pending
  t.samples.Send(MakeSample(1, 9, kSec, "late"));
  EXPECT_EQ(Settle(), (std::vector<std::string>{"s3", "s4", "late"}));
}

TEST_F(PacketLoopTest, FinalTickAndCloseFlushEverything) {
  Start("tw-redis-query");
  SetTime(30);
  // 30 names of 40 bytes are 1200 bytes before any overhead, so each sample needs at least three
  // datagrams of 508 bytes.
  for (int i = 0; i < 4; ++i) t.samples.Send(MakeSample(30, 9, kSec, "s" + std::to_string(i), 40));
  EXPECT_TRUE(Settle().empty());  // all four held
  // s0 alone exceeds the budget but still goes out complete, since a sample is not split between
  // ticks.
  SetTime(45);                    // budget 6 points: one sample
  pacing.Send(Unit{});
  auto first = Settle();
  EXPECT_EQ(first, std::vector<std::string>{"s0"});
  // Just past 725 ms, where a tick releases everything pending whatever its size.
  SetTime(726);
  pacing.Send(Unit{});
  auto rest = Settle();
  EXPECT_EQ(rest, (std::vector<std::string>{"s1", "s2", "s3"}));
  // 4 samples of 30 points and their own points; markers are not counted here.
  EXPECT_EQ(points, 4 * 31);

  // Pending at close: written before the exit line.
  SetTime(300);
  // The clock is back below 725 ms, so these samples are held instead of being sent on arrival.
  for (int i = 0; i < 3; ++i) t.samples.Send(MakeSample(2, 9, kSec, "c" + std::to_string(i)));
  t.CloseAndWait();
  std::vector<std::string> closing;
  for (const auto& d : l.Drain()) {
    EXPECT_LE(d.size(), 508u);
    auto pts = DecodeBinary(d);
    ASSERT_TRUE(pts);
    for (const auto& p : *pts) {
      // The check includes the loop's own points, which therefore carry the timestamp and host of
      // their sample.
      EXPECT_EQ(p.ts, kSec);
      EXPECT_EQ(p.host, 9u);
      std::string pre = Prefix(p.name);
      if (pre != "agents" && (closing.empty() || closing.back() != pre)) closing.push_back(pre);
    }
  }
  EXPECT_EQ(closing, (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_GE(logs.WaitFor("sendGobsToAggregatorPacket(" + l.Addr() + ") (exiting): cntMetrics="), 0);
}

TEST_F(PacketLoopTest, EmptySampleSendsNothing) {
  Start("agent");
  // Past 725 ms a sample with points would go out at once, so silence here cannot be mistaken for
  // holding.
  SetTime(900);
  t.samples.Send(Sample{});
  t.samples.Send(Sample{.Host = 1, .Timestamp = Ts(kSec), .Points = {}});
  EXPECT_TRUE(Settle().empty());
}

TEST(StreamLoop, PacketsBackToBackOverAUnixSocket) {
  LogCapture logs;
  TempDir dir;
  UnixListener l(dir.Path() + "/aggr.sock");
  LoopThread t;
  t.Start([&](SampleChan& s, Signal* d) {
    SendGobsToAggregator(s, d, l.Path(), "tw-redis-query", &kLogger);
  });
  // 100 points of 100-byte names do not fit one 7735-byte packet.
  t.samples.Send(MakeSample(100, 77, 1700000000, "big", 100));
  // A sample without points yields neither a packet nor an own point: the total below is 100 + 1
  // and 3 + 1.
  t.samples.Send(MakeSample(0, 77, 1700000000, "none"));
  t.samples.Send(MakeSample(3, 78, 1700000001, "small"));
  const auto& data = l.ReadAtLeast(2 * 16 + 100 * 110 + 37 + 16 + 3 * 17 + 37);
  t.CloseAndWait();
  auto pts = DecodeBinaryStream(data);
  ASSERT_TRUE(pts);
  auto m = ByName(*pts);
  EXPECT_EQ(pts->size(), 101u + 4u);
  EXPECT_EQ(m["big.5" + std::string(95, 'x')].host, 77u);
  EXPECT_EQ(m["small.2"].host, 78u);
  EXPECT_EQ(m["small.2"].ts, 1700000001u);
  // Each packet within 7735 bytes.
  size_t off = 0, packets = 0;
  // The length at the start of a packet covers the whole packet, so adding it leads to the next
  // one. "big" takes two packets and "small" one.
  while (off < data.size()) {
    size_t len = testing::BE(data, off, 2);
    EXPECT_LE(len, 7735u);
    off += len;
    ++packets;
  }
  EXPECT_EQ(packets, 3u);
  EXPECT_GE(logs.WaitFor("sendGobsToAggregatorStream(" + l.Path() +
                         ") (exiting): cntMetrics=105  cntBytes=" + std::to_string(data.size()) +
                         "  cntWrites=3  cntWriteErrors=0 (last error: <nil>)"),
            0);
}

TEST(StreamLoop, FailedWriteShowsInOneReportOnly) {
  LogCapture logs;
  TempDir dir;
  std::string path = dir.Path() + "/nobody.sock";
  Chan<Unit> report(1);
  LoopThread t;
  t.Start([&](SampleChan& s, Signal* d) {
    LoopOptions o;
    o.reportTicks = &report;
    SendGobsToAggregator(s, d, path, "", &kLogger, o);
  });
  t.samples.Send(MakeSample(2, 1, 1, "a"));
  report.Send(Unit{});
  std::string prefix = "sendGobsToAggregatorStream(" + path + "): ";
  // A failed write still counts its points and bytes: a 16-byte header and two points of 13 bytes
  // (a 3-byte name and 10 more) make 42.
  int i = logs.WaitFor(prefix +
                       "cntMetrics=2  cntBytes=42  cntWrites=1  cntWriteErrors=1 (last error: "
                       "UnixClient.Write: cannot connect)");
  ASSERT_GE(i, 0);
  report.Send(Unit{});
  EXPECT_GE(logs.WaitFor(prefix + "cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
                                  "(last error: <nil>)",
                         static_cast<size_t>(i) + 1),
            0);
}

// Address choice.


TEST(ChooseAddress, RetriesTheFirstUntilTheAllowanceThenTakesTheNext) {
  LogCapture logs;
  UdpListener l;
  const std::string bad = "127.0.0.1:notaport";
  agent::ChoiceOptions o;
  o.allowance = std::chrono::milliseconds(1000);
  LoopThread t;
  // Taken before the thread starts, so the measured wait cannot come out shorter than the time the
  // loop spent on the first URI.
  auto start = std::chrono::steady_clock::now();
  t.Start([&](SampleChan& s, Signal* d) {
    agent::SendToAggregator({bad, l.Addr()}, Encoding::kText, "x", s, d, o);
  });
  int ign = logs.WaitFor("Ignoring aggregator URI " + bad + ": lookup " + bad + ": ");
  ASSERT_GE(ign, 0);
  auto waited = logs.TimeOf(ign) - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(1000 + 300 + 250));
  int use = logs.WaitFor("Using aggregator URI " + l.Addr());
  ASSERT_GT(use, ign);
  auto st = checkin::Lookup("aggregator.SendToAggregator");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "Started");

  t.samples.Send(MakeSample(1, 0, 1, "t"));
  // Nothing received would not compare equal to "", so this demands a datagram that really arrived
  // and is empty.
  EXPECT_EQ(l.Recv(), "");  // the probe: an empty datagram
  auto g = l.Recv();
  ASSERT_TRUE(g);
  // The order of the points within a datagram is not fixed, so both are accepted.
  EXPECT_TRUE(*g == "t.0 0 d\nagents.x.metrics_sent.count 1 c\n" ||
              *g == "agents.x.metrics_sent.count 1 c\nt.0 0 d\n")
      << *g;
  t.CloseAndWait();
  EXPECT_EQ(checkin::Lookup("aggregator.SendToAggregator")->Status, "ExitedOK");
}

TEST(ChooseAddress, OnceTheAllowanceIsUsedUpEachUriGetsOneAttempt) {
  LogCapture logs;
  TempDir dir;
  UnixListener good(dir.Path() + "/good.sock");
  const std::string bad1 = "127.0.0.1:notaport", bad2 = dir.Path() + "/nobody.sock";
  agent::ChoiceOptions o;
  o.allowance = std::chrono::milliseconds(600);
  LoopThread t;
  t.Start([&](SampleChan& s, Signal* d) {
    agent::SendToAggregator({bad1, bad2, good.Path()}, Encoding::kBinary, "x", s, d, o);
  });
  int i1 = logs.WaitFor("Ignoring aggregator URI " + bad1);
  int i2 = logs.WaitFor("Ignoring aggregator URI " + bad2 + ": UnixClient.Write: cannot connect");
  ASSERT_GE(i1, 0);
  ASSERT_GT(i2, i1);
  // The allowance is shared by the whole list. Were it to start anew for the second URI, the gap
  // would be near 600 ms and not below 250 ms.
  EXPECT_LT(logs.TimeOf(i2) - logs.TimeOf(i1), std::chrono::milliseconds(250));
  ASSERT_GE(logs.WaitFor("Using aggregator URI " + good.Path()), 0);
  t.samples.Send(MakeSample(2, 4, 9, "u"));
  // A 16-byte header, two points with 3-byte names at 13 bytes each, and the own point, whose
  // 27-byte name makes 37.
  const auto& data = good.ReadAtLeast(16 + 2 * 13 + 37);
  t.CloseAndWait();
  auto pts = DecodeBinaryStream(data);
  ASSERT_TRUE(pts);
  EXPECT_EQ(pts->size(), 3u);
}

TEST(ChooseAddress, LineFormsSkipAListeningUnixSocketAtOnce) {
  struct Case {
    Encoding encoding;
    std::string line;  // of the sample's one point
    std::string loop;  // the loop's log name
  } cases[] = {
      {Encoding::kText, "t.0 0 d", "SendToAggregator"},
      {Encoding::kStatsd, "t.0:0|g", "SendStatsdToAggregator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    LogCapture logs;
    TempDir dir;
    UnixListener sock(dir.Path() + "/aggr.sock");
    UdpListener l;
    agent::ChoiceOptions o;
    // Far longer than the 10 seconds WaitFor allows, so the test passes only if the socket is
    // given up without retries.
    o.allowance = std::chrono::seconds(60);
    LoopThread t;
    auto start = std::chrono::steady_clock::now();
    t.Start([&](SampleChan& s, Signal* d) {
      agent::SendToAggregator({sock.Path(), l.Addr()}, c.encoding, "", s, d, o);
    });
    int ign = logs.WaitFor("Ignoring aggregator URI " + sock.Path() +
                           ": plain over unix socket not yet supported");
    ASSERT_GE(ign, 0);
    EXPECT_LT(logs.TimeOf(ign) - start, std::chrono::milliseconds(250));
    ASSERT_GT(logs.WaitFor("Using aggregator URI " + l.Addr()), ign);
    t.samples.Send(MakeSample(1, 0, 1, "t"));
    EXPECT_EQ(l.Recv(), "");  // the probe
    EXPECT_EQ(l.Recv(), c.line + "\n");
    t.CloseAndWait();
    // The space after the 1 keeps counts such as 10 from matching; the probe is not counted as a
    // metric.
    EXPECT_GE(logs.WaitFor(c.loop + "(" + l.Addr() + ") (exiting): cntMetrics=1 "), 0);
  }
}

TEST(ChooseAddressDeathTest, NoUsableUriIsFatal) {
  // This style runs the death test in a freshly started copy of the binary, not just a fork, which
  // suits a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  agent::ChoiceOptions o;
  // Without an allowance no URI is retried, so the child process exits soon.
  o.allowance = std::chrono::milliseconds(0);
  EXPECT_EXIT(
      {
        SampleChan samples(1);
        agent::SendToAggregator({"127.0.0.1:notaport", "127.0.0.1"}, Encoding::kText, "x", samples,
                                nullptr, o);
      },
      ::testing::ExitedWithCode(1), "No valid aggregator URIs");
}

}  // namespace
}  // namespace twa::aggregator
