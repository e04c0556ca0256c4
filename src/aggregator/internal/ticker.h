// The send loops' report and pacing ticks carry no time.
#pragma once

#include "base/ticker.h"

namespace twa::aggregator::internal {

using Ticker = twa::Ticker<Unit>;

}  // namespace twa::aggregator::internal
