// Hooks for the hub's own tests: a hub without a clock whose ticks are
// delivered by hand, and the alignment arithmetic.
#pragma once

#include <cstdint>
#include <memory>

#include "polytick/polytick.h"

namespace twa::polytick::internal {

struct TickerAccess {
  // A hub with no clock thread; Stop closes the tick queues itself.
  static std::shared_ptr<Ticker> NewManual(Duration period);
  static void Deliver(Ticker& t, Tick tick) { t.deliver(tick); }
};

// How long the clock sleeps before its first tick, given Unix time in
// nanoseconds; zero when already aligned.
Duration alignDelay(int64_t unixNanos, Duration period, Duration offset);

}  // namespace twa::polytick::internal
