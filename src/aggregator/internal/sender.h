// The parts of the send loops that do not wait: encoding a sample, writing
// it, counting, and pacing the binary datagrams of the current second. The
// loops in send.cc wrap these in their select; tests drive them directly with
// an injected time. Single-threaded: owned by one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "aggregator/client.h"
#include "base/duration.h"
#include "base/error.h"
#include "telemetry/sample.h"

namespace twa::aggregator::internal {

inline constexpr size_t kTextBufSize = 1016;
inline constexpr size_t kTextCut = 508;
inline constexpr size_t kBinPacketSize = 508;
inline constexpr size_t kBinStreamSize = 7735;
inline constexpr Duration kPacingPeriod = std::chrono::milliseconds(29);
inline constexpr Duration kPacingEnd = std::chrono::milliseconds(725);
inline constexpr Duration kReportPeriod = std::chrono::minutes(10);

struct Counters {
  int64_t cntMetrics = 0;      // observations encoded
  int64_t cntBytes = 0;        // bytes handed to Write
  int64_t cntWrites = 0;       // calls of Write
  int64_t cntWriteErrors = 0;  // failed or short writes
  int64_t cntSkipped = 0;      // points the form cannot carry (binary: name too long;
                               // StatsD: a value that is not finite)
  Error lastErr;
};

class sender {
 public:
  sender(Client& c, const std::string& agentName);

  // Adds the own point (the sample's point count, type c) to a non-empty
  // sample when the agent has a name.
  void addOwnPoint(telemetry::Sample& s);
  // Text lines into datagrams: cut after the line that reaches 508 bytes.
  void sendText(const telemetry::Sample& s);
  // StatsD lines into datagrams, cut as the text lines are.
  void sendStatsd(const telemetry::Sample& s);
  // Binary packets of at most bufSize bytes; nothing is resent.
  void sendBinary(const telemetry::Sample& s, size_t bufSize);

  // The report line with its prefix, e.g. "SendToAggregator(addr)".
  std::string reportLine(const std::string& prefix) const;
  void resetCounters() { c_ = Counters{}; }
  const Counters& counters() const { return c_; }
  Client& client() { return client_; }

 private:
  void observe(const telemetry::Sample& s);
  // Appends one line per observation that encode takes (false: skipped),
  // writing a datagram whenever the buffer reaches the cut.
  template <class Encode>
  void sendLines(const telemetry::Sample& s, Encode encode);
  void writeText();

  Client& client_;
  const std::string ownName_;  // empty: no own point
  Counters c_;
  std::vector<telemetry::Observation> obs_;  // reused per sample
  std::string text_;
  std::vector<uint8_t> bin_;
};

// Holds binary samples of the current second and releases them in steps
// until 725 ms into the second; everything by then, and at close.
class packetPacer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit packetPacer(sender& s) : s_(s) {}

  void onTick(TimePoint now);
  // The own point must already be in the sample.
  void onSample(telemetry::Sample&& smp, TimePoint now);
  void close() { flush(true, Duration::zero(), TimePoint()); }

  size_t pending() const { return pending_.size(); }
  double average() const { return average_; }
  int64_t queuedPoints() const { return queued_; }
  int64_t releasedPoints() const { return released_; }
  // Points one tick may release: (int(3 * average) + 25) / 50.
  int64_t perTickCap() const { return (static_cast<int64_t>(3 * average_) + 25) / 50; }

 private:
  void flush(bool all, Duration elapsed, TimePoint now);

  sender& s_;
  std::deque<telemetry::Sample> pending_;  // oldest first
  int64_t queued_ = 0;
  int64_t released_ = 0;
  uint32_t releasedSec_ = 0;  // the second released_ was counted in
  double average_ = 100.0;
};

}  // namespace twa::aggregator::internal
