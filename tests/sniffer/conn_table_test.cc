#include "sniffer/internal/conn_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace twa::sniffer {
namespace {

// Inserts and removals in random order, against std::unordered_map: keys
// drawn from a small range crowd the probe runs, so removals must pull
// later entries back for them to stay reachable.
TEST(FlatTable, MatchesAMapUnderRandomInsertsAndRemovals) {
  for (uint64_t range : {8ull, 200ull, 5000ull}) {
    SCOPED_TRACE(range);
    FlatTable<int> t;
    std::unordered_map<uint64_t, std::shared_ptr<int>> ref;
    std::mt19937_64 rnd(range);
    for (int step = 0; step < 20000; ++step) {
      // Keys as the sniffer makes them: an address times 65536 plus a port.
      const uint64_t key = (0x7F000001ull * 65536) + rnd() % range;
      auto* found = t.Find(key);
      auto it = ref.find(key);
      ASSERT_EQ(found != nullptr, it != ref.end());
      if (found != nullptr) {
        ASSERT_EQ(found->get(), it->second.get());
      }
      if (rnd() % 2 == 0) {
        if (it == ref.end()) {
          auto v = std::make_shared<int>(step);
          t.Insert(key, v);
          ref.emplace(key, v);
        }
      } else {
        std::shared_ptr<int> taken = t.Take(key);
        ASSERT_EQ(taken, it == ref.end() ? nullptr : it->second);
        if (it != ref.end()) ref.erase(it);
      }
      ASSERT_EQ(t.Size(), ref.size());
    }
    for (const auto& [k, v] : ref) {
      auto* found = t.Find(k);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->get(), v.get());
    }
    size_t seen = 0;
    t.ForEach([&](uint64_t k, const std::shared_ptr<int>& v) {
      ++seen;
      EXPECT_EQ(ref.at(k), v);
    });
    EXPECT_EQ(seen, ref.size());
  }
}

TEST(FlatTable, ClearEmptiesAndStaysUsable) {
  FlatTable<int> t;
  for (uint64_t k = 0; k < 1000; ++k) t.Insert(k, std::make_shared<int>(static_cast<int>(k)));
  EXPECT_EQ(t.Size(), 1000u);
  auto kept = *t.Find(7);
  t.Clear();
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Find(7), nullptr);
  EXPECT_EQ(kept.use_count(), 1);  // the table let go of its values
  t.Insert(7, kept);
  EXPECT_EQ(*t.Find(7)->get(), 7);
  EXPECT_EQ(t.Take(8), nullptr);
}

}  // namespace
}  // namespace twa::sniffer
