#include "base/membudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace twa::budget {
namespace {

// Records the order in which holders are asked.
struct Asked {
  std::vector<std::string> order;
};

struct FakeHolder final : Holder {
  FakeHolder(Asked* log, std::string name) : log(log), name(std::move(name)) {}
  void RequestGiveUp() override { log->order.push_back(name); }
  Asked* log;
  std::string name;
};

struct Budget : ::testing::Test {
  void SetUp() override { SetLimit(0); }
  void TearDown() override { SetLimit(0); }
};

TEST_F(Budget, TotalMovesInWholeChunks) {
  const int64_t before = GetStats().inUse;
  {
    Account a(nullptr);
    a.owner.Add(1);
    EXPECT_EQ(GetStats().inUse - before, kChunk);
    a.owner.Add(kChunk - 1);  // exactly one chunk: no change
    EXPECT_EQ(GetStats().inUse - before, kChunk);
    a.owner.Add(1);
    EXPECT_EQ(GetStats().inUse - before, 2 * kChunk);
    a.queue.Add(10);
    EXPECT_EQ(GetStats().inUse - before, 3 * kChunk);
    EXPECT_EQ(a.Held(), kChunk + 11);
    a.owner.Set(0);
    EXPECT_EQ(GetStats().inUse - before, kChunk);
  }
  // The account's end gives back what was still charged.
  EXPECT_EQ(GetStats().inUse, before);
}

TEST_F(Budget, LargestHoldersAskedFirstUntilTheyCoverTheExcess) {
  struct Case {
    const char* name;
    int64_t limitChunks;   // the limit, in chunks
    int64_t triggerBytes;  // what the small holder charges last
    std::vector<std::string> want;
  };
  // Holders: big 40 chunks, mid 20, small 2 (then the trigger), and one
  // without a holder (never asked) of 100.
  const std::vector<Case> cases = {
      {"under the limit", 1000, 1, {}},
      {"the largest covers it", 160, 30 * kChunk, {"big"}},
      {"the two largest needed", 130, 15 * kChunk, {"big", "mid"}},
      {"a holder that grew goes first", 160, 60 * kChunk, {"small"}},
      {"everyone, largest first", 100, 200 * kChunk, {"small", "big", "mid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asked log;
    FakeHolder big(&log, "big"), mid(&log, "mid"), small(&log, "small");
    Account unowned(nullptr), a(&big), b(&mid), s(&small);
    unowned.owner.Add(100 * kChunk);
    a.owner.Add(40 * kChunk);
    b.owner.Add(20 * kChunk);
    s.owner.Add(2 * kChunk);
    SetLimit(GetStats().inUse - 162 * kChunk + c.limitChunks * kChunk);
    s.owner.Add(c.triggerBytes);
    EXPECT_EQ(log.order, c.want);
    SetLimit(0);
  }
}

TEST_F(Budget, AskedOnceUntilItGaveUp) {
  Asked log;
  FakeHolder big(&log, "big");
  Account a(&big);
  SetLimit(GetStats().inUse + 4 * kChunk);
  a.owner.Add(5 * kChunk);
  ASSERT_EQ(log.order.size(), 1u);
  EXPECT_TRUE(a.Asked());
  a.owner.Add(kChunk);  // still asked: not asked again
  EXPECT_EQ(log.order.size(), 1u);
  a.owner.Set(0);
  a.GaveUp(6 * kChunk);
  EXPECT_FALSE(a.Asked());
  const Stats st = GetStats();
  EXPECT_GE(st.giveUps, 1u);
  EXPECT_GE(st.bytesGivenUp, static_cast<uint64_t>(6 * kChunk));
  a.owner.Add(5 * kChunk);  // over again: asked again
  EXPECT_EQ(log.order.size(), 2u);
  EXPECT_GE(GetStats().peak, GetStats().inUse);
}

TEST_F(Budget, QueuedBytesCountButAreNotWhatAHolderGivesUp) {
  Asked log;
  FakeHolder queued(&log, "queued"), owner(&log, "owner");
  Account q(&queued), o(&owner);
  q.queue.Add(50 * kChunk);  // slots of a packet queue: they stay
  o.owner.Add(10 * kChunk);
  SetLimit(GetStats().inUse);
  o.owner.Add(kChunk);
  EXPECT_EQ(log.order, (std::vector<std::string>{"owner"}));
}

}  // namespace
}  // namespace twa::budget
