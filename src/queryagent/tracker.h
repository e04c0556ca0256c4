// The digest tracker: counts what the sampler did, reports the counts once a
// tick, and watches the rate of new digests. When that rate stays high it
// raises the digest level (coarser digests) and reports an event.
//
// Threads. TrackSamplesDigests runs on its own task thread and owns its
// counters and rate detector. The digest level it raises is process-wide,
// under its own lock, and read by the decoders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/client.h"
#include "queryagent/sampler.h"
#include "telemetry/sample.h"

namespace twa::queryagent {

struct TrackOptions {
  std::string agentName = "tw_redis_query";  // the metric name prefix; selects the digest level
  double maxAvgDigestRate = 10;              // max-avg-digest-rate
  bool autolimitDigestRate = true;           // autolimit-digest-rate

  // The clock of the rate detector and the event; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Creates an event (POST /events); apiClient->Events.Create when empty.
  // With neither (no API) the event's message is logged as a warning alone.
  std::function<api::RequestResult(const api::Event&)> createEvent;
};

// Runs until states or ticks close. On each tick (unless dryRun) sends one
// sample stamped with the tick and hostId: the eight counters as running
// totals, digests.avg_tput, and digests.high_rate while the rate is high.
void TrackSamplesDigests(api::Client* apiClient, SampleDigestStateChan& states, TickChan& ticks,
                         telemetry::SampleChan& samples, uint64_t hostId, bool dryRun,
                         const TrackOptions& opts = {});

}  // namespace twa::queryagent
