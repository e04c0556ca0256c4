/*
 * Feeds hand-made records to a Collector and checks the Report it builds, with times, sizes and
 * addresses chosen so that the sums can be worked by hand. Cmd and Reply make the records, Add,
 * AddReply and AddUnknown take them in, and Build(n) turns what was collected into ranked lists
 * cut to n rows, where 0 means no cut. Times go in as durations and are checked in nanoseconds.
 * Rows are checked by position, so a changed input must still give a clear ranking.
 */
#include "report/collect.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <thread>

namespace twa::report {
namespace {

using std::chrono::microseconds;

// Nearest rank picks an element of the input and does not interpolate: rank ceil(q * n) in sorted
// order, counted from 1. For {1, 2} at 0.5 that is rank 1, so 1 and not 1.5; for {1, 2, 3} it is
// ceil(1.5) = 2. An empty input gives 0.
TEST(PercentileTest, NearestRank) {
  struct Case {
    std::vector<int64_t> v;
    double q;
    int64_t want;
  };
  std::vector<int64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  std::vector<int64_t> thousand(1000);
  // Filling from the back puts 1000 first and 1 last, so a result read by position without
  // ordering the values would be wrong.
  std::iota(thousand.rbegin(), thousand.rend(), 1);  // descending input
  const Case cases[] = {
      {{}, 0.99, 0},         {{7}, 0.99, 7},       {{7}, 0.5, 7},      {{1, 2}, 0.5, 1},
      {{1, 2, 3}, 0.5, 2},   {hundred, 0.99, 99},  {hundred, 0.5, 50}, {hundred, 1.0, 100},
      {thousand, 0.99, 990}, {thousand, 0.5, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v.size() << " values, q " << c.q);
    // The cases are const, so Percentile gets a copy that it may reorder.
    auto v = c.v;
    EXPECT_EQ(Percentile(v, c.q), c.want);
  }
}

// A time of nullopt stands for a command whose response time is not known. keys is a span over the
// caller's array, so that array must outlive the use of the record; the tests keep it in a named
// local.
CommandRecord Cmd(uint64_t id, std::string_view verb, std::string_view digest,
                  std::string_view client, std::optional<Duration> t,
                  std::span<const std::string_view> keys = {}) {
  CommandRecord c;
  c.id = id;
  c.verb = verb;
  c.digest = digest;
  c.client = client;
  c.time = t;
  c.keys = keys;
  return c;
}

ReplyRecord Reply(uint64_t id, std::string_view verb, std::string_view digest,
                  std::string_view command, uint64_t bytes) {
  ReplyRecord r;
  r.id = id;
  r.verb = verb;
  r.digest = digest;
  r.client = "10.0.0.1:1";
  r.command = command;
  r.bytes = bytes;
  return r;
}

TEST(CollectorTest, DigestsVerbsClientsAndTotals) {
  Collector col({});
  std::string_view k1[] = {"user:1"};
  std::string_view k12[] = {"user:1", "user:2"};
  for (int i = 1; i <= 100; ++i) {
    col.Add(Cmd(1, "get", "get user:?", "10.0.0.1:5000", microseconds(i), k1));
  }
  col.Add(Cmd(2, "mget", "mget user:? user:?", "10.0.0.2:6000", microseconds(1000), k12));
  // Same digest and host as the line above but another port and no time: it adds a call and a
  // connection, and nothing to the time sums.
  col.Add(Cmd(2, "mget", "mget user:? user:?", "10.0.0.2:6001", std::nullopt, k12));
  col.Add(Cmd(3, "get", "get other", "[fe80::1]:7000", microseconds(10)));
  EXPECT_EQ(col.Commands(), 103u);

  Report r = col.Build(0);
  EXPECT_EQ(r.commands, 103u);
  EXPECT_EQ(r.connections, 4u);
  EXPECT_EQ(r.unaccounted.untimed, 1u);
  EXPECT_EQ(r.all.calls, 103u);
  EXPECT_EQ(r.all.timed, 102u);
  // 1 to 100 µs add up to 5050 µs; with 1000 and 10 that is 6060 µs, times 1000 for nanoseconds.
  EXPECT_EQ(r.all.totalNs, (5050 + 1000 + 10) * 1000);

  ASSERT_EQ(r.digests.size(), 3u);
  EXPECT_EQ(r.digests[0].id, 1u);  // 5.05 ms in all
  EXPECT_EQ(r.digests[0].time.calls, 100u);
  EXPECT_EQ(r.digests[0].time.meanNs, 50500);
  EXPECT_EQ(r.digests[0].time.p50Ns, 50000);
  EXPECT_EQ(r.digests[0].time.p99Ns, 99000);
  EXPECT_EQ(r.digests[0].time.maxNs, 100000);
  EXPECT_EQ(r.digests[1].id, 2u);
  EXPECT_EQ(r.digests[1].time.calls, 2u);
  EXPECT_EQ(r.digests[1].time.timed, 1u);
  // The mean divides by the timed calls, not by all calls: 1 ms / 1, where dividing by 2 would
  // give 500000.
  EXPECT_EQ(r.digests[1].time.meanNs, 1000000);

  // The get verb is made of two digests; its percentiles are over both.
  ASSERT_EQ(r.verbs.size(), 2u);
  EXPECT_EQ(r.verbs[0].verb, "get");
  EXPECT_EQ(r.verbs[0].time.calls, 101u);
  // The 101 get times are 1 to 100 µs and a second 10 µs. Rank ceil(50.5) = 51 holds 50 µs,
  // because the extra 10 shifts the later values by one; rank ceil(99.99) = 100 holds 99 µs.
  EXPECT_EQ(r.verbs[0].time.p50Ns, 50000);
  EXPECT_EQ(r.verbs[0].time.p99Ns, 99000);
  EXPECT_EQ(r.verbs[1].verb, "mget");

  // Clients are hosts; their connections are the endpoints.
  ASSERT_EQ(r.clients.size(), 3u);
  EXPECT_EQ(r.clients[0].address, "10.0.0.1");
  EXPECT_EQ(r.clients[0].calls, 100u);
  EXPECT_EQ(r.clients[1].address, "10.0.0.2");
  EXPECT_EQ(r.clients[1].connections, 2u);
  EXPECT_EQ(r.clients[1].calls, 2u);
  // The brackets that set an IPv6 address apart from its port are not part of the host.
  EXPECT_EQ(r.clients[2].address, "fe80::1");

  // Keys: user:1 in 102 commands, user:2 in 2; a command's time counts for each of its keys.
  ASSERT_EQ(r.keysByCalls.size(), 2u);
  EXPECT_EQ(r.keysByCalls[0].key, "user:1");
  EXPECT_EQ(r.keysByCalls[0].calls, 102u);
  EXPECT_EQ(r.keysByCalls[0].totalNs, (5050 + 1000) * 1000);
  EXPECT_EQ(r.keysByCalls[0].verbs, (std::vector<std::string>{"get", "mget"}));
  EXPECT_EQ(r.keysByCalls[1].key, "user:2");
  // Of the two mget calls with user:2 just one has a time, so its total is 1000 µs.
  EXPECT_EQ(r.keysByCalls[1].totalNs, 1000 * 1000);
  ASSERT_EQ(r.keysByTime.size(), 2u);
  EXPECT_EQ(r.keysByTime[0].key, "user:1");

  // Histogram over the known times: 1..100 µs in the first band, 1 ms in the third.
  EXPECT_EQ(r.histogram[0], 101u);
  EXPECT_EQ(r.histogram[2], 1u);
  uint64_t banded = 0;
  for (auto n : r.histogram) banded += n;
  // The untimed call falls in no band, so the bands add up to 102 and not to 103.
  EXPECT_EQ(banded, r.all.timed);
}

TEST(CollectorTest, TimeSumsSaturateInsteadOfWrapping) {
  // A crafted capture: response times near the type's limit.
  Collector col({});
  // This is 2^62, so two of them already reach 2^63, one past the largest int64_t. Three would
  // wrap to -2^62 and turn the total and the mean negative.
  const Duration huge(std::numeric_limits<int64_t>::max() / 2 + 1);
  for (int i = 0; i < 3; ++i) col.Add(Cmd(1, "get", "get k", "10.0.0.1:1", huge));
  // A negative time must not pull the overall mean or the client's total below zero either.
  col.Add(Cmd(2, "set", "set k", "10.0.0.1:1", -huge));
  Report r = col.Build(0);
  ASSERT_EQ(r.digests.size(), 2u);
  EXPECT_EQ(r.digests[0].time.totalNs, std::numeric_limits<int64_t>::max());
  EXPECT_GT(r.digests[0].time.meanNs, 0);
  EXPECT_GT(r.all.meanNs, 0);
  ASSERT_EQ(r.clients.size(), 1u);
  EXPECT_GT(r.clients[0].totalNs, 0);
}

TEST(CollectorTest, TopCutsRankedListsButNotVerbs) {
  Collector col({});
  std::string keys[20];
  for (int i = 0; i < 20; ++i) {
    keys[i] = "k" + std::to_string(i);
    std::string_view k[] = {keys[i]};
    std::string verb = "v" + std::to_string(i);
    std::string digest = verb + " ?";
    // Verb i is called i + 1 times at 10 µs, so v19 leads both by calls and by time, with 20 calls
    // and 200 µs.
    for (int n = 0; n <= i; ++n) {
      col.Add(Cmd(static_cast<uint64_t>(i + 1), verb, digest, "10.0.0." + std::to_string(i) + ":1",
                  microseconds(10), k));
    }
  }
  Report r = col.Build(3);
  EXPECT_EQ(r.digests.size(), 3u);
  EXPECT_EQ(r.digests[0].digest, "v19 ?");
  EXPECT_EQ(r.clients.size(), 3u);
  EXPECT_EQ(r.keysByCalls.size(), 3u);
  EXPECT_EQ(r.keysByCalls[0].key, "k19");
  EXPECT_EQ(r.verbs.size(), 20u);
  // A second Build on the same collector gives the full list, so the earlier cut to 3 dropped
  // nothing from the collected state.
  EXPECT_EQ(col.Build(0).digests.size(), 20u);
}

TEST(CollectorTest, HiddenKeysAreNeverKept) {
  Collector::Options o;
  o.keepKeys = false;
  Collector col(o);
  std::string_view k[] = {"secret:key"};
  col.Add(Cmd(1, "get", "get secret:?", "10.0.0.1:1", microseconds(5), k));
  // Key text can come in by two ways, the key list and the reply's command, and both must be
  // closed. The digest stays, as it holds a pattern in place of the key.
  col.AddReply(Reply(1, "get", "get secret:?", "GET secret:key", 100));
  Report r = col.Build(10);
  EXPECT_TRUE(r.keysHidden);
  EXPECT_TRUE(r.keysByCalls.empty());
  ASSERT_EQ(r.largestReplies.size(), 1u);
  EXPECT_EQ(r.largestReplies[0].command, "");
  EXPECT_EQ(r.largestReplies[0].digest, "get secret:?");
}

TEST(CollectorTest, KeyTableIsBounded) {
  Collector::Options o;
  o.maxKeys = 2;
  Collector col(o);
  // a and b fill the table, c and d find it full and are counted as untracked. The second a still
  // counts, since its row exists already; a full table does not evict.
  for (std::string_view key : {"a", "b", "c", "a", "d"}) {
    std::string_view k[] = {key};
    col.Add(Cmd(1, "get", "get ?", "10.0.0.1:1", microseconds(5), k));
  }
  Report r = col.Build(0);
  EXPECT_EQ(r.keysByCalls.size(), 2u);
  EXPECT_EQ(r.keysByCalls[0].key, "a");
  EXPECT_EQ(r.keysByCalls[0].calls, 2u);
  EXPECT_EQ(r.unaccounted.keysUntracked, 2u);
}

TEST(CollectorTest, DigestTableIsBoundedAndVerbsStayWhole) {
  Collector::Options o;
  o.maxDigests = 2;
  Collector col(o);
  col.Add(Cmd(1, "get", "get a", "10.0.0.1:1", microseconds(10)));
  col.Add(Cmd(2, "set", "set a ?", "10.0.0.1:1", microseconds(20)));
  col.Add(Cmd(3, "get", "get b", "10.0.0.1:1", microseconds(30)));
  col.Add(Cmd(4, "get", "get c", "10.0.0.1:1", microseconds(40)));
  // A digest that has its row goes on counting after the table is full.
  col.Add(Cmd(1, "get", "get a", "10.0.0.1:1", microseconds(50)));
  Report r = col.Build(0);
  EXPECT_EQ(r.unaccounted.digestsUntracked, 2u);
  ASSERT_EQ(r.digests.size(), 3u);
  // The digests get b and get c share one row for their verb, with id 0, on top of the two
  // allowed. It leads with 30 + 40 = 70 µs against 10 + 50 = 60 µs for get a.
  EXPECT_EQ(r.digests[0].digest, "get (other digests)");
  EXPECT_EQ(r.digests[0].id, 0u);
  EXPECT_EQ(r.digests[0].time.calls, 2u);
  EXPECT_EQ(r.digests[1].digest, "get a");
  EXPECT_EQ(r.verbs[0].verb, "get");
  EXPECT_EQ(r.verbs[0].time.calls, 4u);
  // The longest get is the second get a, so the verb row takes in tracked and untracked digests
  // alike.
  EXPECT_EQ(r.verbs[0].time.maxNs, 50000);
}

TEST(CollectorTest, RepliesAndUnknownCommands) {
  Collector col({});
  col.Add(Cmd(1, "get", "get k", "10.0.0.1:1", microseconds(5)));
  for (uint64_t bytes : {10u, 5000u, 30u}) col.AddReply(Reply(1, "get", "get k", "GET k", bytes));
  col.AddUnknown("xadd");
  col.AddUnknown("xadd");
  col.AddUnknown("zpopmin");
  Report r = col.Build(2);
  ASSERT_EQ(r.digestsByReply.size(), 1u);
  EXPECT_EQ(r.digestsByReply[0].replies, 3u);
  EXPECT_EQ(r.digestsByReply[0].replyBytes, 5040u);
  EXPECT_EQ(r.digestsByReply[0].replyMax, 5000u);
  // 5040 bytes / 3 replies = 1680.
  EXPECT_DOUBLE_EQ(r.digestsByReply[0].ReplyMean(), 1680.0);
  ASSERT_EQ(r.largestReplies.size(), 2u);
  EXPECT_EQ(r.largestReplies[0].bytes, 5000u);
  // The list is cut to two and ordered by size, not by arrival, so the first reply of 10 bytes
  // drops out.
  EXPECT_EQ(r.largestReplies[1].bytes, 30u);
  EXPECT_EQ(r.unaccounted.unknownCommands, 3u);
  ASSERT_EQ(r.unaccounted.unknownByName.size(), 2u);
  EXPECT_EQ(r.unaccounted.unknownByName[0], (std::pair<std::string, uint64_t>("xadd", 2)));
}

TEST(CollectorTest, AddsFromManyThreads) {
  Collector col({});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; each thread gets its
    // own port and so its own connection.
    ts.emplace_back([&col, t] {
      std::string client = "10.0.0.1:" + std::to_string(t);
      std::string_view k[] = {"shared"};
      for (int i = 0; i < 1000; ++i)
        col.Add(Cmd(1, "get", "get shared", client, microseconds(i), k));
    });
  }
  // Build and the checks need all 4000 records, so the threads are joined first.
  for (auto& t : ts) t.join();
  Report r = col.Build(0);
  EXPECT_EQ(r.commands, 4000u);
  EXPECT_EQ(r.connections, 4u);
  EXPECT_EQ(r.keysByCalls[0].calls, 4000u);
  EXPECT_EQ(r.verbs[0].time.p99Ns, 989000);  // 0..999 µs four times: rank 3960
}

// The slowest list keeps the top by time past its capacity, without the
// blocking commands, and keeps no text when keys are hidden.
TEST(CollectorTest, SlowestAndExamples) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    Collector::Options o;
    o.keepKeys = keep;
    Collector c(o);
    std::vector<std::string> texts;
    // The texts are complete before a record refers to one: a growing vector moves its strings,
    // which would break views into them.
    for (int i = 0; i < 300; ++i) texts.push_back("GET k" + std::to_string(i));
    for (int i = 0; i < 300; ++i) {
      CommandRecord r = Cmd(1, "get", "get k?", "10.0.0.1:1", microseconds(i));
      r.text = texts[static_cast<size_t>(i)];
      r.at = pcap::PacketTime(std::chrono::seconds(1700000000) + microseconds(i));
      c.Add(r);
    }
    CommandRecord b = Cmd(2, "blpop", "blpop q ?", "10.0.0.1:1", std::chrono::seconds(5));
    // At 5 s this command would lead the slowest list and set the overall maximum if it were not
    // marked as blocking.
    b.blocking = true;
    b.text = "BLPOP q 0";
    c.Add(b);
    Report r = c.Build(3);
    ASSERT_EQ(r.slowest.size(), 3u);
    EXPECT_EQ(r.slowest[0].ns, 299'000);
    EXPECT_EQ(r.slowest[2].ns, 297'000);
    EXPECT_EQ(r.slowest[0].command, keep ? "GET k299" : "");
    ASSERT_EQ(r.digests.size(), 1u);
    // Examples are the first two texts seen, not the slowest ones.
    EXPECT_EQ(r.digests[0].examples,
              keep ? std::vector<std::string>({"GET k0", "GET k1"}) : std::vector<std::string>());
    ASSERT_EQ(r.blocking.size(), 1u);
    EXPECT_EQ(r.blocking[0].time.maxNs, 5'000'000'000);
    EXPECT_EQ(r.commands, 301u);
    EXPECT_EQ(r.all.calls, 301u);
    // The blocking command counts as a call but its time stays out of the overall figures. It is
    // not reported as untimed either, because its time is known.
    EXPECT_EQ(r.all.timed, 300u);
    EXPECT_EQ(r.all.maxNs, 299'000);
    EXPECT_EQ(r.unaccounted.untimed, 0u);
  }
}

}  // namespace
}  // namespace twa::report
