// The aggregator send loops: they drain the samples queue and write every
// point to the aggregator, as text lines or binary packets.
//
// Threads. Each loop runs on its caller's thread and owns its client,
// buffers, counters and pacing state. It waits on the samples queue, a
// ten-minute report ticker and (binary over UDP) a 29 ms pacing ticker in one
// select, so these never interleave. Each ticker is a small thread of its own
// unless the caller hands in a tick queue. The loop ends when the samples
// queue is closed and drained; it then closes `done` (if given).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/chan.h"
#include "log/log.h"
#include "telemetry/sample.h"

namespace twa::aggregator {

// The wire form the agent's sender speaks.
enum class Encoding { kText, kBinary, kStatsd };

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Timing sources, replaceable for tests.
struct LoopOptions {
  WallClock clock;                    // wall clock; empty: the system clock
  Chan<Unit>* reportTicks = nullptr;  // empty: a ten-minute ticker of the loop's own
  Chan<Unit>* pacingTicks = nullptr;  // empty: a 29 ms ticker of the loop's own
};

// Text loop: lines joined by line feeds into datagrams of about 508 bytes.
// Needs a packet-oriented client (Fault "plain over unix socket not yet
// supported" otherwise). A logger of nullptr skips every log step.
void SendToAggregator(telemetry::SampleChan& samples, Signal* done, const std::string& addr,
                      const std::string& agentName, const log::Logger* logger,
                      const LoopOptions& opts = {});

// StatsD loop: the text loop with StatsD lines (telemetry's
// encodeObservationStatsd) in place of the text lines; its log lines start
// with "SendStatsdToAggregator(addr)".
void SendStatsdToAggregator(telemetry::SampleChan& samples, Signal* done, const std::string& addr,
                            const std::string& agentName, const log::Logger* logger,
                            const LoopOptions& opts = {});

// Binary loop: 508-byte datagrams paced over each second for a packet client,
// 7735-byte packets sent at once over a stream client.
void SendGobsToAggregator(telemetry::SampleChan& samples, Signal* done, const std::string& addr,
                          const std::string& agentName, const log::Logger* logger,
                          const LoopOptions& opts = {});

// "agents.<scrubbed agent name>.metrics_sent.count".
std::string OwnPointName(const std::string& agentName);

}  // namespace twa::aggregator
