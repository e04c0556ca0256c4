// Sending check-ins and the agent's startup and shutdown events.
//
// Setup prepares the agent identity once; Send makes one check-in from the
// identity and the check-in registry; SendLoop runs on its own thread and
// checks in on the first tick, then once per minute at a second that depends
// only on the minute and a seed of the token and host. The identity is
// guarded by its own lock, never held while the registry's is taken or while
// the request runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "polytick/polytick.h"
#include "telemetry/sample.h"

namespace twa::agentcheckin {

using Clock = std::function<telemetry::Ts()>;

// Prepares the identity: pid, version, start time, build revision (the last
// blank-separated word of buildDescription), and the client Send uses.
void Setup(const std::string& agentName, const std::string& version, const std::string& buildDescription,
           std::shared_ptr<api::Client> client);

// One check-in now; logs the outcome.
void Send(uint64_t host);

// Bytes 4..7 of MD5("<token>:<host>"), big-endian.
uint32_t Seed(std::string_view token, uint64_t host);
// The check-in after one made at `now`: a second of the minute starting at
// now rounded up to a multiple of 60.
telemetry::Ts NextCheckin(telemetry::Ts now, uint32_t seed);

// The periodic check-in; returns when the tick queue is closed.
void SendLoop(const std::string& token, uint64_t host, polytick::TickChan& ticks,
              const Clock& now = telemetry::Now);

void SendStartupEvent(api::Client& client, uint64_t host, const std::string& agentName,
                      const std::string& version);
void SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message);

// The build revision of a build description.
std::string ShaOf(std::string_view buildDescription);

}  // namespace twa::agentcheckin
