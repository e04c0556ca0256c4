/*
 * Tests the sketches and the prime table that sizes their rows. A sketch has kRows rows of
 * different prime lengths, and a key uses the cell at key modulo length in each row. Store writes
 * the key's cells and Lookup returns the smallest value among them, so one collision does not hide
 * a key's own value. Zero stands for a key that was not seen.
 */
#include "sketch/sketch.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace twa::sketch {
namespace {

bool IsPrime(uint32_t v) {
  if (v < 2) return false;
  // The product is taken in 64 bits, because d * d could wrap in 32 bits for v near the top of the
  // range and the loop would miss its end.
  for (uint32_t d = 2; uint64_t{d} * d <= v; ++d)
    if (v % d == 0) return false;
  return true;
}

// The start is inclusive, so 17 yields 17 itself. Near the end of the table the result is shorter
// than asked: 1497984 gets six primes instead of seven, and a start beyond the last prime gets
// none.
TEST(GetPrimesFrom, Table) {
  struct Case {
    uint32_t start;
    int count;
    std::vector<uint32_t> want;
  } cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {1, 3, {2, 3, 5}},
      {2, 2, {2, 3}},
      {3, 2, {3, 5}},
      {14, 3, {17, 19, 23}},
      {17, 1, {17}},
      {10715, 7, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {0, 0, {}},
      {1497983, 7, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1497984, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1498100, 5, {}},
      {1498112, 1, {}},
      {4000000000u, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
    EXPECT_EQ(lastseen::GetPrimesFrom(c.start, c.count), c.want);
  }
}

TEST(GetPrimesFrom, AgreesWithTrialDivisionAcrossTheTable) {
  // Sample windows across the whole table, including its end.
  for (uint32_t start : {0u, 1000u, 65521u, 700001u, 1497900u}) {
    auto got = lastseen::GetPrimesFrom(start, 50);
    std::vector<uint32_t> want;
    for (uint32_t v = start; v < kPrimeLimit && want.size() < 50; ++v)
      if (IsPrime(v)) want.push_back(v);
    EXPECT_EQ(got, want) << "start " << start;
  }
  // The table ends early: fewer primes than asked for.
  auto tail = lastseen::GetPrimesFrom(1498000, 100);
  EXPECT_LT(tail.size(), 100u);
  EXPECT_FALSE(tail.empty());
  EXPECT_LT(tail.back(), kPrimeLimit);
}

TEST(NewSketch, RowSizes) {
  auto s = lastseen32::NewSketch(7500);
  ASSERT_TRUE(s.has_value());
  // 7500 / 0.7 is 10714.3, which rounded up gives the start of 10715. The rows take the next seven
  // primes from there.
  auto want = lastseen::GetPrimesFrom(10715, 7);
  ASSERT_EQ(want.front(), 10723u);
  for (int i = 0; i < kRows; ++i) {
    EXPECT_EQ(s->Rows()[i].size(), want[i]);
    EXPECT_TRUE(IsPrime(static_cast<uint32_t>(s->Rows()[i].size())));
  }
}

TEST(NewSketch, SizeLimit) {
  auto ok = lastseen32::NewSketch(kMaxSketchSize);
  ASSERT_TRUE(ok.has_value());
  // From 1497983 exactly seven primes are left in the table, one for each row; a start just one
  // higher finds six.
  EXPECT_EQ(ok->Rows()[0].size(), 1497983u);
  auto bad = lastseen32::NewSketch(kMaxSketchSize + 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "NewSketch unsupported size");
  EXPECT_TRUE(bad.error().Is(kUnsupportedSize));
  EXPECT_FALSE(lastseen32::NewSketch(UINT32_MAX).has_value());
  EXPECT_FALSE(set::NewSketch(kMaxSketchSize + 1).has_value());
}

TEST(SetSketch, CapacityAndCounters) {
  auto s = set::NewSketch(7500);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->s[0].size(), 10723u);
  // Seven tenths of the first row, rounded up in integers: 75061 + 9 = 75070, divided by 10 gives
  // 7507, just above the 7500 asked for.
  EXPECT_EQ(s->capacity, (10723u * 7 + 9) / 10);
  EXPECT_EQ(s->usedLower, 0u);
  EXPECT_EQ(s->usedUpper, 0u);
  for (const auto& row : s->s)
    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint32_t v) { return v == 0; }));
}

TEST(LastSeen32, LookupAndStore) {
  auto s = lastseen32::NewSketch(1000);
  ASSERT_TRUE(s.has_value());
  for (uint64_t k : {0ull, 1ull, 12345ull, ~0ull}) EXPECT_EQ(s->Lookup(k), 0u);
  s->Store(42, 100);
  EXPECT_EQ(s->Lookup(42), 100u);
  // The later Store wins even with a smaller value; cells are overwritten and do not keep a
  // maximum.
  s->Store(42, 7);
  EXPECT_EQ(s->Lookup(42), 7u);
  s->Store(~0ull, 5);
  EXPECT_EQ(s->Lookup(~0ull), 5u);
}

TEST(LastSeen32, CellIsTheKeyModuloTheRowSize) {
  // Every row size from the smallest sketch to the largest, keys at the
  // edges of 64 bits and random ones.
  std::mt19937_64 rng(3);
  for (uint32_t n : {1u, 1000u, 7500u, 20000u, 1u << 20, kMaxSketchSize}) {
    auto s = lastseen32::NewSketch(n);
    ASSERT_TRUE(s.has_value()) << n;
    std::vector<uint64_t> keys = {0, 1, 2, ~0ull, ~0ull - 1, 1ull << 63, (1ull << 32) - 1, 1ull << 32};
    for (int i = 0; i < 20000; i++) keys.push_back(rng());
    for (int r = 0; r < kRows; ++r) {
      const uint64_t d = s->Rows()[r].size();
      // Keys around d and d * d sit where the quotient steps by one, so an off-by-one in a fast
      // modulo would show here. They stay in the list, so later rows are tested with them too.
      for (uint64_t k : {d - 1, d, d + 1, d * d, d * d - 1}) keys.push_back(k);
      for (uint64_t k : keys) ASSERT_EQ(s->Cell(k, r), k % d) << "row " << r << " size " << d << " key " << k;
    }
  }
}

TEST(LastSeen32, CollisionInEveryRowTakesTheSmallest) {
  auto s = lastseen32::NewSketch(1);  // rows 2, 3, 5, 7, 11, 13, 17
  ASSERT_TRUE(s.has_value());
  uint64_t period = 1;
  for (const auto& row : s->Rows()) period *= row.size();
  ASSERT_EQ(period, 510510u);
  // The row lengths share no factor, so two keys meet in all rows only when they differ by a
  // multiple of the product, 510510. Key 511510 therefore uses the same cells as 1000, and its 90
  // replaces the 100 in each of them.
  const uint64_t k1 = 1000, k2 = k1 + period;
  s->Store(k1, 100);
  s->Store(k2, 90);
  EXPECT_EQ(s->Lookup(k1), 90u);
  EXPECT_EQ(s->Lookup(k2), 90u);
}

TEST(LastSeen32, PartialCollisionKeepsOwnValue) {
  auto s = lastseen32::NewSketch(1);
  ASSERT_TRUE(s.has_value());
  // Keys 1 and 3 share only their cell in row 0 (length 2): a more recent
  // value there does not hide key 1's own value in the other rows.
  s->Store(1, 100);
  s->Store(3, 200);
  // Key 1 reads 200 from row 0 and 100 from the rest, so the minimum is its own 100.
  EXPECT_EQ(s->Lookup(1), 100u);
  EXPECT_EQ(s->Lookup(3), 200u);
  // A key none of whose cells was written: never seen.
  auto fresh = lastseen32::NewSketch(7500);
  fresh->Store(10, 50);
  // Neighbouring keys differ by 1 and so cannot share a cell in any row longer than 1.
  EXPECT_EQ(fresh->Lookup(11), 0u);
}

}  // namespace
}  // namespace twa::sketch
