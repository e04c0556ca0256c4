/*
 * Sends samples through the text, StatsD and binary forms to a real UDP listener, decodes what
 * arrives, and compares it with the sample and with the sender's counters. A typical test builds a
 * sample, lets addOwnPoint append the agent's own count, sends it, and drains the listener until a
 * receive times out. Failed and short writes come from a scripted client instead, so that they
 * happen on demand. The pacer tests hand in the time of each event, so what is held or released
 * does not depend on the wall clock.
 */
#include "aggregator/internal/sender.h"
#include "aggregator/send.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "wire.h"

namespace twa::aggregator::internal {
namespace {

using telemetry::Sample;
using telemetry::Ts;
using testing::ByName;
using testing::DecodeBinary;
using testing::DecodeText;
using testing::UdpListener;

// Point i has the value i + 0.5, with even indexes as running totals and odd ones as gauges, so
// expected points can be worked out by hand: with nameLen 60, index 7 is "p.7" plus 57 x, value
// 7.5, a gauge.
Sample MakeSample(int n, uint64_t host = 7, uint32_t ts = 1700000000, size_t nameLen = 20,
                  const std::string& prefix = "p") {
  Sample s;
  s.Host = host;
  s.Timestamp = Ts(ts);
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + "." + std::to_string(i);
    // The max keeps resize from cutting a name. With nameLen 1, as the pacer tests pass it, a
    // plain resize would turn "p.10" and "p.11" both into "p" and the points would collide.
    name.resize(std::max(nameLen, name.size()), 'x');
    s.Put(name, i + 0.5, i % 2 ? telemetry::kTypeGauge : telemetry::kTypeTotal);
  }
  return s;
}

struct Fixture {
  // The listener has to be declared before the client, because members are initialised in this
  // order and the client is built from the listener's address.
  UdpListener l;
  std::unique_ptr<Client> c = std::move(*NewClient("udp", l.Addr()));
};

TEST(TextSender, ShortSampleIsOneDatagramEndingInLineFeed) {
  for (std::string agent : {"", "tw-redis-query"}) {
    SCOPED_TRACE(agent);
    // A new listener for each agent name keeps a datagram left over from one pass out of the next.
    Fixture f;
    sender s(*f.c, agent);
    Sample smp = MakeSample(1, 0);
    s.addOwnPoint(smp);
    s.sendText(smp);
    auto d = f.l.Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->back(), '\n');
    auto pts = DecodeText(*d);
    ASSERT_TRUE(pts);
    auto m = ByName(*pts);
    // An empty agent name adds no own point, so the datagram holds one line in the first pass and
    // two in the second.
    ASSERT_EQ(m.size(), agent.empty() ? 1u : 2u);
    EXPECT_EQ(m["p.0xxxxxxxxxxxxxxxxx"].valueText, "0.5");
    EXPECT_EQ(m["p.0xxxxxxxxxxxxxxxxx"].type, 'd');
    EXPECT_EQ(m["p.0xxxxxxxxxxxxxxxxx"].host, 0u);
    if (!agent.empty()) {
      auto own = m["agents.tw_redis_query.metrics_sent.count"];
      EXPECT_EQ(own.valueText, "1");
      EXPECT_EQ(own.type, 'c');
    }
    EXPECT_EQ(s.counters().cntWrites, 1);
    EXPECT_EQ(s.counters().cntBytes, static_cast<int64_t>(d->size()));
    // A short wait with nothing received shows that both points shared the one datagram.
    EXPECT_FALSE(f.l.Recv(std::chrono::milliseconds(20)));
  }
}

TEST(TextSender, DatagramsAreCutAfterTheLineThatReaches508Bytes) {
  Fixture f;
  sender s(*f.c, "agent");
  // Sixty names of 30 bytes are 1800 bytes before any value is written, enough to force several
  // cuts, so both branches of the loop below are exercised.
  Sample smp = MakeSample(60, 42, 1700000000, 30);
  s.addOwnPoint(smp);
  s.sendText(smp);
  std::vector<std::string> grams;
  while (auto d = f.l.Recv(std::chrono::milliseconds(200))) grams.push_back(*d);
  ASSERT_GE(grams.size(), 3u);
  std::vector<testing::Point> all;
  int64_t bytes = 0;
  for (size_t i = 0; i < grams.size(); ++i) {
    const auto& g = grams[i];
    bytes += static_cast<int64_t>(g.size());
    if (i + 1 < grams.size()) {
      // In a cut datagram the last line goes without its line feed, since the end of the datagram
      // already ends it. Only the final one, sent because the sample is finished, keeps its feed.
      EXPECT_NE(g.back(), '\n') << i;
      EXPECT_GE(g.size(), 508u);
      // Without its last line it was still below the cut.
      EXPECT_LT(g.rfind('\n') + 1, 508u);
    } else {
      EXPECT_EQ(g.back(), '\n');
    }
    auto pts = DecodeText(g.back() == '\n' ? g.substr(0, g.size() - 1) : g);
    ASSERT_TRUE(pts) << g;
    all.insert(all.end(), pts->begin(), pts->end());
  }
  auto m = ByName(all);
  // The two sizes catch different mistakes: the list shows a point lost or sent twice, while the
  // map, keyed by name, shows names that ran together.
  EXPECT_EQ(all.size(), 61u);
  EXPECT_EQ(m.size(), 61u);
  // The own point reports the 60 points that were there before it, whereas cntMetrics also counts
  // the own point and reaches 61.
  EXPECT_EQ(m["agents.agent.metrics_sent.count"].value, 60);
  for (const auto& p : all) EXPECT_EQ(p.host, 42u);
  EXPECT_EQ(s.counters().cntMetrics, 61);
  EXPECT_EQ(s.counters().cntWrites, static_cast<int64_t>(grams.size()));
  EXPECT_EQ(s.counters().cntBytes, bytes);
  EXPECT_EQ(s.counters().cntWriteErrors, 0);
}

TEST(TextSender, OneLongLineMakesOneLargerDatagram) {
  Fixture f;
  sender s(*f.c, "");
  Sample smp;
  smp.Put(std::string(1500, 'n'), 1, telemetry::kTypeGauge);
  s.sendText(smp);
  auto d = f.l.Recv();
  ASSERT_TRUE(d);
  // The line is past 508 bytes by itself, so it is cut right after being written and has no line
  // feed. Nothing stays in the buffer, or the next receive would return it.
  EXPECT_EQ(*d, std::string(1500, 'n') + " 1 g");
  // The next sample starts again in a normal buffer.
  Sample small = MakeSample(1, 0);
  s.sendText(small);
  // With host 0 neither host nor timestamp appears in the line: 20 bytes of name, 6 of value and
  // type, and the line feed, 27 in all.
  EXPECT_EQ(f.l.Recv(), "p.0xxxxxxxxxxxxxxxxx 0.5 d\n");
}

// Lines "name:value|kind", separated by line feeds; nullopt when one is not.
std::optional<std::map<std::string, std::string>> DecodeStatsd(const std::string& d) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < d.size()) {
    size_t nl = d.find('\n', start);
    std::string line = d.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // After the last line start becomes the full size, which ends the loop, so a trailing line
    // feed does not produce an empty line that would be refused.
    start = nl == std::string::npos ? d.size() : nl + 1;
    size_t colon = line.find(':'), bar = line.find('|');
    if (colon == std::string::npos || bar == std::string::npos || bar < colon) return std::nullopt;
    std::string kind = line.substr(bar + 1);
    if (kind != "c" && kind != "g" && kind != "ms") return std::nullopt;
    // The kind stays in the stored value, as in "1.5|g", so one comparison checks both.
    out[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return out;
}

TEST(StatsdSender, LinesInDatagramsCutAsTheTextOnes) {
  Fixture f;
  sender s(*f.c, "agent");
  Sample smp = MakeSample(60, 42, 1700000000, 30);
  smp.Put("p.nan", std::nan(""), telemetry::kTypeGauge);
  // The own point is added after the NaN one and before any sending, so it counts 61 points even
  // though one of them is skipped later.
  s.addOwnPoint(smp);
  s.sendStatsd(smp);
  std::vector<std::string> grams;
  while (auto d = f.l.Recv(std::chrono::milliseconds(200))) grams.push_back(*d);
  ASSERT_GE(grams.size(), 3u);
  std::map<std::string, std::string> all;
  for (size_t i = 0; i < grams.size(); ++i) {
    const auto& g = grams[i];
    if (i + 1 < grams.size()) {
      EXPECT_NE(g.back(), '\n') << i;
      EXPECT_LT(g.rfind('\n') + 1, 508u);
    } else {
      EXPECT_EQ(g.back(), '\n');
    }
    auto pts = DecodeStatsd(g.back() == '\n' ? g.substr(0, g.size() - 1) : g);
    ASSERT_TRUE(pts) << g;
    all.insert(pts->begin(), pts->end());
  }
  EXPECT_EQ(all.size(), 61u);  // 60 points and the own point; the NaN one has no line
  // The host is written as a prefix of the name, 42 here, rather than as a field of its own.
  EXPECT_EQ(all["42.agents.agent.metrics_sent.count"], "61|c");
  EXPECT_EQ(all["42.p.1" + std::string(27, 'x')], "1.5|g");
  EXPECT_EQ(all["42.p.0" + std::string(27, 'x')], "0.5|g");  // a running total
  EXPECT_FALSE(all.contains("42.p.nan"));
  EXPECT_EQ(s.counters().cntMetrics, 61);
  EXPECT_EQ(s.counters().cntSkipped, 1);
  EXPECT_EQ(s.counters().lastErr.Message(), "metric p.nan: the value NaN has no StatsD form");
  EXPECT_EQ(s.counters().cntWrites, static_cast<int64_t>(grams.size()));
}

// No own point is added for an empty agent name or for an empty sample, so 5 stays 5 and 0 stays
// 0. Otherwise the sample grows by one, and the new point's value is the count before it.
TEST(OwnPoint, CountsThePointsBeforeIt) {
  UdpListener l;
  auto c = std::move(*NewClient("udp", l.Addr()));
  struct Case {
    std::string agent;
    int points;
    int want;  // points after
  } cases[] = {{"", 5, 5}, {"tw-redis-query", 5, 6}, {"tw-redis-query", 0, 0}, {"a b", 1, 2}};
  for (const auto& cs : cases) {
    sender s(*c, cs.agent);
    Sample smp = MakeSample(cs.points);
    s.addOwnPoint(smp);
    EXPECT_EQ(smp.GetNumMetrics(), cs.want);
    if (cs.want > cs.points) {
      const auto& own = smp.Points.at(OwnPointName(cs.agent));
      EXPECT_EQ(own.Value, cs.points);
      EXPECT_EQ(own.Type, 'c');
    }
  }
  // Characters such as the space and the hyphen become underscores in the agent part of the name.
  EXPECT_EQ(OwnPointName("a b"), "agents.a_b.metrics_sent.count");
}

TEST(BinarySender, DatagramsStayWithin508Bytes) {
  Fixture f;
  sender s(*f.c, "tw-redis-query");
  Sample smp = MakeSample(100, 99, 1700000123, 60);
  s.addOwnPoint(smp);
  s.sendBinary(smp, kBinPacketSize);
  std::vector<testing::Point> all;
  int grams = 0;
  int64_t bytes = 0;
  while (auto d = f.l.Recv(std::chrono::milliseconds(200))) {
    ++grams;
    bytes += static_cast<int64_t>(d->size());
    // Here 508 is a hard limit, unlike in the text form, where the line that reaches it still goes
    // into the same datagram.
    EXPECT_LE(d->size(), 508u);
    auto pts = DecodeBinary(*d);
    ASSERT_TRUE(pts);
    all.insert(all.end(), pts->begin(), pts->end());
  }
  auto m = ByName(all);
  ASSERT_EQ(all.size(), 101u);
  ASSERT_EQ(m.size(), 101u);
  for (const auto& p : all) {
    // Each datagram is decoded by itself, so this holds only if every one carries the host and the
    // timestamp again.
    EXPECT_EQ(p.host, 99u);
    EXPECT_EQ(p.ts, 1700000123u);
  }
  EXPECT_EQ(m["agents.tw_redis_query.metrics_sent.count"].value, 100);
  EXPECT_EQ(m["agents.tw_redis_query.metrics_sent.count"].type, 'c');
  EXPECT_EQ(m[std::string("p.7") + std::string(57, 'x')].value, 7.5);
  EXPECT_EQ(m[std::string("p.7") + std::string(57, 'x')].type, 'g');
  EXPECT_EQ(s.counters().cntMetrics, 101);
  EXPECT_EQ(s.counters().cntWrites, grams);
  EXPECT_EQ(s.counters().cntBytes, bytes);
}

TEST(BinarySender, NameTooLongIsSkippedCountedAndReported) {
  Fixture f;
  sender s(*f.c, "");
  Sample smp = MakeSample(3, 1, 1700000000, 20);
  smp.Put(std::string(300, 'L'), 1, telemetry::kTypeGauge);
  // A name of 255 bytes is still accepted, which sets it against the 300 byte name that is
  // refused.
  smp.Put(std::string(255, 'M'), 2, telemetry::kTypeGauge);
  s.sendBinary(smp, kBinPacketSize);
  std::vector<testing::Point> all;
  while (auto d = f.l.Recv(std::chrono::milliseconds(200))) {
    auto pts = DecodeBinary(*d);
    ASSERT_TRUE(pts);
    all.insert(all.end(), pts->begin(), pts->end());
  }
  auto m = ByName(all);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_TRUE(m.contains(std::string(255, 'M')));
  EXPECT_FALSE(m.contains(std::string(300, 'L')));
  EXPECT_EQ(s.counters().cntSkipped, 1);
  // A skipped point is left out of cntMetrics: three short names and the one of 255 bytes make 4.
  EXPECT_EQ(s.counters().cntMetrics, 4);
  EXPECT_NE(s.counters().lastErr.Message().find("metric name of 300 bytes too long"),
            std::string::npos);
  // Text has no such limit.
  sender t(*f.c, "");
  t.sendText(smp);
  std::string text;
  while (auto d = f.l.Recv(std::chrono::milliseconds(200))) text += *d;
  EXPECT_NE(text.find(std::string(300, 'L') + " 1 g"), std::string::npos);
}

// A client whose writes come up short or fail, as a stream may.
class FlakyClient : public Client {
 public:
  int mode = 0;  // 0 ok, 1 short, 2 error
  int resets = 0;
  std::string Addr() const override { return "flaky"; }
  Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  WriteResult Write(std::string_view b) override {
    // A short write reports no error of its own, so the sender has to compare the returned count
    // with the size it asked for.
    if (mode == 1) return {static_cast<int64_t>(b.size()) - 1, {}};
    if (mode == 2) return {0, Error("write: broken pipe")};
    return {static_cast<int64_t>(b.size()), {}};
  }
};

TEST(Sender, WriteErrorsAreCountedNotResent) {
  FlakyClient c;
  sender s(c, "");
  Sample smp = MakeSample(1, 0, 5);
  c.mode = 1;
  s.sendText(smp);
  EXPECT_EQ(s.counters().cntWriteErrors, 1);
  EXPECT_EQ(s.counters().lastErr.Message(),
            "error sending packet (27 bytes) to aggregator: sent 26 bytes");
  s.sendBinary(smp, kBinPacketSize);
  EXPECT_EQ(s.counters().cntWriteErrors, 2);
  EXPECT_EQ(s.counters().lastErr.Message(),
            "error sending gob (1 obs 46 bytes) to aggregator: sent 45 bytes");
  // The text send failed first without a reset, so this one comes from the binary send.
  EXPECT_EQ(c.resets, 1);
  c.mode = 2;
  s.sendBinary(smp, kBinPacketSize);
  s.sendText(smp);
  EXPECT_EQ(s.counters().cntWriteErrors, 4);
  EXPECT_EQ(s.counters().lastErr.Message(), "write: broken pipe");
  EXPECT_EQ(c.resets, 2);  // the text form never resets
  EXPECT_EQ(s.counters().cntWrites, 4);
  EXPECT_EQ(s.reportLine("SendToAggregator(flaky)"),
            "SendToAggregator(flaky): cntMetrics=4  cntBytes=146  cntWrites=4  cntWriteErrors=4 "
            "(last error: write: broken pipe)");
  // The last error is cleared along with the numbers, so the next report line shows <nil>.
  s.resetCounters();
  EXPECT_EQ(s.reportLine("x"),
            "x: cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)");
}

TEST(Sender, EmptySampleSendsNothing) {
  FlakyClient c;
  sender s(c, "agent");
  Sample smp;
  // An own point added here would turn an empty sample into a datagram saying that zero metrics
  // were sent.
  s.addOwnPoint(smp);
  EXPECT_EQ(smp.GetNumMetrics(), 0);
  s.sendBinary(smp, kBinPacketSize);
  s.sendText(smp);
  EXPECT_EQ(s.counters().cntWrites, 0);
}

// Pacing, with the time of each event given.
class PacerTest : public ::testing::Test {
 protected:
  using TP = packetPacer::TimePoint;
  static constexpr uint32_t kSec = 1700000000;
  static TP At(uint32_t sec, int ms) {
    return TP(std::chrono::seconds(sec)) + std::chrono::milliseconds(ms);
  }
  // Names of the samples that arrived (each sample's points share a prefix).
  std::vector<std::string> Arrived() {
    std::vector<std::string> out;
    while (auto d = l.Recv(std::chrono::milliseconds(0))) {
      auto pts = DecodeBinary(*d);
      EXPECT_TRUE(pts);
      EXPECT_LE(d->size(), 508u);
      if (!pts || pts->empty()) continue;
      std::string p = pts->front().name.substr(0, pts->front().name.find('.'));
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
  // Sends a marker sample of an earlier second so that everything written
  // before it has surely arrived, then returns what came before it.
  std::vector<std::string> Settle() {
    // The marker's timestamp, 1000, is long before kSec, so the pacer sends it at once and leaves
    // the pending samples queued. That lets a test call this while samples are still held.
    pacer.onSample(MakeSample(1, 0, 1000, 1, "marker"), At(kSec, 0));
    std::vector<std::string> out;
    for (;;) {
      auto d = l.Recv();
      EXPECT_TRUE(d);
      if (!d) return out;
      auto pts = DecodeBinary(*d);
      std::string p = pts->front().name.substr(0, pts->front().name.find('.'));
      if (p == "marker") return out;
      // A sample may span several datagrams, so neighbours with the same prefix are reported as
      // one name.
      if (out.empty() || out.back() != p) out.push_back(p);
    }
  }

  // Each of these four members uses the one before it, so their order has to stay as it is.
  UdpListener l;
  std::unique_ptr<Client> c = std::move(*NewClient("udp", l.Addr()));
  sender s{*c, ""};
  packetPacer pacer{s};
};

TEST_F(PacerTest, EarlierSecondIsSentAtOnceWhateverTheTime) {
  for (int ms : {0, 100, 800, 999}) {
    pacer.onSample(MakeSample(3, 1, kSec - 1, 1, "old"), At(kSec, ms));
    EXPECT_EQ(Settle(), std::vector<std::string>{"old"}) << ms;
  }
  EXPECT_EQ(pacer.pending(), 0u);
}

TEST_F(PacerTest, CurrentSecondIsHeldUntil725ms) {
  pacer.onSample(MakeSample(4, 1, kSec, 1, "a"), At(kSec, 100));
  // A sample from a later second is queued like one from the current second.
  pacer.onSample(MakeSample(4, 1, kSec + 1, 1, "future"), At(kSec, 700));
  EXPECT_EQ(pacer.pending(), 2u);
  EXPECT_EQ(pacer.queuedPoints(), 8);
  EXPECT_TRUE(Settle().empty());
  // At 800 ms a new sample goes out at once, after everything pending.
  pacer.onSample(MakeSample(4, 1, kSec, 1, "b"), At(kSec, 800));
  EXPECT_EQ(Settle(), (std::vector<std::string>{"a", "future", "b"}));
  EXPECT_EQ(pacer.pending(), 0u);
  EXPECT_EQ(pacer.queuedPoints(), 0);
  // The average moves by one fifteenth toward the points that were queued, 8 here, from its start
  // of 100. The 4 points of "b" were never queued and do not count.
  EXPECT_DOUBLE_EQ(pacer.average(), (8 + 14 * 100.0) / 15);
}

TEST_F(PacerTest, TicksReleaseInStepsOldestFirstThenAll) {
  // Ten samples of 5 points; the cap at the start average (100) is 6 points a tick.
  ASSERT_EQ(pacer.perTickCap(), 6);
  for (int i = 0; i < 10; ++i)
    pacer.onSample(MakeSample(5, 1, kSec, 1, "s" + std::to_string(i)), At(kSec, 10));
  ASSERT_EQ(pacer.pending(), 10u);
  // A budget is the total for the second so far, 6 points for each step of 29 ms, not an allowance
  // for one tick. Samples go out whole while the total is below it: at 30 ms s0 makes 5, still
  // under 6, so s1 follows and makes 10.
  struct Step {
    int ms;  // tick time within the second
    std::vector<std::string> released;
  } steps[] = {
      {20, {}},                 // not past the first 29 ms: nothing
      {29, {}},
      {30, {"s0", "s1"}},       // budget 6: 5, then 10
      {60, {"s2"}},             // budget 12: 15
      {89, {"s3"}},             // budget 18: 20
      {118, {"s4"}},            // budget 24: 25
      {119, {"s5"}},            // still at least one a tick: 30
      {300, {"s6", "s7", "s8", "s9"}},  // budget 60 (elapsed 271 ms): 50, list empty
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.ms);
    pacer.onTick(At(kSec, st.ms));
    EXPECT_EQ(Settle(), st.released);
  }
  EXPECT_EQ(pacer.pending(), 0u);
  EXPECT_EQ(pacer.releasedPoints(), 50);
  // An empty list at the final tick leaves the count; the next second's
  // budget starts afresh all the same.
  pacer.onTick(At(kSec, 730));
  EXPECT_EQ(pacer.releasedPoints(), 50);
  for (int i = 0; i < 3; ++i)
    pacer.onSample(MakeSample(2, 1, kSec + 1, 1, "n" + std::to_string(i)), At(kSec + 1, 5));
  // The budget is 6 again, and 2, 4 and 6 points fit. Had the 50 released points carried over,
  // only one sample would have gone out.
  pacer.onTick(At(kSec + 1, 31));
  EXPECT_EQ(Settle(), (std::vector<std::string>{"n0", "n1", "n2"}));
}

TEST_F(PacerTest, TickAfter725msReleasesEverything) {
  for (int i = 0; i < 30; ++i)
    pacer.onSample(MakeSample(20, 1, kSec, 1, "s" + std::to_string(i)), At(kSec, 50));
  pacer.onTick(At(kSec, 60));
  // The budget at 60 ms is 12 points, and s0 alone brings 20, so the tick stops after it.
  EXPECT_EQ(Settle(), std::vector<std::string>{"s0"});
  pacer.onTick(At(kSec, 726));
  auto got = Settle();
  ASSERT_EQ(got.size(), 29u);
  EXPECT_EQ(got.front(), "s1");
  EXPECT_EQ(got.back(), "s29");
  // A final tick that had samples to release resets the count, unlike the one with an empty list
  // in the test above.
  EXPECT_EQ(pacer.releasedPoints(), 0);
}

TEST_F(PacerTest, CloseFlushesAll) {
  for (int i = 0; i < 3; ++i)
    pacer.onSample(MakeSample(2, 1, kSec, 1, "s" + std::to_string(i)), At(kSec, 50));
  pacer.close();
  EXPECT_EQ(Settle(), (std::vector<std::string>{"s0", "s1", "s2"}));
}

TEST_F(PacerTest, AverageFollowsQueuedPoints) {
  // 400 points queued in a second, then one sample after 725 ms.
  pacer.onSample(MakeSample(400, 1, kSec, 1, "big"), At(kSec, 100));
  pacer.onSample(MakeSample(1, 1, kSec, 1, "late"), At(kSec, 900));
  EXPECT_DOUBLE_EQ(pacer.average(), (400 + 14 * 100.0) / 15);
  // The average is now 1800 / 15 = 120, so the cap is (360 + 25) / 50 = 7 points a tick, up from
  // 6.
  EXPECT_EQ(pacer.perTickCap(), (static_cast<int64_t>(3 * pacer.average()) + 25) / 50);
  // No queued points since: a late sample leaves the average alone.
  pacer.onSample(MakeSample(1, 1, kSec + 1, 1, "late2"), At(kSec + 1, 900));
  EXPECT_DOUBLE_EQ(pacer.average(), (400 + 14 * 100.0) / 15);
  Settle();
}

}  // namespace
}  // namespace twa::aggregator::internal
