// The aggregator sender task: picks the first usable aggregator address and
// runs the text or binary send loop on it until the samples queue closes.
#pragma once

#include <string>
#include <vector>

#include "aggregator/send.h"
#include "base/duration.h"

namespace twa::aggregator::agent {

// Retry pacing of the address choice, replaceable for tests.
struct ChoiceOptions {
  Duration retry = std::chrono::milliseconds(300);  // between attempts on one URI
  Duration allowance = std::chrono::seconds(4);     // shared by all URIs together
  LoopOptions loop;
};

// The task body. Registers "aggregator.SendToAggregator" in the check-in
// registry (exited on return). Each URI is tried (client created, an empty
// write made) every `retry` until it works or the allowance, counted from the
// start for all URIs together, is used up; after that each further URI gets
// one attempt. Except in the binary form a stream-socket URI is skipped at
// once (the line loops need datagrams). No usable URI is fatal ("No valid
// aggregator URIs").
void SendToAggregator(const std::vector<std::string>& uris, Encoding encoding,
                      const std::string& agentName, telemetry::SampleChan& samples, Signal* done,
                      const ChoiceOptions& opts = {});

}  // namespace twa::aggregator::agent
