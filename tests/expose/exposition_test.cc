/*
 * Checks the text that Registry renders from merged seconds, in both the plain and the OpenMetrics
 * form, and the hand-over that feeds it from Families. Most tests build a Second by hand, pass it
 * to Merge and compare whole sample lines of the Render output, so label order, escaping and
 * number format are part of what is fixed here. Merged counts add up over the life of a Registry,
 * whereas capture statistics are fetched through a callback at each Render. The last test puts a
 * Recorder in the observer's place to see what Families passes to Merge.
 */
#include "expose/exposition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../dbagent/test_event.h"
#include "dbagent/metrics.h"

namespace twa::expose {
namespace {

using dbagent::BandCounts;
using dbagent::Second;
using dbagent::SecondCommands;
using dbagent::SecondFamily;

// The sample lines of one metric name (with its labels part), in order.
std::vector<std::string> Lines(const std::string& text, const std::string& start) {
  // Relies on every line, the last one included, ending in a newline: p then reaches text.size()
  // and the loop ends.
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    std::string line = text.substr(p, e - p);
    // Callers usually end the prefix with the opening brace, so that a longer metric name does not
    // match. The HELP and TYPE lines drop out because they start with a hash sign.
    if (line.starts_with(start)) out.push_back(line);
    p = e + 1;
  }
  return out;
}

// Only the quote, the backslash and the newline are escaped; tab and carriage return pass as they
// are. Each byte that is not part of valid UTF-8 gets a replacement character of its own, so the
// overlong pair C0 80 yields two and the surrogate ED A0 80 yields three.
TEST(LabelValue, EscapesAndReplacesInvalidUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"one\ntwo", "one\\ntwo"},
      {"tab\tcr\r", "tab\tcr\r"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"cut\xc3", "cut\xef\xbf\xbd"},
      {"overlong\xc0\x80", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Registry, HistogramBucketsAreCumulative) {
  Registry reg({});
  BandCounts bands{};
  bands[0] = 3;   // up to 100 µs
  bands[3] = 2;   // 1 .. 5 ms
  bands[12] = 1;  // beyond 1 s
  // Seven commands, one of them of 1 µs or less: in no band, below every bound.
  SecondCommands c{"127.0.0.1:6379", "get", 7, 2'500'000'000, &bands, 0, nullptr};
  // Second refers to its commands through a span, here of the single element c, so c and bands
  // have to stay alive during the call. The last value is the subsample scale.
  reg.Merge(Second{{&c, 1}, {}, {}, 1});
  const std::string text = reg.Render(Format::kText);
  auto b = Lines(text, "de_ravaz_uziva_command_duration_seconds_bucket{");
  ASSERT_EQ(b.size(), 13u);
  const std::string l = "server=\"127.0.0.1:6379\",command=\"get\"";
  // The bands hold 3 + 2 + 1 = 6 of the 7 commands. The one in no band is shorter than all the
  // bounds, so it belongs in every bucket: the first is 1 + 3 = 4, the one up to 5 ms is 4 + 2 =
  // 6, and +Inf is 7. That last bucket has to equal the count line.
  EXPECT_EQ(b[0], "de_ravaz_uziva_command_duration_seconds_bucket{" + l + ",le=\"0.0001\"} 4");
  EXPECT_EQ(b[2], "de_ravaz_uziva_command_duration_seconds_bucket{" + l + ",le=\"0.001\"} 4");
  EXPECT_EQ(b[3], "de_ravaz_uziva_command_duration_seconds_bucket{" + l + ",le=\"0.005\"} 6");
  EXPECT_EQ(b[11], "de_ravaz_uziva_command_duration_seconds_bucket{" + l + ",le=\"1\"} 6");
  EXPECT_EQ(b[12], "de_ravaz_uziva_command_duration_seconds_bucket{" + l + ",le=\"+Inf\"} 7");
  // The time is merged in nanoseconds and rendered in seconds: 2,500,000,000 becomes 2.5.
  EXPECT_EQ(Lines(text, "de_ravaz_uziva_command_duration_seconds_sum{")[0],
            "de_ravaz_uziva_command_duration_seconds_sum{" + l + "} 2.5");
  EXPECT_EQ(Lines(text, "de_ravaz_uziva_command_duration_seconds_count{")[0],
            "de_ravaz_uziva_command_duration_seconds_count{" + l + "} 7");
  EXPECT_EQ(Lines(text, "de_ravaz_uziva_commands_total{")[0],
            "de_ravaz_uziva_commands_total{" + l + "} 7");
  // A second second adds up; the subsample scale multiplies.
  reg.Merge(Second{{&c, 1}, {}, {}, 4});
  // The first merge gave 7 and the second 7 × 4 = 28, together 35. Rendering in between did not
  // reset anything.
  EXPECT_EQ(Lines(reg.Render(Format::kText), "de_ravaz_uziva_commands_total{")[0],
            "de_ravaz_uziva_commands_total{" + l + "} 35");
}

TEST(Registry, EveryFamilyHasHelpAndType) {
  Registry reg({});
  // The device and its decode error are there so that labelled capture families have a sample to
  // check as well.
  reg.SetCaptureSource([](CaptureStats& cs) {
    DeviceStats d;
    d.device = "lo";
    d.decodeErrors = {{"short", 1}};
    cs.devices.push_back(d);
  });
  BandCounts bands{};
  SecondCommands c{"127.0.0.1:6379", "get", 1, 1000, &bands, 5, nullptr};
  reg.Merge(Second{{&c, 1}, {}, {}, 1});
  const std::string text = reg.Render(Format::kText);
  std::string family;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    std::string line = text.substr(p, e - p);
    p = e + 1;
    if (line.starts_with("# HELP ")) {
      // The name starts after the 7 characters of the HELP mark and runs to the next space. It
      // stays current until the next HELP line.
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      // The comparison includes the space after the name, so a TYPE line for a longer name with
      // the same beginning fails.
      EXPECT_EQ(line.substr(7, family.size() + 1), family + " ") << line;
      continue;
    }
    SCOPED_TRACE(line);
    ASSERT_FALSE(family.empty());
    // Only the beginning can be compared, because a histogram's samples add _bucket, _sum or
    // _count to the family name.
    EXPECT_TRUE(line.starts_with(family)) << family;
  }
}

TEST(Registry, ProcessWideLossesAreCountersReadAtTheScrape) {
  struct Case {
    uint64_t CaptureStats::*field;
    std::string name;
  } cases[] = {
      {&CaptureStats::holes, "stream_holes"},
      {&CaptureStats::holeBytes, "stream_hole_bytes"},
      {&CaptureStats::discardedBytes, "stream_discarded_bytes"},
      {&CaptureStats::commandsUntimed, "commands_untimed"},
      {&CaptureStats::commandsUnanswered, "commands_unanswered"},
      {&CaptureStats::valuesStreamed, "values_streamed"},
      {&CaptureStats::budgetGiveUps, "membudget_giveups"},
      {&CaptureStats::budgetBytesGivenUp, "membudget_given_up_bytes"},
      {&CaptureStats::commandsGivenUp, "membudget_commands_given_up"},
      {&CaptureStats::workersRefused, "workers_refused"},
  };
  Registry reg({});
  uint64_t base = 0;  // moves between scrapes: read each time, not once
  reg.SetCaptureSource([&](CaptureStats& cs) {
    uint64_t v = base;
    // Each field gets a number of its own, base + 1 to base + 10 in table order, so two fields
    // mixed up in the output would show.
    for (const auto& c : cases) cs.*(c.field) = ++v;
  });
  // Two rounds, with values 1 to 10 and then 101 to 110. A Registry that kept the numbers of its
  // first scrape would fail the second round.
  for (base = 0; base <= 100; base += 100) {
    const std::string text = reg.Render(Format::kText);
    const std::string om = reg.Render(Format::kOpenMetrics);
    uint64_t v = base;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string family = "de_ravaz_uziva_" + c.name;
      // Counts up in the same table order as the callback, so both sides arrive at the same number
      // for a field.
      const std::string sample = family + "_total " + std::to_string(++v);
      EXPECT_EQ(Lines(text, family + "_total"), std::vector<std::string>{sample});
      // The two forms differ in the TYPE line only: plain text names the counter with _total,
      // OpenMetrics without it, while the sample line is the same in both.
      EXPECT_NE(text.find("# TYPE " + family + "_total counter\n"), std::string::npos);
      EXPECT_NE(om.find("# TYPE " + family + " counter\n"), std::string::npos);
      EXPECT_NE(om.find("\n" + sample + "\n"), std::string::npos);
    }
  }
}

TEST(Registry, TopDigestsByTimeAndTheRestUnderOther) {
  ExposeOptions o;
  o.maxDigests = 2;
  Registry reg(o);
  BandCounts none{};
  // Five digests; time spent 5, 1, 4, 2, 3 ms; counts 10 .. 50.
  std::vector<std::string> texts = {"get ?", "set \"q\" ?", "del \\ ?", "incr\n?", "x\xff"};
  // The two digests with the most time are ids 1 (5 ms) and 3 (4 ms). Ranking by count would pick
  // ids 4 and 5 instead, so the test tells the two orders apart.
  std::vector<SecondFamily> fams;
  for (size_t i = 0; i < texts.size(); ++i) {
    static const int64_t ms[] = {5, 1, 4, 2, 3};
    fams.push_back({i + 1, texts[i], (i + 1) * 10, ms[i] * 1'000'000, &none});
  }
  reg.Merge(Second{{}, fams, {}, 1});
  std::string text = reg.Render(Format::kText);
  auto calls = Lines(text, "de_ravaz_uziva_digest_calls_total{");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "de_ravaz_uziva_digest_calls_total{id=\"0000000000000001\",digest=\"get ?\"} 10");
  EXPECT_EQ(calls[1], "de_ravaz_uziva_digest_calls_total{id=\"0000000000000003\",digest=\"del \\\\ ?\"} 30");
  // The hidden ids 2, 4 and 5 add up to 20 + 40 + 50 = 110, so the total over all lines stays
  // complete.
  EXPECT_EQ(calls[2], "de_ravaz_uziva_digest_calls_total{id=\"other\",digest=\"other\"} 110");
  // The rest stay summed: a later second of a hidden digest adds to other.
  reg.Merge(Second{{}, std::span(fams).subspan(1, 1), {}, 1});
  text = reg.Render(Format::kText);
  calls = Lines(text, "de_ravaz_uziva_digest_calls_total{");
  ASSERT_EQ(calls.size(), 3u);
  // Id 2 came once more with 20 calls, hence 110 + 20. Its time is now 2 ms, still too little to
  // displace id 3.
  EXPECT_EQ(calls[2], "de_ravaz_uziva_digest_calls_total{id=\"other\",digest=\"other\"} 130");
  EXPECT_EQ(Lines(text, "de_ravaz_uziva_digest_duration_seconds_count{id=\"other\"")[0],
            "de_ravaz_uziva_digest_duration_seconds_count{id=\"other\",digest=\"other\"} 130");
}

TEST(Registry, IdleDigestsAreFoldedIntoOtherAfterAWindow) {
  ExposeOptions o;
  o.maxDigests = 10;
  // Time advances by merges and not by a clock, one second for each Merge, so the test needs no
  // waiting. With maxDigests at 10 and two digests, the limit cannot be what folds one of them.
  o.windowSeconds = 4;  // halves of 2 s
  Registry reg(o);
  BandCounts none{};
  SecondFamily a{1, "get ?", 3, 1000, &none};
  SecondFamily b{2, "set ?", 4, 1000, &none};
  reg.Merge(Second{{}, {&a, 1}, {}, 1});
  for (int i = 0; i < 5; ++i) reg.Merge(Second{{}, {&b, 1}, {}, 1});
  // Digest 1 was last seen in the first of six seconds and has left the table. The sum under other
  // is not counted as an entry.
  EXPECT_EQ(reg.DigestEntries(), 1u);
  auto calls = Lines(reg.Render(Format::kText), "de_ravaz_uziva_digest_calls_total{");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "de_ravaz_uziva_digest_calls_total{id=\"0000000000000002\",digest=\"set ?\"} 20");
  // The 3 calls of the folded digest are moved and not lost, so a total over all digests never
  // goes down.
  EXPECT_EQ(calls[1], "de_ravaz_uziva_digest_calls_total{id=\"other\",digest=\"other\"} 3");
}

TEST(Registry, OpenMetricsForm) {
  Registry reg({});
  BandCounts bands{};
  std::array<uint64_t, redis::kErrorClassCount> errors{};
  // The array is indexed by error class. ErrorClassOf looks at the first word only, so any text
  // after WRONGTYPE leads to the same slot.
  errors[redis::ErrorClassOf("WRONGTYPE x")] = 2;
  errors[redis::kErrorClassOther] = 1;
  SecondCommands c{"[::1]:6379", "lpush", 3, 3000, &bands, 12, &errors};
  reg.Merge(Second{{&c, 1}, {}, {}, 1});
  const std::string om = reg.Render(Format::kOpenMetrics);
  EXPECT_NE(om.find("# TYPE de_ravaz_uziva_commands counter\n"), std::string::npos);
  EXPECT_NE(om.find("\nde_ravaz_uziva_commands_total{server=\"[::1]:6379\",command=\"lpush\"} 3\n"),
            std::string::npos);
  EXPECT_NE(om.find("# TYPE de_ravaz_uziva_command_duration_seconds histogram\n"),
            std::string::npos);
  EXPECT_NE(om.find("# TYPE process_cpu_seconds counter\n"), std::string::npos);
  // The end mark belongs to OpenMetrics alone and has to be the very last line; the plain form
  // must not contain it.
  EXPECT_TRUE(om.ends_with("# EOF\n"));
  const std::string text = reg.Render(Format::kText);
  EXPECT_NE(text.find("# TYPE de_ravaz_uziva_commands_total counter\n"), std::string::npos);
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  auto errs = Lines(text, "de_ravaz_uziva_command_errors_total{");
  // Only the two classes with a count produce a line; the zero entries of the array are left out.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], "de_ravaz_uziva_command_errors_total{server=\"[::1]:6379\",command=\"lpush\",class=\"WRONGTYPE\"} 2");
  EXPECT_EQ(errs[1], "de_ravaz_uziva_command_errors_total{server=\"[::1]:6379\",command=\"lpush\",class=\"other\"} 1");

  EXPECT_EQ(FormatFor("application/openmetrics-text;version=1.0.0,text/plain;q=0.5"),
            Format::kOpenMetrics);
  EXPECT_EQ(FormatFor("text/plain"), Format::kText);
  // An empty value falls back to the plain form, so OpenMetrics is sent only when it is asked for.
  EXPECT_EQ(FormatFor(""), Format::kText);
  EXPECT_EQ(ContentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
}

// The whole first word must match, so ERRx is other and not ERR, and a word may end at the line
// break as NOSCRIPT does. Unlisted words all share other, which keeps text from a peer from
// creating new label values. A reply that is no error, or an empty one, has an empty name.
TEST(ErrorClass, FirstWordFromAFixedList) {
  struct Case {
    std::string reply;
    std::string_view want;
  } cases[] = {
      {"-ERR unknown command\r\n", "ERR"},
      {"-WRONGTYPE Operation\r\n", "WRONGTYPE"},
      {"-MOVED 3999 127.0.0.1:6381\r\n", "MOVED"},
      {"-NOSCRIPT\r\n", "NOSCRIPT"},
      {"-ERRx\r\n", "other"},
      {"-whatever a peer writes\r\n", "other"},
      {"+OK\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto p = reinterpret_cast<const uint8_t*>(c.reply.data());
    EXPECT_EQ(redis::ErrorClassName(redis::ReplyErrorClass({p, c.reply.size()})), c.want);
  }
}

// The families hand each second's counts to the observer before they reset.
struct Recorder : dbagent::SecondObserver {
  struct Cmd {
    std::string server, command;
    uint64_t count, replyBytes, wrongtype;
    BandCounts bands;
  };
  std::vector<Cmd> cmds;
  std::vector<std::pair<std::string, uint64_t>> digests, callers;
  // Copies everything, because the counts behind the Second are reset once the call is over. From
  // the error array it keeps only the WRONGTYPE slot, and it expects errors and bands to be set
  // for every command.
  void Merge(const Second& s) override {
    for (const auto& c : s.commands)
      cmds.push_back({std::string(c.server), std::string(c.command), c.count, c.replyBytes,
                      (*c.errors)[redis::ErrorClassOf("WRONGTYPE")], *c.bands});
    for (const auto& d : s.digests) digests.emplace_back(std::string(d.label), d.count);
    for (const auto& c : s.callers) callers.emplace_back(std::string(c.label), c.count);
  }
};

struct ServerEvent : testing::TestEvent {
  // The lambda sets the server and leaves the other facts at their defaults.
  redis::ExposedFacts facts = [] {
    redis::ExposedFacts f;
    f.server = "127.0.0.1:6379";
    return f;
  }();
  // Points into this very event, so a copy such as b reports its own facts and the pointer is good
  // only while the event lives.
  const redis::ExposedFacts* Exposed() const override { return &facts; }
};

TEST(Families, HandTheSecondToTheObserver) {
  auto rec = std::make_shared<Recorder>();
  dbagent::MetricsOptions mo;
  mo.hostID = 1;
  mo.observer = rec;
  dbagent::Families fam(mo);
  auto now = std::chrono::steady_clock::now();
  ServerEvent a;  // GET of 2 ms on 6379, 10 reply bytes
  a.facts.replyBytes = 10;
  ServerEvent b = a;  // the same on another server, an error
  b.facts.server = "127.0.0.1:6380";
  b.facts.errorClass = redis::ErrorClassOf("WRONGTYPE");
  // One shared time is enough: the minimum spacing limits what enters the quantile stream, not
  // what is counted.
  fam.Add(a, now);
  fam.Add(a, now);
  fam.Add(b, now);
  ASSERT_TRUE(fam.Emit(std::chrono::system_clock::now()));
  // Commands are kept apart by server, so the three events make two entries.
  ASSERT_EQ(rec->cmds.size(), 2u);
  EXPECT_EQ(rec->cmds[0].server, "127.0.0.1:6379");
  EXPECT_EQ(rec->cmds[0].command, "get");
  EXPECT_EQ(rec->cmds[0].count, 2u);
  // Reply bytes add up per entry: 2 × 10.
  EXPECT_EQ(rec->cmds[0].replyBytes, 20u);
  EXPECT_EQ(rec->cmds[0].bands[3], 2u);  // 1 .. 5 ms
  EXPECT_EQ(rec->cmds[1].server, "127.0.0.1:6380");
  EXPECT_EQ(rec->cmds[1].wrongtype, 1u);
  // Digests are not split by server, so both servers share this one entry with a count of 3.
  ASSERT_EQ(rec->digests.size(), 1u);
  EXPECT_EQ(rec->digests[0].first, "GET ?");
  EXPECT_EQ(rec->digests[0].second, 3u);
  ASSERT_EQ(rec->callers.size(), 1u);
  EXPECT_EQ(rec->callers[0].first, "10.1.2.3");  // the host as seen, not scrubbed
  // The next second starts from zero: an idle second hands over nothing.
  rec->cmds.clear();
  rec->digests.clear();
  // The families still exist here, as no Cleanup has run, so it is the zero counts that keep them
  // out of the hand-over.
  fam.Emit(std::chrono::system_clock::now());
  EXPECT_TRUE(rec->cmds.empty());
  EXPECT_TRUE(rec->digests.empty());
}

}  // namespace
}  // namespace twa::expose
