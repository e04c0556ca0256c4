#include "aggregator/agent.h"

#include <thread>

#include "aggregator/client.h"
#include "checkin/checkin.h"
#include "log/log.h"

namespace twa::aggregator::agent {

namespace {

// The text loop writes datagrams: a stream socket cannot carry it.
const Error kTextNeedsPackets("plain over unix socket not yet supported");

// Creates a client for uri and writes nothing through it (an empty datagram
// for UDP; a connection for a stream socket).
Error probe(const std::string& uri, Encoding encoding) {
  auto c = NewClient("auto", uri);
  if (!c) return c.error();
  if (encoding != Encoding::kBinary && !(*c)->IsPacketOriented()) {
    (*c)->Close();
    return kTextNeedsPackets;
  }
  auto w = (*c)->Write({});
  Error closeErr = (*c)->Close();
  if (w.err) return w.err;
  return closeErr;
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, Encoding encoding,
                      const std::string& agentName, telemetry::SampleChan& samples, Signal* done,
                      const ChoiceOptions& opts) {
  auto state = checkin::StartWithTimeout("aggregator.SendToAggregator", Duration::zero());
  checkin::ExitGuard exitGuard(*state);
  static const log::Logger logger;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& uri : uris) {
    for (;;) {
      Error err = probe(uri, encoding);
      if (!err) {
        log::Printf("Using aggregator URI %s", uri);
        switch (encoding) {
          case Encoding::kBinary:
            SendGobsToAggregator(samples, done, uri, agentName, &logger, opts.loop);
            break;
          case Encoding::kStatsd:
            SendStatsdToAggregator(samples, done, uri, agentName, &logger, opts.loop);
            break;
          case Encoding::kText:
            aggregator::SendToAggregator(samples, done, uri, agentName, &logger, opts.loop);
            break;
        }
        return;
      }
      if (err.Is(kSocketTypeNotSupported) || err.Is(kTextNeedsPackets) ||
          std::chrono::steady_clock::now() - start >= opts.allowance) {
        log::Printf("Ignoring aggregator URI %s: %v", uri, err);
        break;
      }
      std::this_thread::sleep_for(opts.retry);
    }
  }
  log::Fatalf("No valid aggregator URIs");
}

}  // namespace twa::aggregator::agent
