// The sampler: for every query event that reaches it, offers the digest to
// the digest queue (and writes first-seen queries to the query log), runs the
// filter chain, and hands full-text samples to the metrics-agent link. Each
// outcome goes to the digest tracker as a SampleDigestState code.
//
// Threads. SampleStats runs on the sampler task's thread and owns its filter
// chain. The start-up filters are built once by start-up and shared by every
// run of the task (a robust restart keeps their memory); only this task uses
// them. Sends on the states queue wait while it is full; sends of samples
// never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "base/chan.h"
#include "base/error.h"
#include "queryagent/digestqueue.h"
#include "queryagent/filter.h"
#include "redis/query_event.h"

namespace twa::queryagent {

// What the sampler did with one event, for the digest tracker.
enum SampleDigestState : uint8_t {
  SampleSent = 0,
  SampleFailedSend = 1,
  SampleAudit = 2,
  SampleImportant = 3,
  SampleRateLimited = 4,
  SampleDropped = 5,
  DigestSent = 6,
  DigestDiscarded = 7,
};
using SampleDigestStateChan = Chan<SampleDigestState>;

// The options the sampler reads.
struct SamplerOptions {
  uint64_t hostID = 0;                       // host-id
  bool dryRun = false;                       // dry-run
  double sampleMinFamilyTime = 1;            // sample-min-family-time (seconds)
  double sampleInterval = 360;               // sample-interval (seconds)
  int64_t maxSampleSlots = 7500;             // max-sample-slots
  int64_t sampleRateLimit = 120;             // sample-rate-limit
  std::string queryAuditPattern;             // query-audit-pattern
  bool enableAuditFirstFilter = false;       // enable-audit-first-filter
  std::string debugQueries;                  // debug-queries
  std::string queryWhitelistPattern;         // query-whitelist-pattern
  std::string queryBlacklistPattern;         // query-blacklist-pattern
  int64_t maxSampleLength = 4096;            // max-sample-length
  int64_t maxImportantSampleLength = 16384;  // max-important-sample-length

  // The clock the filters see; the system clock when empty (tests inject one).
  std::function<WallTime()> now;
  // Uniform numbers in [0, 1) for the probability filter; random when empty.
  std::function<double()> uniform;
};

// The filters start-up makes once: the audit filter, audit-first, the debug
// queries and the pattern filter; null where the options leave one out.
struct StartupFilters {
  std::shared_ptr<Filter> audit;
  std::shared_ptr<Filter> auditFirst;
  std::shared_ptr<Filter> debugQueries;
  std::shared_ptr<Filter> pattern;
};

// Builds the start-up filters and checks every option the chain needs. The
// error is the line start-up logs before it ends: "Invalid audit pattern: …",
// "Invalid whitelist pattern: …", "Invalid blacklist pattern: …", or a
// max-sample-slots value no sketch can have.
std::expected<StartupFilters, Error> NewStartupFilters(const SamplerOptions& o);

// The chain in its fixed order: eligible, long-running, probability, error,
// limit, audit, audit-first, debug queries, drop-unsampled,
// drop-own-queries, pattern; filters the options leave out are not added.
std::expected<FilterChain, Error> NewFilterChain(const SamplerOptions& o,
                                                 const StartupFilters& startup);

// The sampler task. events: fan-out output 1; digestQueue: null for none;
// samples: null when sampling is disabled; states: null for none;
// truncatedFlag has no effect in this agent (always false). Returns when
// events is closed and drained.
void SampleStats(redis::QueryEventChan& events, DigestQueue* digestQueue,
                 api::QuerySampleChan* samples, SampleDigestStateChan* states, bool truncatedFlag,
                 const SamplerOptions& opts, const StartupFilters& startup);

}  // namespace twa::queryagent
