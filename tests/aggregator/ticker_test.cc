/*
 * Checks against the real clock that a Ticker delivers its first tick no earlier than it should,
 * goes quiet after Stop and keeps at most one unread tick.
 */
#include "aggregator/internal/ticker.h"

#include <gtest/gtest.h>

namespace twa::aggregator::internal {
namespace {

TEST(Ticker, TicksAfterTheDelayAndStops) {
  auto start = std::chrono::steady_clock::now();
  Ticker t(std::chrono::milliseconds(10), std::chrono::milliseconds(20));
  bool timedOut = false;
  auto tick = t.C().RecvUntil(start + std::chrono::seconds(5), &timedOut);
  ASSERT_FALSE(timedOut);
  ASSERT_TRUE(tick.has_value());
  // The first tick needs both spans, 10 + 20 = 30 ms. The start was read before the Ticker was
  // built, so the bound holds however slow the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  for (int i = 0; i < 3; ++i) {
    t.C().RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), &timedOut);
    EXPECT_FALSE(timedOut);
  }
  t.Stop();
  t.C().TryRecv(&tick);  // at most one tick was waiting
  t.Stop();              // a second stop is harmless
  std::optional<Unit> none;
  EXPECT_EQ(t.C().TryRecv(&none), Chan<Unit>::TryResult::kEmpty);
}

TEST(Ticker, ASlowReaderMissesTicksInsteadOfGettingABurst) {
  Ticker t(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // About ten intervals have passed, yet only one tick is waiting.
  EXPECT_EQ(t.C().Len(), 1u);
}

}  // namespace
}  // namespace twa::aggregator::internal
