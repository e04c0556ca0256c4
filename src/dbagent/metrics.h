// Per-second query metric families.
//
// Threads: SampleMetrics runs on one task thread that owns every family, the
// latency histogram and the agent counters; nothing of that is shared. The
// database checkpoint is process-wide under its own lock: SampleMetrics writes
// it, the capture statistics read it (IsAlive) from another thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "checkin/checkin.h"
#include "redis/errclass.h"
#include "redis/query_event.h"
#include "telemetry/sample.h"

namespace twa::dbagent {

using TickChan = Chan<std::chrono::system_clock::time_point>;

inline constexpr size_t kLatencyBandCount = 13;
using BandCounts = std::array<uint64_t, kLatencyBandCount>;

// One second of what the families counted, as the exposition endpoint takes
// it. Texts and arrays are views into the families, valid only during
// SecondObserver::Merge. Counts are not yet scaled by the subsample scale.
struct SecondCommands {
  std::string_view server;   // "address:port" the commands went to
  std::string_view command;  // the verb as the digest gives it
  uint64_t count = 0;
  int64_t durationNs = 0;
  const BandCounts* bands = nullptr;
  uint64_t replyBytes = 0;
  const std::array<uint64_t, redis::kErrorClassCount>* errors = nullptr;  // by class
};
struct SecondFamily {
  uint64_t id = 0;         // the query identifier (callers: 0)
  std::string_view label;  // the digest text, or the caller's host
  uint64_t count = 0;
  int64_t durationNs = 0;
  const BandCounts* bands = nullptr;  // null for callers
};
struct Second {
  std::span<const SecondCommands> commands;
  std::span<const SecondFamily> digests;
  std::span<const SecondFamily> callers;  // empty with caller metrics off
  uint64_t scale = 1;
};
// Takes each second's counts; Merge runs on the families' thread once a
// second, just before the families are reset.
class SecondObserver {
 public:
  virtual ~SecondObserver() = default;
  virtual void Merge(const Second& s) = 0;
};

struct MetricsOptions {
  uint64_t hostID = 0;                       // host-id
  std::string agentName = "tw_redis_query";  // the metric name prefix of agent counters
  bool disableCallerMetrics = false;         // disable-caller-metrics
  bool dryRun = false;                       // dry-run
  uint64_t subsampleScale = 1;               // SubsampleScale(...)
  // Also counts per server and verb, per digest band, reply bytes and error
  // classes, handed over once a second; null: none of that is counted.
  std::shared_ptr<SecondObserver> observer;
};

// The latency histogram of the host totals: 13 bands, each an upper bound in
// nanoseconds (INT64_MAX for the last) and a label ("100us" ... "1000000us",
// "inf").
struct LatencyBand {
  int64_t upperNs;
  const char* label;
};
const std::array<LatencyBand, kLatencyBandCount>& LatencyBands();
// The band of a response time: the first whose upper bound is at least ns;
// -1 for 1 µs or less (the decoder's mark for an unknown time), in no band.
int LatencyBandOf(int64_t ns);

// The factor that scales counts and times because the capture keeps only one
// connection in 2^k: 2^k with scaling on and k < 64, 0 for k ≥ 64, else 1.
uint64_t SubsampleScale(bool subsampleScaling, int captureSubsampling);

// The caller name of an origin: quotes and the port removed, then scrubbed
// for a metric name ("10.1.2.3:5000" → "10_1_2_3", "[fe80::1]:6379" →
// "fe80_1"). Empty means no caller family.
std::string ScrubOriginTag(std::string_view origin);
// The host part of an origin before scrubbing (quotes and port removed).
std::string_view OriginHost(std::string_view origin);

// The families and their per-second emission, without the task's queues:
// SampleMetrics drives one of these; tests and benchmarks may drive it
// directly. Not thread-safe.
class Families {
 public:
  explicit Families(const MetricsOptions& opts);
  ~Families();
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;

  // Counts one event. now is a monotonic time (only differences matter):
  // quantile streams are fed at most once per 333,333 ns across all families.
  void Add(const redis::QueryEvent& e, std::chrono::steady_clock::time_point now);

  // The second's sample stamped with t, resetting every family; nullopt when
  // there is nothing to report (no per-query family and not dry-run). The
  // agent counters are included.
  std::optional<telemetry::Sample> Emit(std::chrono::system_clock::time_point t);

  // Forgets every per-query, per-verb and per-caller family without a
  // counted event since the last emission.
  void Cleanup();

  size_t QueryFamilies() const;
  size_t VerbFamilies() const;
  size_t CallerFamilies() const;
  uint64_t TotalEvents() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The metric-family task. Reads events (fan-out output 0) and emits one
// sample a second on samples, until secondTicks is closed; it also ends when
// events is closed, after one last sample (stamped now) of what it counted
// since the last tick, except in dry-run, where it keeps emitting until a tick
// of the zero time. minuteTicks drive the clean-up. state may be null.
void SampleMetrics(redis::QueryEventChan& events, telemetry::SampleChan& samples,
                   TickChan& secondTicks, TickChan& minuteTicks, checkin::State* state,
                   const MetricsOptions& opts);

// A point in time under its own lock, with the liveness rule: alive while
// less than 15 s have passed since it was set; never alive before that.
class CheckPoint {
 public:
  void Set(std::chrono::steady_clock::time_point t);
  bool IsAlive(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// The process-wide database checkpoint.
void SetCheckPoint();
bool IsAlive();

}  // namespace twa::dbagent
