// The sniffer agent: the settings derived from its options at start-up, and
// its run (start-up, capture, shutdown).
//
// Threads: validation and the run's start-up, the capture of the file, the
// helper or the last device, and the shutdown run on the main thread. Every
// task the run starts has a thread of its own; they meet through the queues of
// the run, the ticker hub and the check-in registry. Settings are written
// once by validation, before any task starts, and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "app/options.h"
#include "config/config.h"
#include "dbagent/tags.h"
#include "queryagent/sampler.h"
#include "redis/query_event.h"
#include "sniffer/reader.h"
#include "sniffer/sniffer.h"

namespace twa::app {

// What validation derives from the options.
struct Settings {
  // The one API client; none when standalone (an empty api-uri): then no
  // step of the run talks to any service API.
  std::shared_ptr<api::Client> client;
  // The binding text as configured (binding-add-interfaces appended), for
  // display and the watchdog; Options::binding holds the parsed addresses.
  std::string configuredBinding;
  bool supportIPv6 = false;
  sniffer::CapSyncMode captureMode = sniffer::CapSyncModeAuto;
  uint64_t subsampleScale = 1;
  bool vlanLevelSet = false;  // some source set vlan-level
  // Kept for the generic digest settings; the Redis digest uses neither.
  int64_t maxDigestLength = 2048;
  std::vector<std::string> digestStopwords;
  // What the sampler reads, and the filters start-up makes for it.
  queryagent::SamplerOptions samplerOptions;
  queryagent::StartupFilters startupFilters;
  // The deny list's switches of the metric families.
  twa::dbagent::TagSwitches tagSwitches;
  // Query texts are kept: sampling on or a query log.
  bool queryText = true;
  // The metric families' query-duration threshold; -1 lets every query pass.
  double queryDurationThreshold = -1;
};

// The queue every Redis decoder sends its query events to; created before
// the run starts and shared by the whole process.
const std::shared_ptr<redis::QueryEventChan>& QueryEvents();

// The whole start-up up to the run: readOptions, the sniffer agent's
// validation and the entry point's settings after it. Any failure ends the
// process with its status.
void configInit(config::Config& cfg, Options& o, Settings& s);

namespace snifferagent {

// Checks the parsed options and derives the settings, in the order start-up
// needs them; the first failure ends the process (statuses 1, 3, 4, 7, 9).
void Validate(config::Config& cfg, Options& o, Settings& s);

// Runs the agent until capture ends and returns after the orderly shutdown.
// An interrupt or termination signal ends the process from the signal
// handler instead.
void RunSnifferAgent(const config::Config& cfg, const Options& o, Settings& s, bool synResponses,
                     sniffer::TcpConnectionHandlerFactory factory);

}  // namespace snifferagent

}  // namespace twa::app
