// The Prometheus exposition of what the agent counts: cumulative state fed
// once a second by the metric families, and the text a scrape returns.
//
// Threads: Merge runs on the families' thread once a second; Render runs on
// the HTTP server's threads, any number at once. One lock guards the state;
// Merge holds it for one second's counts, Render only while it takes a
// snapshot of the series it shows (formatting happens outside the lock), so
// a scrape never reaches the per-command path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbagent/metrics.h"
#include "redis/errclass.h"

namespace twa::expose {

// Capture and connection statistics, read at each scrape.
struct DeviceStats {
  std::string device;
  uint64_t received = 0;
  uint64_t captured = 0;
  uint64_t dropped = 0;    // by the kernel
  uint64_t ifDropped = 0;  // by the interface
  uint64_t tracked = 0;    // connections now
  uint64_t workerStartFailures = 0;
  std::vector<std::pair<std::string, uint64_t>> decodeErrors;  // by reason
};
struct CaptureStats {
  std::vector<DeviceStats> devices;
  // Connection events since start, indexed by their number (1 .. 9).
  std::array<uint64_t, 10> connectionEvents{};
  uint64_t holes = 0;
  uint64_t holeBytes = 0;
  uint64_t discardedBytes = 0;
  // The decoders' command losses (redis::GetCommandLoss).
  uint64_t commandsUntimed = 0;
  uint64_t commandsUnanswered = 0;
  uint64_t valuesStreamed = 0;
  // The memory budget's give-ups and the worker bound's refusals.
  uint64_t budgetGiveUps = 0;
  uint64_t budgetBytesGivenUp = 0;
  uint64_t commandsGivenUp = 0;
  uint64_t workersRefused = 0;
};
// Fills the statistics; called at each scrape, outside the registry's lock.
using CaptureSource = std::function<void(CaptureStats&)>;

struct ExposeOptions {
  std::string prefix = "de_ravaz_uziva";
  size_t maxDigests = 100;  // digests shown as their own series
  size_t maxClients = 100;  // client hosts shown as their own series
  bool clients = true;      // off with disable-caller-metrics
  // Ranking by time spent over this many seconds (two halves: the one going
  // on and the last full one).
  uint64_t windowSeconds = 300;
};

enum class Format { kText, kOpenMetrics };
// The Content-Type of a format.
std::string_view ContentType(Format f);
// The format an Accept header asks for.
Format FormatFor(std::string_view accept);

class Registry final : public dbagent::SecondObserver {
 public:
  explicit Registry(ExposeOptions opts);
  ~Registry() override;

  void Merge(const dbagent::Second& s) override;
  void SetCaptureSource(CaptureSource src);
  // The exposition of everything counted so far. Digests and clients beyond
  // the top ones by time are summed under one series "other" from now on.
  std::string Render(Format f);

  // What is held (tests and benchmarks).
  size_t DigestEntries() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Text for a label value: backslash, double quote and line feed escaped,
// invalid UTF-8 replaced by U+FFFD.
void AppendLabelValue(std::string& out, std::string_view v);

}  // namespace twa::expose
