/*
 * Checks a fixed-capacity list whose nodes are known by index, and an Lru set that drops its least
 * recently used value when full. Front is the oldest entry and back the newest, and Order reads
 * that sequence from a copy so that looking does not disturb the list. Indices are reused after a
 * removal or eviction, so one kept by a caller is good only while its node is present. Misuse
 * raises a Fault, and a long mixed run compares the list with a plain vector.
 */
#include <gtest/gtest.h>

#include "base/fault.h"
#include "u64lru/list.h"
#include "u64lru/lru.h"

namespace twa::u64lru {
namespace {

// Values from front (least recently used) to back, walking next links.
std::vector<uint64_t> Order(const List& l) {
  std::vector<uint64_t> out;
  // Walk by repeated MoveToBack on a copy: the circle turns once.
  List c = l;
  // Each pass reads the front and moves it behind the others, so after Len() passes every value
  // has been read once and the copy is back in its starting order.
  for (uint32_t i = 0; i < c.Len(); ++i) {
    uint32_t f = c.Front();
    out.push_back(c.Value(f));
    c.MoveToBack(f);
  }
  return out;
}

TEST(List, ZeroCapacityFaults) {
  try {
    List l(0);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "invalid list capacity");
  }
}

TEST(List, PushBackHandsOutIndicesInOrder) {
  List l(3);
  EXPECT_EQ(l.Front(), kNoNode);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(20), 1u);
  EXPECT_EQ(l.PushBack(30), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.Front(), 0u);
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{10, 20, 30}));
}

TEST(List, MoveToBack) {
  struct Case {
    uint32_t index;
    std::vector<uint64_t> want;
    uint32_t front;
  };
  const Case cases[] = {
      {0, {20, 30, 10}, 1},  // the front: the circle turns
      {1, {10, 30, 20}, 0},  // the middle: relinked
      {2, {10, 20, 30}, 0},  // already the back: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    List l(3);
    l.PushBack(10);
    l.PushBack(20);
    l.PushBack(30);
    l.MoveToBack(c.index);
    EXPECT_EQ(Order(l), c.want);
    EXPECT_EQ(l.Front(), c.front);
  }
}

TEST(List, RemoveFreesTheIndexForReuse) {
  List l(3);
  l.PushBack(10);
  l.PushBack(20);
  l.PushBack(30);
  EXPECT_EQ(l.Remove(1), 20u);
  EXPECT_FALSE(l.IsFull());
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{10, 30}));
  // Indices 0 and 2 are in use, so the new value has to take the freed 1. It still goes to the
  // back of the order, not to where 20 stood.
  EXPECT_EQ(l.PushBack(40), 1u);
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{10, 30, 40}));
}

TEST(List, RemoveFrontAndLast) {
  List l(2);
  l.PushBack(10);
  l.PushBack(20);
  EXPECT_EQ(l.Remove(0), 10u);
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.Remove(1), 20u);
  EXPECT_EQ(l.Front(), kNoNode);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.PushBack(5), 1u);  // freed last, handed out first
  EXPECT_EQ(l.Front(), 1u);
}

TEST(List, RemoveOfAbsentNodeFaults) {
  // Setup 0 tries index 0 on a list that never held anything.
  for (int setup = 0; setup < 3; ++setup) {
    SCOPED_TRACE(setup);
    List l(3);
    uint32_t idx = 0;
    if (setup == 1) {
      l.PushBack(10);
      idx = 2;  // never handed out
    } else if (setup == 2) {
      l.PushBack(10);
      l.PushBack(20);
      l.Remove(0);
      idx = 0;  // removed twice
    }
    try {
      l.Remove(idx);
      FAIL() << "no fault";
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), "Remove and item not present");
    }
  }
}

TEST(List, ForceBack) {
  List l(3);
  auto r = l.ForceBack(10);
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.evictedIndex, kNoNode);
  // A stored 0 would look the same, so evictedIndex against kNoNode is what tells whether
  // something was evicted.
  EXPECT_EQ(r.evictedValue, 0u);
  l.ForceBack(20);
  l.ForceBack(30);
  r = l.ForceBack(40);
  // The full list reuses its front node, so index 0 is both the evicted node and the new one.
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.evictedIndex, 0u);
  EXPECT_EQ(r.evictedValue, 10u);
  EXPECT_EQ(Order(l), (std::vector<uint64_t>{20, 30, 40}));
}

TEST(List, ChurnKeepsInvariants) {
  // Many mixed operations against a simple model.
  List l(5);
  std::vector<std::pair<uint64_t, uint32_t>> model;  // front..back, (value, index)
  uint64_t next = 1;
  for (int step = 0; step < 2000; ++step) {
    // Plain arithmetic mixes the operations identically on every run: steps 0 to 3 give 0, 3, 2
    // and 2.
    int op = (step * 7 + step / 3) % 4;
    // An empty model also comes here, because the branches below take a remainder by its size.
    if (op == 0 || model.empty()) {
      auto r = l.ForceBack(next);
      if (model.size() == 5) {
        EXPECT_EQ(r.evictedValue, model.front().first);
        model.erase(model.begin());
      }
      model.push_back({next, r.index});
      ++next;
    } else if (op == 1) {
      size_t k = step % model.size();
      auto e = model[k];
      l.MoveToBack(e.second);
      model.erase(model.begin() + k);
      model.push_back(e);
    } else if (op == 2) {
      size_t k = (step / 2) % model.size();
      EXPECT_EQ(l.Remove(model[k].second), model[k].first);
      model.erase(model.begin() + k);
    } else {
      std::vector<uint64_t> want;
      for (auto& e : model) want.push_back(e.first);
      ASSERT_EQ(Order(l), want) << "step " << step;
    }
  }
}

TEST(Lru, PushRefreshEvict) {
  Lru s(2);
  struct Step {
    uint64_t v;
    uint64_t evicted;
    Lru::PushStatus status;
  };
  // The second push of 1 makes it the newest, so 3 pushes out 2. An evicted value of 0 goes with
  // the statuses that evict nothing.
  const Step steps[] = {
      {1, 0, Lru::kAdded}, {2, 0, Lru::kAdded}, {1, 0, Lru::kKnown}, {3, 2, Lru::kEvicted}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.v);
    auto r = s.Push(st.v);
    EXPECT_EQ(r.evicted, st.evicted);
    EXPECT_EQ(r.status, st.status);
  }
  EXPECT_TRUE(s.Contains(1));
  EXPECT_FALSE(s.Contains(2));
  EXPECT_TRUE(s.Contains(3));

  EXPECT_FALSE(s.Evict(42));  // unknown: nothing changes
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Refresh(1));  // 3 is now least recently used
  EXPECT_FALSE(s.Refresh(42));
  // The set holds 3 and 1, with 3 the older, so 4 replaces 3. Evicting 1 then leaves only 4, and 5
  // fits without an eviction.
  EXPECT_EQ(s.Push(4).evicted, 3u);
  EXPECT_TRUE(s.Evict(1));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_EQ(s.Push(5).status, Lru::kAdded);
  EXPECT_EQ(s.Len(), 2u);
}

}  // namespace
}  // namespace twa::u64lru
