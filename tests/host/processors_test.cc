/*
 * Tests which processors are chosen for a limited process, how Linux processor lists are parsed,
 * and how the choice is applied to a thread. The choice is checked on made-up layouts built by
 * plain, smtSplit and smtPaired, so it does not depend on the machine. The last test changes real
 * affinity through affinityAfter and compares everything with the affinity found at the start.
 */
#include "host/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <thread>

namespace twa::host {
namespace {

// Processors 0..n-1 without hardware-thread siblings.
std::vector<Processor> plain(int n, int from = 0) {
  // The pair is the processor number and its core; equal core values mark siblings, so here every
  // processor has a core to itself.
  std::vector<Processor> v;
  for (int c = from; c < from + n; ++c) v.push_back({c, c});
  return v;
}

// 2 × cores threads numbered as Intel does: cpu c and c + cores share a core.
std::vector<Processor> smtSplit(int cores) {
  std::vector<Processor> v;
  // With 4 cores, processors 1 and 5 both get core 1.
  for (int c = 0; c < 2 * cores; ++c) v.push_back({c, c % cores});
  return v;
}

// The same numbered as many AMD systems do: 2k and 2k + 1 share a core.
std::vector<Processor> smtPaired(int cores) {
  std::vector<Processor> v;
  // Clearing the lowest bit gives both threads the even number: processors 6 and 7 get core 6.
  for (int c = 0; c < 2 * cores; ++c) v.push_back({c, c & ~1});
  return v;
}

// An empty result means no restriction is needed. Otherwise one thread per core is taken from the
// last core backwards, then the siblings, with the first processor's core last in each round and
// that processor itself left out. For smtSplit(4) and 5, the cores give 3, 2, 1, the siblings 7
// and 6, and the sorted answer is 1, 2, 3, 6, 7.
TEST(Processors, ChoiceAvoidsTheFirstAndSpreadsOverCores) {
  struct Case {
    const char* name;
    std::vector<Processor> allowed;
    int64_t n;
    std::vector<int> want;
  } cases[] = {
      {"default-like 0: untouched", plain(15), 0, {}},
      {"negative: untouched", plain(15), -3, {}},
      {"all of them: untouched", plain(15), 15, {}},
      {"more than all: untouched", plain(4), 64, {}},
      {"one of 15: the last", plain(15), 1, {14}},
      {"four of 15: the last four", plain(15), 4, {11, 12, 13, 14}},
      {"all but one: every one but the first", plain(4), 3, {1, 2, 3}},
      {"under taskset 4-7: never 4", plain(4, 4), 2, {6, 7}},
      {"single allowed: untouched", plain(1, 9), 1, {}},
      {"Intel numbering: one thread per core first", smtSplit(4), 3, {1, 2, 3}},
      {"Intel numbering: then siblings", smtSplit(4), 5, {1, 2, 3, 6, 7}},
      {"Intel numbering: the first core last, CPU 0 never", smtSplit(4), 7, {1, 2, 3, 4, 5, 6, 7}},
      {"AMD numbering: one thread per core first", smtPaired(4), 3, {2, 4, 6}},
      {"AMD numbering: then siblings", smtPaired(4), 4, {2, 4, 6, 7}},
      {"AMD numbering: CPU 0's sibling before CPU 0", smtPaired(2), 3, {1, 2, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseProcessors(c.allowed, c.n), c.want) << c.name;
}

TEST(Processors, ParsesLinuxLists) {
  struct Case {
    const char* text;
    std::vector<int> want;  // empty: an error
  } cases[] = {
      {"0", {0}},
      {"3-5,1", {1, 3, 4, 5}},
      {"0-1,1-2\n", {0, 1, 2}},
      {"", {}},
      {"2-1", {}},
      {"a", {}},
      {"1,,2", {}},
      {"-1", {}},
      {"1-", {}},
      {"99999", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseProcessorList(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      // Results are sorted and free of duplicates, whatever the order in the text: "3-5,1" gives
      // 1, 3, 4, 5.
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Affinity is per thread on Linux: each check runs on a thread of its own.
std::vector<int> affinityAfter(const std::function<Error()>& act, Error* err) {
  std::vector<int> got;
  // The new thread starts with its creator's affinity, and its own changes end with it, so one
  // check cannot affect the next. Joining before the return keeps the captured references valid.
  std::thread([&] {
    *err = act();
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) got.push_back(c);
  }).join();
  return got;
}

TEST(Processors, LimitAndPinOnThisHost) {
  Error err;
  const std::vector<int> all = affinityAfter([] { return Error(); }, &err);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(affinityAfter([&] { return LimitProcessors(static_cast<int64_t>(all.size())); }, &err),
            all);
  EXPECT_FALSE(err);
  // With a single processor there is nothing to leave out, so the check needs at least two.
  if (all.size() >= 2) {
    auto one = affinityAfter([] { return LimitProcessors(1); }, &err);
    EXPECT_FALSE(err) << err.String();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(one[0], all.front());
  }
  // An explicit pin is taken as given, even for the first processor, which LimitProcessors avoids.
  const std::vector<int> pin{all.front()};
  EXPECT_EQ(affinityAfter([&] { return PinProcessors(pin); }, &err), pin);
  EXPECT_FALSE(err);
  // The highest number a cpu_set_t can hold, taken to be absent from this host; the refused pin
  // must leave the affinity as it was.
  const std::vector<int> outside{CPU_SETSIZE - 1};
  EXPECT_EQ(affinityAfter([&] { return PinProcessors(outside); }, &err), all);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace twa::host
