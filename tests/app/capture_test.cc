#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "app/internal/run.h"

namespace twa::app::snifferagent {
namespace {

using namespace std::chrono_literals;

TEST(WaitForCaptures, EndedCapturesNeedNoStop) {
  auto a = std::make_shared<Signal>(), b = std::make_shared<Signal>();
  a->Close();
  b->Close();
  int stops = 0;
  WaitForCaptures({a, b}, 10ms, [&] { ++stops; });
  EXPECT_EQ(stops, 0);
}

// The last device's end stopped every registered capture; one that started
// after that keeps running until it is told again.
TEST(WaitForCaptures, StopsAgainACaptureThatStartedLate) {
  auto early = std::make_shared<Signal>(), late = std::make_shared<Signal>();
  early->Close();
  int stops = 0;
  WaitForCaptures({early, late}, 10ms, [&] {
    if (++stops == 2) late->Close();
  });
  EXPECT_EQ(stops, 2);
}

}  // namespace
}  // namespace twa::app::snifferagent
