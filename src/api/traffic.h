// The API traffic sampler and the profile sender. Each runs on a thread of
// its own.
#pragma once

#include <cstdint>
#include <string>

#include "api/client.h"
#include "base/chan.h"
#include "checkin/checkin.h"
#include "polytick/polytick.h"
#include "telemetry/sample.h"

namespace twa::api {

// On every tick puts one sample of the API clients' counters on the samples
// queue and reports Ok; returns when the tick queue is closed.
void GetApiTraffic(telemetry::SampleChan& samples, uint64_t host, const std::string& agentName,
                   polytick::TickChan& ticks, checkin::State& state);

// The profile sender for an option "type/interval" (cpu/30s, heap/1m). cpu
// and heap profiles come from gperftools; the other kinds the option knows
// (block, mutex, goroutine, threadcreate) cannot be taken on this platform
// and fail at start. Returns only with an error, or with no error once
// `stop` (when given) is closed.
Error Profile(Client& client, uint64_t host, const std::string& agentName, const std::string& option,
              Signal* stop = nullptr);

}  // namespace twa::api
